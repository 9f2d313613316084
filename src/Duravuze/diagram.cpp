// Duravuze.diagram: strategy result files, portfolio figures and diagrams.
//
// Every body below is written against the Python object protocol through
// pybind11.  Module globals (pd, np, plt, sns, stats, os, MaxNLocator and the
// module's own functions) are looked up by name at each use, so rebinding one
// of them changes what the functions call.  STMT records the source line of
// the statement being run for the traceback entry of a failure.
#include "runtime.hpp"

namespace duravuze::diagram {

// pandas.DataFrame as imported at load, kept for the process.  Only for a
// decision that the documented steps do not make through the module global
// `pd` (see plot_correlation_helper).
static PyObject* loaded_dataframe_type = nullptr;

// ---------------------------------------------------------------------------
// plot_single_diagram

DEF_LINE(plot_single_diagram)
static py::object plot_single_diagram(Call& c, py::handle df, py::handle report_df) {
    // Draws and shows the Sharpe heatmap of report_df through the module global plot_heatmap
    // before this figure is built, so the two figures come from one call and rebinding that global
    // changes the first one.
    STMT c.global("plot_heatmap")(report_df);
    // subplots returns a (figure, axes) pair, which unpack splits into the figure used for date
    // formatting and the left axis that carries the cumulative return.
    STMT auto fig_axes = unpack(c.global("plt").attr("subplots")("figsize"_a = py::make_tuple(12, 6)), 2);
    py::object fig = fig_axes[0], ax1 = fig_axes[1];
    // Axes.plot returns a list of lines; taking element 0 of the one-item unpack keeps the single
    // line drawn here, as `line1, = ax1.plot(...)` would.
    STMT py::object line1 = unpack(ax1.attr("plot")(df["datetime"], df["cumu"],
                                                          "label"_a = "Cumulative Return (Buy and Hold)",
                                                          "color"_a = "red"),
                                          1)[0];
    STMT ax1.attr("set_ylabel")("Cumulative Return", "color"_a = "red");
    STMT ax1.attr("tick_params")("axis"_a = "y", "labelcolor"_a = "red");
    // This legend is drawn again after the peak and trough markers are added, so that the markers'
    // labels join it.
    STMT ax1.attr("legend")("loc"_a = "upper left");
    STMT ax1.attr("grid")(true);
    // twinx gives a second y axis on the right that shares the dates, so close price keeps its own
    // scale instead of being squeezed against the cumulative return.
    STMT py::object ax2 = ax1.attr("twinx")();
    STMT py::object line2 = unpack(
        ax2.attr("plot")(df["datetime"], df["close"], "label"_a = "Close Price", "color"_a = "blue"), 1)[0];
    STMT ax2.attr("set_ylabel")("Close Price", "color"_a = "blue");
    STMT ax2.attr("tick_params")("axis"_a = "y", "labelcolor"_a = "blue");
    STMT ax2.attr("legend")("loc"_a = "lower right");
    STMT c.global("plt").attr("title")("Cumulative Return and Close Price Over Time");
    STMT ax1.attr("set_xlabel")("Date");
    // MaxNLocator caps the date axis at about 12 integer-valued ticks and prunes the lowest one.
    STMT ax1.attr("xaxis").attr("set_major_locator")(
        c.global("MaxNLocator")("integer"_a = true, "prune"_a = "lower", "nbins"_a = 12));
    STMT fig.attr("autofmt_xdate")("rotation"_a = 45);
    // idxmin returns the index label of the deepest drawdown row, but the next two lines use it as
    // a position through iloc, so df needs the default 0..n-1 index for label and position to
    // agree.
    STMT py::object trough_index = df["drawdown"].attr("idxmin")();
    STMT py::object trough_value = df["cumu"].attr("iloc")[trough_index];
    STMT py::object trough_date = df["datetime"].attr("iloc")[trough_index];
    // A run that never draws down has its trough on the first row: no row
    // lies before it to be the peak, so the figure is shown without markers.
    STMT py::object before_trough = df["cumu"][slice(py::none(), trough_index)];
    STMT if (py::len(before_trough) > 0) {
        // idxmax over the rows before the trough picks the first highest cumulative value; with
        // cumu [1, 3, 2, 3, 0] and the trough at 4, the slice holds rows 0 to 3 and the peak is
        // row 1, the earlier of the tied 3s.
        STMT py::object peak_index = before_trough.attr("idxmax")();
        STMT py::object peak_value = df["cumu"].attr("iloc")[peak_index];
        STMT py::object peak_date = df["datetime"].attr("iloc")[peak_index];
        STMT ax1.attr("scatter")(peak_date, peak_value, "color"_a = "orange", "zorder"_a = 5,
                                 "label"_a = "Peak (Before MDD)");
        STMT ax1.attr("scatter")(trough_date, trough_value, "color"_a = "green", "zorder"_a = 5,
                                 "label"_a = "Trough (MDD)");
        STMT ax1.attr("axvline")(peak_date, "color"_a = "orange", "linestyle"_a = "--", "linewidth"_a = 1,
                                 "label"_a = "Peak Date");
        STMT ax1.attr("axvline")(trough_date, "color"_a = "green", "linestyle"_a = "--", "linewidth"_a = 1,
                                 "label"_a = "Trough Date");
        // The legend is rebuilt so it holds the two scatter markers and two vertical lines next to
        // the cumulative-return line.
        STMT ax1.attr("legend")("loc"_a = "upper left");
    }
    STMT c.global("plt").attr("tight_layout")();
    // pyplot.show displays every open figure.
    STMT c.global("plt").attr("show")();
    STMT return py::none();
}

// ---------------------------------------------------------------------------
// plot_heatmap

DEF_LINE(plot_heatmap)
static py::object plot_heatmap(Call& c, py::handle report_df) {
    // pivot lays SR out with one row per param1 and one column per param2; pandas raises
    // ValueError if any (param1, param2) pair appears twice.
    STMT py::object pivot_table = report_df.attr("pivot")("index"_a = "param1", "columns"_a = "param2", "values"_a = "SR");
    STMT auto shape = unpack(pivot_table.attr("shape"), 2);
    py::object rows = shape[0], cols = shape[1];
    py::handle max_ = c.builtin("max"), min_ = c.builtin("min");
    // The figure grows with the grid but never drops below 10 by 5: 12 columns and 5 rows give
    // (max(10, 14.4), max(5, 3.5)) = (14.4, 5).
    STMT py::object fig_size = py::make_tuple(max_(10, mul(cols, py::float_(1.2))), max_(5, mul(rows, py::float_(0.7))));
    STMT auto fig_axes = unpack(c.global("plt").attr("subplots")("figsize"_a = fig_size), 2);
    py::object fig = fig_axes[0], ax1 = fig_axes[1];
    // Annotation size is 250 divided by the larger grid side, clamped to 8..20: a 10-wide grid
    // gives 25, clamped to 20; 20 gives 12.5; 50 gives 5, raised to 8.
    STMT py::object font_size = max_(8, min_(20, truediv(py::int_(250), max_(rows, cols))));
    // The palette is white followed by 256 colours sampled evenly from the YlGn colormap. The list
    // sum puts white first, so with vmin=1 cells at or below an SR of 1 take the white end.
    STMT py::object cmap = c.global("sns").attr("color_palette")(add(
        str_list({"white"}),
        c.global("sns").attr("color_palette")("YlGn", "as_cmap"_a = true)(c.global("np").attr("linspace")(0, 1, 256))
            .attr("tolist")()));
    // vmax is the largest SR in the whole table, the max of the column maxima, so the darkest
    // green marks the best parameter pair.
    STMT c.global("sns").attr("heatmap")(pivot_table, "annot"_a = true, "cmap"_a = cmap, "vmin"_a = 1,
                                         "vmax"_a = pivot_table.attr("max")().attr("max")(), "ax"_a = ax1,
                                         "annot_kws"_a = py::dict("size"_a = font_size));
    // The twin axis copies the left axis's limits, ticks and tick labels so the param1 values can
    // be read on both sides of a wide heatmap.
    STMT py::object ax2 = ax1.attr("twinx")();
    STMT ax2.attr("set_ylim")(ax1.attr("get_ylim")());
    STMT ax2.attr("set_yticks")(ax1.attr("get_yticks")());
    STMT ax2.attr("set_yticklabels")(ax1.attr("get_yticklabels")());
    STMT ax1.attr("set_ylabel")("param1 (Left Axis)");
    STMT ax2.attr("set_ylabel")("param1 (Right Axis)");
    // The title is five points larger than the cell annotations.
    STMT c.global("plt").attr("title")("Sharpe Ratio Heatmap", "fontsize"_a = add(font_size, py::int_(5)));
    STMT c.global("plt").attr("show")();
    STMT return py::none();
}

// ---------------------------------------------------------------------------
// plot_data_spread

DEF_LINE(plot_data_spread)
static py::object plot_data_spread(Call& c, py::handle df) {
    // The figure is wider than the other single-strategy plots to fit a dense scatter of raw data
    // points.
    STMT std::vector<py::object> fig_ax = unpack(c.global("plt").attr("subplots")("figsize"_a = py::make_tuple(20, 9)), 2);
    py::object fig = fig_ax[0], ax1 = fig_ax[1];
    // A scatter with marker size 3 keeps every point of the data column visible without joining
    // them into a line.
    STMT ax1.attr("scatter")(df["datetime"], df["data"], "label"_a = "Data Spread", "color"_a = "red", "marker"_a = "o",
                             "s"_a = 3);
    STMT ax1.attr("set_ylabel")("Raw Data", "color"_a = "red");
    STMT ax1.attr("tick_params")("axis"_a = "y", "labelcolor"_a = "red");
    STMT ax1.attr("legend")("loc"_a = "upper left");
    STMT ax1.attr("grid")(true);
    // The close price gets its own right-hand scale on a twin axis sharing the dates.
    STMT py::object ax2 = ax1.attr("twinx")();
    STMT ax2.attr("plot")(df["datetime"], df["close"], "label"_a = "Close Price", "color"_a = "blue");
    STMT ax2.attr("set_ylabel")("Close Price", "color"_a = "blue");
    STMT ax2.attr("tick_params")("axis"_a = "y", "labelcolor"_a = "blue");
    STMT ax2.attr("legend")("loc"_a = "lower right");
    STMT c.global("plt").attr("title")("Data Spread and Close Price over Time");
    STMT ax1.attr("set_xlabel")("Date");
    STMT ax1.attr("xaxis").attr("set_major_locator")(
        c.global("MaxNLocator")("integer"_a = true, "prune"_a = "lower", "nbins"_a = 12));
    STMT fig.attr("autofmt_xdate")("rotation"_a = 45);
    STMT c.global("plt").attr("tight_layout")();
    STMT c.global("plt").attr("show")();
    STMT return py::none();
}

// ---------------------------------------------------------------------------
// plot_correlation

DEF_LINE(plot_correlation)
static py::object plot_correlation(Call& c, py::handle file_paths, py::handle start_time, py::handle end_time) {
    // Each list gathers one two-column frame per strategy that loads: datetime plus a value column
    // named after the strategy.
    STMT py::list returns_list;
    STMT py::list pnl_list;
    // file_paths maps a strategy name to a (path, leverage) pair; each item is unpacked into name
    // and pair, then the pair into its two parts.
    STMT py::object items = py::iter(file_paths.attr("items")());
    for (;;) {
        STMT py::object item = iter_next(items);
        if (!item) break;
        STMT std::vector<py::object> key_value = unpack(item, 2);
        py::object strategy_name = key_value[0];
        STMT std::vector<py::object> path_leverage = unpack(key_value[1], 2);
        py::object file_path = path_leverage[0], leverage = path_leverage[1];
        try {
            // process_file is looked up as a module global at each call. A missing column raises
            // ValueError naming the file, which the handler below prints before the loop moves to
            // the next strategy.
            STMT py::object strategy_data = c.global("process_file")(file_path, leverage, start_time, end_time);
            STMT if (!contains(strategy_data.attr("columns"), py::str("new_cumu")) ||
                     !contains(strategy_data.attr("columns"), py::str("datetime"))) {
                py::object error = c.builtin("ValueError")(
                    add(py::str("'new_cumu' or 'datetime' column not found in "), format_of(file_path)));
                // Setting the error with the instance's own type and throwing error_already_set
                // raises that ValueError as `raise error` would.
                PyErr_SetObject((PyObject*)Py_TYPE(error.ptr()), error.ptr());
                throw py::error_already_set();
            }
            STMT if (!contains(strategy_data.attr("columns"), py::str("new_pnl"))) {
                py::object error =
                    c.builtin("ValueError")(add(py::str("'new_pnl' column not found in "), format_of(file_path)));
                PyErr_SetObject((PyObject*)Py_TYPE(error.ptr()), error.ptr());
                throw py::error_already_set();
            }
            STMT py::object cumulative_returns = strategy_data["new_cumu"].attr("values");
            // Dates start from the second row so they line up with the periodic returns, which
            // have one value fewer than the cumulative series.
            STMT py::object time = strategy_data["datetime"].attr("values")[slice(py::int_(1))];
            // Periodic return i is cumu[i] / cumu[i-1] - 1: cumu [2, 3, 1.5] gives [0.5, -0.5].
            // Under numpy, a zero cumulative value in the denominator yields inf or nan with a
            // warning, not an exception.
            STMT py::object periodic_returns =
                sub(truediv(cumulative_returns[slice(py::int_(1))], cumulative_returns[slice(py::none(), py::int_(-1))]),
                    py::int_(1));
            py::dict returns_columns;
            STMT returns_columns["datetime"] = time;
            returns_columns[strategy_name] = periodic_returns;
            py::object strategy_returns = c.global("pd").attr("DataFrame")(returns_columns);
            STMT returns_list.append(strategy_returns);
            // PnL keeps every row, so this frame is one row longer than the returns frame for the
            // same file.
            STMT py::object pnl = strategy_data["new_pnl"].attr("values");
            STMT py::object time_pnl = strategy_data["datetime"].attr("values");
            py::dict pnl_columns;
            STMT pnl_columns["datetime"] = time_pnl;
            pnl_columns[strategy_name] = pnl;
            py::object strategy_pnl = c.global("pd").attr("DataFrame")(pnl_columns);
            STMT pnl_list.append(strategy_pnl);
        } catch (py::error_already_set& err) {
            // Only Exception subclasses are caught and printed; anything else, such as
            // KeyboardInterrupt, still propagates and ends the loop.
            if (!err.matches(PyExc_Exception)) throw;
            py::object e = err.value();
            STMT c.print(concat({py::str("Error processing file "), str_of(file_path), py::str(": "), str_of(e)}));
        }
    }
    // One heatmap is drawn for the periodic returns and one for PnL, each through the module
    // global helper.
    STMT c.global("plot_correlation_helper")(returns_list, "Cumulative Returns Correlation Matrix Heatmap");
    STMT c.global("plot_correlation_helper")(pnl_list, "PnL Correlation Matrix Heatmap");
    STMT return py::none();
}

// ---------------------------------------------------------------------------
// plot_correlation_helper

DEF_LINE(plot_correlation_helper)
static py::object plot_correlation_helper(Call& c, py::handle data_list, py::handle title) {
    // The first frame is the base; indexing an empty list raises IndexError here.
    STMT py::object merged_data = data_list[py::int_(0)];
    STMT py::object others = py::iter(data_list[slice(py::int_(1))]);
    for (;;) {
        STMT py::object other = iter_next(others);
        if (!other) break;
        // Each inner merge on datetime keeps only timestamps present in both frames, so times {1,
        // 2, 3} and {2, 3, 4} leave {2, 3}; after the loop only times shared by every strategy
        // remain.
        STMT merged_data = c.global("pd").attr("merge")(merged_data, other, "on"_a = "datetime", "how"_a = "inner");
    }
    // Drops the column in place (the caller's frame itself when there is
    // only one).  `del` does it without the `inplace` keyword that pandas is
    // retiring; anything that is not a pandas frame holding the column takes
    // `drop(..., inplace=True)` and fails the way it does.  The test looks at
    // the type itself, not through the global `pd`: the documented steps
    // make no use of `pd` here.
    STMT int is_frame = PyObject_TypeCheck(merged_data.ptr(), (PyTypeObject*)loaded_dataframe_type);
    STMT if (is_frame && contains(merged_data.attr("columns"), py::str("datetime"))) {
        // PyObject_DelItem performs `del merged_data["datetime"]`; a negative result means a
        // Python error is already set.
        STMT if (PyObject_DelItem(merged_data.ptr(), py::str("datetime").ptr()) < 0) throw py::error_already_set();
    } else {
        STMT merged_data.attr("drop")("columns"_a = str_list({"datetime"}), "inplace"_a = true);
    }
    // corr gives pairwise Pearson correlations between the remaining strategy columns, with the
    // columns as both rows and columns.
    STMT py::object correlation_matrix = merged_data.attr("corr")();
    STMT Py_ssize_t size = (Py_ssize_t)py::len(correlation_matrix);
    // The square figure side is max(10, 1.2 × n): 5 strategies give 10, 12 give 14.4.
    STMT double side = size * 1.2 > 10.0 ? size * 1.2 : 10.0;
    STMT c.global("plt").attr("figure")("figsize"_a = py::make_tuple(side, side));
    STMT Py_ssize_t count = (Py_ssize_t)py::len(correlation_matrix);
    // With an empty matrix the division below would be by zero, so ZeroDivisionError is raised as
    // Python float division raises it.
    STMT if (count == 0) {
        PyErr_SetString(PyExc_ZeroDivisionError, "float division");
        throw py::error_already_set();
    }
    // Annotation size is side / n × 15. Below 9 columns side stays 10, so the size is 150 / n (5
    // gives 30, 8 gives 18.75); from 9 on side is 1.2n, so the size stays at 18.
    double annot_size = side / (double)count * 15;
    STMT py::dict annot_kws;
    annot_kws["size"] = annot_size;
    STMT c.global("sns").attr("heatmap")(correlation_matrix, "annot"_a = true, "fmt"_a = ".2f", "cmap"_a = "coolwarm",
                                         "cbar"_a = true, "square"_a = true, "annot_kws"_a = annot_kws);
    STMT c.global("plt").attr("title")(title, "fontsize"_a = 20);
    STMT c.global("plt").attr("show")();
    STMT return py::none();
}

// ---------------------------------------------------------------------------
// process_file

DEF_LINE(process_file)
static py::object process_file(Call& c, py::handle file_path, py::handle leverage, py::handle start_time,
                               py::handle end_time) {
    // The CSV must supply start_time, pos, price_chg, datetime and close; a missing one raises
    // KeyError further down.
    STMT py::object df = c.global("pd").attr("read_csv")(file_path);
    // timestamp() gives float seconds; multiplying by 1000 and truncating through int matches the
    // millisecond start_time column, so 1.5 s becomes 1500.
    STMT py::object start_time_ms = py::int_(mul(start_time.attr("timestamp")(), py::int_(1000)));
    STMT py::object end_time_ms = py::int_(mul(end_time.attr("timestamp")(), py::int_(1000)));
    STMT df = df[compare(df["start_time"], start_time_ms, Py_GE)];
    // The two filters keep rows whose start_time lies in [start, end): a row exactly at
    // end_time_ms is dropped.
    STMT df = df[compare(df["start_time"], end_time_ms, Py_LT)];
    // loc slices below are by label and include their start label; after reset_index label 1 is
    // the second row, so `1:` means every row but the first.
    STMT df = df.attr("reset_index")("drop"_a = true);
    // new_pos is the position scaled by leverage, e.g. pos 0.5 with leverage 4 gives 2.
    STMT df.attr("loc")[py::make_tuple(slice(), "new_pos")] = mul(df["pos"], leverage);
    STMT df.attr("loc")[py::make_tuple(slice(), "new_trades")] = py::float_(0.0);
    // .values strips the index so the n-1 differences are written by position rather than aligned
    // back onto matching labels. new_pos [0, 2, -1] gives new_trades [0, 2, 3]; row 0 keeps 0.0.
    STMT df.attr("loc")[py::make_tuple(slice(py::int_(1)), "new_trades")] =
        absolute(sub(df["new_pos"].attr("iloc")[slice(py::int_(1))].attr("values"),
                     df["new_pos"].attr("iloc")[slice(py::none(), py::int_(-1))].attr("values")));
    STMT df.attr("loc")[py::make_tuple(slice(), "new_pnl")] = py::float_(0.0);
    // PnL of row i is price_chg[i] × new_pos[i-1] minus new_trades[i] × 0.06 / 100: a change of 10
    // on a prior position of 2 with 3 traded gives 20 - 0.0018 = 19.9982. Row 0 stays 0.
    STMT df.attr("loc")[py::make_tuple(slice(py::int_(1)), "new_pnl")] =
        sub(mul(df["price_chg"].attr("iloc")[slice(py::int_(1))].attr("values"),
                df["new_pos"].attr("iloc")[slice(py::none(), py::int_(-1))].attr("values")),
            truediv(mul(df["new_trades"].attr("iloc")[slice(py::int_(1))].attr("values"), py::float_(0.06)),
                    py::int_(100)));
    // Since row 0 has zero PnL, new_cumu starts at 0 and is the running sum of new_pnl.
    STMT df.attr("loc")[py::make_tuple(slice(), "new_cumu")] = df["new_pnl"].attr("cumsum")();
    STMT return df[str_list({"datetime", "new_pnl", "new_cumu", "close"})];
}

// ---------------------------------------------------------------------------
// calculate_drawdown_and_recovery

DEF_LINE(calculate_drawdown_and_recovery)
static py::object calculate_drawdown_and_recovery(Call& c, py::handle cumu_series) {
    // The running maximum is the highest value reached so far, so drawdown, the series minus it,
    // is zero or negative at every point.
    STMT py::object cumu_max = cumu_series.attr("cummax")();
    STMT py::object drawdown = sub(cumu_series, cumu_max);
    // mdd is the most negative drawdown, or 0 when the series never falls below an earlier high.
    STMT py::object mdd = drawdown.attr("min")();
    py::object recovery_period_days = py::none();
    STMT if (truth(compare(mdd, py::int_(0), Py_LT))) {
        // idxmin returns the label of the first lowest drawdown point, the trough, which is where
        // the recovery period is measured from.
        STMT py::object mdd_start_idx = drawdown.attr("idxmin")();
        // Recovery is the first label after the trough where the series gets back to the running
        // max at the trough. Series [0, 5, 2, 6] with index 0..3 has cummax [0, 5, 5, 6], trough
        // at 2 and level 5, so only label 3 qualifies.
        STMT py::object recovery_idxs =
            cumu_series[bit_and(compare(cumu_series.attr("index"), mdd_start_idx, Py_GT),
                                compare(cumu_series, cumu_max[mdd_start_idx], Py_GE))]
                .attr("index");
        // No later point regains the old high when this selection is empty, and the period stays
        // None.
        STMT if (py::len(recovery_idxs) > 0) {
            STMT py::object recovery_period = sub(recovery_idxs[py::int_(0)], mdd_start_idx);
            // A DatetimeIndex makes the difference a Timedelta, converted to days through
            // total_seconds / 86400; otherwise the label difference is divided by 24, so the
            // example above gives 1 / 24.
            STMT int is_dt = PyObject_IsInstance(cumu_series.attr("index").ptr(),
                                                 c.global("pd").attr("DatetimeIndex").ptr());
            // PyObject_IsInstance returns -1 when the check itself fails with an error.
            if (is_dt < 0) throw py::error_already_set();
            STMT if (is_dt) {
                STMT recovery_period_days = truediv(recovery_period.attr("total_seconds")(), py::int_(86400));
            } else {
                STMT recovery_period_days = truediv(recovery_period, py::int_(24));
            }
        } else {
            STMT recovery_period_days = py::none();
        }
    } else {
        STMT recovery_period_days = py::none();
    }
    // The result is the pair (mdd, recovery days or None) that plot_combined_equity unpacks.
    STMT return py::make_tuple(mdd, recovery_period_days);
}

// ---------------------------------------------------------------------------
// plot_combined_equity

DEF_LINE(plot_combined_equity)
static py::object plot_combined_equity(Call& c, py::handle file_paths, py::handle start_time, py::handle end_time) {
    STMT py::list cumu_list;
    STMT py::list pnl_list;
    STMT py::list close_list;
    // Name of the strategy whose close price heads close_list: the first one
    // that was processed, which need not be the first key of file_paths.
    py::object close_name = py::none();
    // The iterator is fetched through the C API; steal_or_throw takes the new reference and turns
    // a NULL result into a thrown Python error.
    STMT py::object items = steal_or_throw(PyObject_GetIter(file_paths.attr("items")().ptr()));
    for (;;) {
        // PyIter_Next returns a new reference, or NULL both at the end and on error;
        // PyErr_Occurred tells those two cases apart.
        STMT PyObject* item = PyIter_Next(items.ptr());
        if (!item) {
            if (PyErr_Occurred()) throw py::error_already_set();
            break;
        }
        // reinterpret_steal takes over the reference PyIter_Next returned, so it is released when
        // entry goes out of scope.
        py::object entry = py::reinterpret_steal<py::object>(item);
        STMT auto key_value = unpack(entry, 2);
        py::object strategy_name = key_value[0];
        STMT auto path_leverage = unpack(key_value[1], 2, true);
        py::object file_path = path_leverage[0], leverage = path_leverage[1];
        try {
            STMT py::object df = c.global("process_file")(file_path, leverage, start_time, end_time);
            // Each strategy's column is renamed to the strategy name, so later merges and the
            // per-strategy plot tell the strategies apart by that name.
            STMT cumu_list.append(df[str_list({"datetime", "new_cumu"})].attr("rename")(
                "columns"_a = py::dict(py::arg("new_cumu") = strategy_name)));
            STMT pnl_list.append(df[str_list({"datetime", "new_pnl"})].attr("rename")(
                "columns"_a = py::dict(py::arg("new_pnl") = strategy_name)));
            STMT py::object close_frame =
                df[str_list({"datetime", "close"})].attr("rename")("columns"_a = py::dict(py::arg("close") = strategy_name));
            STMT if (py::len(close_list) == 0) close_name = strategy_name;
            STMT close_list.append(close_frame);
        } catch (py::error_already_set& err) {
            if (!err.matches(PyExc_Exception)) throw;
            py::object e = err.value();
            STMT c.print(concat({py::str("Error processing file "), str_of(file_path), py::str(": "), str_of(e)}));
        }
    }
    // concat along axis 1 places the PnL frames side by side by row index, not by datetime, then
    // keeps the first of any rows with a repeated datetime.
    STMT py::object pnl_merge = c.global("pd").attr("concat")(pnl_list, "axis"_a = 1)
                                    .attr("drop_duplicates")("subset"_a = str_list({"datetime"}));
    // Dropping the datetime columns and summing each row gives the portfolio PnL per row; pandas
    // sum skips NaN, so a strategy with fewer rows adds nothing where it has none.
    STMT py::object total_pnl = pnl_merge.attr("drop")("columns"_a = str_list({"datetime"})).attr("sum")("axis"_a = 1);
    py::object sharp_ratio;
    // Sharpe is mean / std × sqrt(8760), using pandas' sample std; a mean of 0.01 and std of 0.1
    // give 0.1 × 93.59 ≈ 9.36. A zero std gives 0 instead of a division.
    STMT if (truth(compare(total_pnl.attr("std")(), py::int_(0), Py_NE))) {
        STMT sharp_ratio = mul(truediv(total_pnl.attr("mean")(), total_pnl.attr("std")()),
                               c.global("np").attr("sqrt")(8760));
    } else {
        STMT sharp_ratio = py::int_(0);
    }
    // ar is the mean per-row PnL times 365 × 24, so a mean of 0.01 gives 87.6.
    STMT py::object ar = mul(mul(total_pnl.attr("mean")(), py::int_(365)), py::int_(24));
    STMT py::object total_cumu = total_pnl.attr("cumsum")();
    // The running total's index is the integer row index from concat, not a DatetimeIndex, so the
    // recovery period comes back as a row difference divided by 24.
    STMT auto mdd_recovery = unpack(c.global("calculate_drawdown_and_recovery")(total_cumu), 2);
    py::object mdd = mdd_recovery[0], recovery_period = mdd_recovery[1];
    py::object cr;
    // cr is ar over the size of the drawdown: ar 87.6 with mdd -20 gives 4.38; no drawdown gives
    // positive infinity.
    STMT if (truth(compare(mdd, py::int_(0), Py_NE))) {
        STMT cr = truediv(ar, absolute(mdd));
    } else {
        STMT cr = py::float_(HUGE_VAL);
    }
    STMT py::dict summary;
    summary["SR"] = sharp_ratio;
    summary["CR"] = cr;
    summary["MDD"] = mdd;
    summary["Recovery Period (days)"] = recovery_period;
    summary["AR"] = ar;
    STMT c.print(summary);
    STMT py::object merged_cumu = cumu_list[0];
    // Inner merges on datetime keep only times every strategy shares, so the summed curve compares
    // strategies at the same instants.
    STMT for (py::handle other : cumu_list[slice(py::int_(1))]) {
        STMT merged_cumu = c.global("pd").attr("merge")(merged_cumu, other, "on"_a = str_list({"datetime"}),
                                                       "how"_a = "inner");
    }
    STMT py::object merged_returns_without_datetime = merged_cumu.attr("drop")("columns"_a = str_list({"datetime"}));
    // The total curve is the row-wise sum of each strategy's cumulative PnL column.
    STMT py::object total_cumulative_returns = merged_returns_without_datetime.attr("sum")("axis"_a = 1);

    // Total cumulative return against the close price.
    STMT auto fig_axes = unpack(c.global("plt").attr("subplots")("figsize"_a = py::make_tuple(20, 8)), 2);
    py::object fig = fig_axes[0], ax1 = fig_axes[1];
    STMT py::object line1 = unpack(ax1.attr("plot")(merged_cumu["datetime"], total_cumulative_returns,
                                                          "label"_a = "Total Cumulative Returns", "color"_a = "red",
                                                          "linewidth"_a = 2),
                                          1)[0];
    STMT ax1.attr("set_xlabel")("Time");
    STMT ax1.attr("set_ylabel")("Cumulative Return");
    STMT ax1.attr("set_title")("Total Cumulative Returns and Close Price");
    STMT ax1.attr("legend")("loc"_a = "upper left");
    STMT ax1.attr("grid")(true);
    STMT py::object ax2 = ax1.attr("twinx")();
    // The close price drawn is the first processed strategy's, found by the close_name recorded
    // when close_list was empty.
    STMT py::object merged_close = close_list[0];
    STMT py::object line2 = unpack(ax2.attr("plot")(merged_close["datetime"], merged_close[close_name],
                                                          "label"_a = "Close", "color"_a = "blue", "linewidth"_a = 2),
                                          1)[0];
    STMT ax2.attr("set_ylabel")("Close Price");
    STMT ax2.attr("legend")("loc"_a = "upper right");
    STMT ax1.attr("xaxis").attr("set_major_locator")(
        c.global("MaxNLocator")("integer"_a = true, "prune"_a = "lower", "nbins"_a = 12));
    STMT fig.attr("autofmt_xdate")("rotation"_a = 45);

    // Each strategy's cumulative return against the close price.
    STMT auto fig1_axes = unpack(c.global("plt").attr("subplots")("figsize"_a = py::make_tuple(20, 8)), 2);
    py::object fig1 = fig1_axes[0], axa = fig1_axes[1];
    // Every column except datetime is a strategy, drawn dashed and labelled with its name.
    STMT for (py::handle col : merged_cumu.attr("columns")) {
        STMT if (truth(compare(col, py::str("datetime"), Py_NE))) {
            STMT axa.attr("plot")(merged_cumu["datetime"], merged_cumu[col], "label"_a = col, "linestyle"_a = "--");
        }
    }
    STMT axa.attr("set_xlabel")("Time");
    STMT axa.attr("set_ylabel")("Cumulative Return");
    STMT axa.attr("set_title")("Cumulative Returns of Each Strategy and BTC Close");
    STMT axa.attr("legend")("loc"_a = "upper left");
    STMT axa.attr("grid")(true);
    STMT py::object axb = axa.attr("twinx")();
    STMT merged_close = close_list[0];
    STMT axb.attr("plot")(merged_close["datetime"], merged_close[close_name], "label"_a = "Close", "color"_a = "blue",
                          "linewidth"_a = 2);
    STMT axa.attr("xaxis").attr("set_major_locator")(
        c.global("MaxNLocator")("integer"_a = true, "prune"_a = "lower", "nbins"_a = 12));
    STMT fig1.attr("autofmt_xdate")("rotation"_a = 45);
    STMT axb.attr("set_ylabel")("Close Price");
    STMT axb.attr("legend")("loc"_a = "upper right");
    // tight_layout acts on pyplot's current figure, which is fig1, the last one created; show then
    // displays both figures.
    STMT c.global("plt").attr("tight_layout")();
    STMT c.global("plt").attr("show")();
    STMT return py::none();
}

// ---------------------------------------------------------------------------
// plot_bell_curve

DEF_LINE(plot_bell_curve)
static py::object plot_bell_curve(Call& c, py::handle df) {
    // NaN values are dropped first, since they would otherwise reach the fit and the min/max
    // below.
    STMT py::object data = df["data"].attr("dropna")();
    // scipy's norm.fit returns the maximum-likelihood location and scale, the sample mean and the
    // standard deviation with divisor n.
    STMT std::vector<py::object> fit = unpack(c.global("stats").attr("norm").attr("fit")(data), 2);
    py::object mu = fit[0], std = fit[1];
    STMT py::object xmin = c.builtin("min")(data);
    STMT py::object xmax = c.builtin("max")(data);
    // The curve is evaluated at 100 evenly spaced points from the smallest to the largest data
    // value; only the fitted curve is drawn, not the data.
    STMT py::object x = c.global("np").attr("linspace")(xmin, xmax, 100);
    STMT py::object p = c.global("stats").attr("norm").attr("pdf")(x, mu, std);
    // The legend text shows the fitted mean and deviation to two decimals, e.g. "Mean: 0.12, Std
    // Dev: 3.40".
    STMT py::object text = concat({py::str("Fit Normal Distribution\nMean: "), format_of(mu, ".2f"),
                                   py::str(", Std Dev: "), format_of(std, ".2f")});
    // The "k" format draws a solid black line.
    STMT c.global("plt").attr("plot")(x, p, "k", "linewidth"_a = 2, "label"_a = text);
    STMT c.global("plt").attr("legend")();
    STMT c.global("plt").attr("title")("Bell Curve (Normal Distribution)");
    STMT c.global("plt").attr("xlabel")("Value");
    STMT c.global("plt").attr("ylabel")("Density");
    STMT c.global("plt").attr("show")();
    STMT return py::none();
}

// ---------------------------------------------------------------------------
// plot_custom_correlation

// Body of the nested function that plot_custom_correlation hands to read_csv
// as `usecols`: every column but the index column of a frame saved with it.
static py::object plot_custom_correlation_usecols(Call& c, py::handle col) {
    STMT return compare(col, py::str("Unnamed: 0"), Py_NE);
}

DEF_LINE(plot_custom_correlation)
static py::object plot_custom_correlation(Call& c, py::handle file_path, py::handle output_file_prefix,
                                          py::handle target_series_func, py::handle max_lag) {
    // When the prefix has no directory part, dirname is falsy and no directory is made.
    STMT py::object output_dir = c.global("os").attr("path").attr("dirname")(output_file_prefix);
    STMT if (truth(output_dir) && !truth(c.global("os").attr("path").attr("exists")(output_dir))) {
        // makedirs also creates any missing parent directories.
        STMT c.global("os").attr("makedirs")(output_dir);
        STMT c.print(concat({py::str("Created directory: "), format_of(output_dir)}));
    }
    py::object df;
    try {
        // usecols=lambda col: col != "Unnamed: 0"
        static const FunctionDef lambda_def = {"<lambda>", {"col"}, {}, nullptr, __LINE__ + 3,
                                             body<plot_custom_correlation_usecols>,
                                             "plot_custom_correlation.<locals>.<lambda>"};
        // read_csv calls the lambda with each header name and keeps the columns for which it is
        // true; any read failure is printed and the function returns None.
        STMT df = c.global("pd").attr("read_csv")(file_path, "usecols"_a = make_function(lambda_def, c.globals));
    } catch (py::error_already_set& err) {
        if (!err.matches(PyExc_Exception)) throw;
        py::object e = err.value();
        STMT c.print(concat({py::str("Error reading "), format_of(file_path), py::str(": "), str_of(e)}));
        STMT return py::none();
    }
    py::object target_series;
    try {
        // The callable gets a copy, so whatever it changes in its argument does not reach df; any
        // Exception it raises is printed and ends the analysis.
        STMT target_series = target_series_func(df.attr("copy")());
    } catch (py::error_already_set& err) {
        if (!err.matches(PyExc_Exception)) throw;
        py::object e = err.value();
        STMT c.print(concat({py::str("Error applying target_series_func: "), format_of(e)}));
        STMT return py::none();
    }
    STMT py::str target_name("target_custom");
    // Assigning through loc adds the target column; a Series is aligned on df's index, while a
    // plain list must match the row count.
    STMT df.attr("loc")[py::make_tuple(slice(), target_name)] = target_series;
    STMT if (!contains(df.attr("columns"), target_name) ||
             !truth(c.global("pd").attr("api").attr("types").attr("is_numeric_dtype")(df[target_name]))) {
        STMT c.print(py::str("Target series is missing or not numeric."));
        STMT return py::none();
    }
    STMT py::list numeric_cols;
    {
        STMT py::object columns = py::iter(df.attr("columns"));
        for (;;) {
            STMT py::object col = iter_next(columns);
            if (!col) break;
            // Candidates are the numeric columns other than start_time, end_time and the target
            // itself, which is appended separately below.
            STMT if (truth(c.global("pd").attr("api").attr("types").attr("is_numeric_dtype")(df[col])) &&
                truth(compare(col, py::str("start_time"), Py_NE)) && truth(compare(col, py::str("end_time"), Py_NE)) &&
                truth(compare(col, target_name, Py_NE))) {
                STMT numeric_cols.append(col);
            }
        }
    }
    STMT if (!truth(numeric_cols)) {
        STMT c.print(py::str("No numeric columns found to correlate with."));
        STMT return py::none();
    }
    STMT py::list methods = str_list({"pearson", "spearman", "kendall"});
    py::list target_only;
    target_only.append(target_name);
    // Rows with NaN in any chosen column are dropped before correlating, so every method sees the
    // same rows.
    STMT py::object correlation_data = df[add(numeric_cols, target_only)].attr("dropna")();

    // One method of one analysis: heatmap, CSV report and its line.  `lag` is
    // null for the analysis without lag; `column` is the analysed column.
    auto analyse = [&](py::handle data, py::handle column, py::handle method, py::handle lag) {
        // Each method correlates every pair of columns; spearman and kendall work on ranks, so
        // they respond to monotonic rather than only linear links.
        STMT py::object corr_matrix = data.attr("corr")("method"_a = method);
        // When the analysed column is absent, a message is printed and only this method is
        // skipped; the return leaves the lambda, not the outer function.
        STMT if (!contains(corr_matrix.attr("columns"), column)) {
            if (!lag) {
                STMT c.print(concat({method.attr("capitalize")(), py::str(": Target missing in correlation matrix.")}));
            } else {
                STMT c.print(concat({method.attr("capitalize")(), py::str(": "), format_of(column),
                                  py::str(" missing in correlation matrix.")}));
            }
            return;
        }
        py::list selection;
        selection.append(column);
        // Selecting the analysed column and transposing gives one row of correlations, drawn as a
        // single heatmap strip with the other columns along the x axis, itself included at 1.
        STMT py::object target_corr = corr_matrix[selection].attr("T");
        STMT py::object report_column =
            concat({py::str("correlation_with_"), format_of(column), py::str("_"), format_of(method)});
        py::dict renamed;
        renamed[column] = report_column;
        // The report keeps the same values as a column named correlation_with_<column>_<method>,
        // e.g. correlation_with_target_custom_pearson, sorted so the strongest positive
        // correlation comes first.
        STMT py::object sorted_corr = corr_matrix[selection]
                                          .attr("rename")("columns"_a = renamed)
                                          .attr("sort_values")("by"_a = report_column, "ascending"_a = false);
        // The strip is 0.8 wide per candidate column with a floor of 8: 15 columns give 12, 5 give
        // 8.
        STMT double width = (double)py::len(numeric_cols) * 0.8;
        if (!(width > 8.0)) width = 8.0;
        STMT c.global("plt").attr("figure")("figsize"_a = py::make_tuple(width, 4));
        py::dict annot_kws;
        STMT annot_kws["size"] = 8;
        STMT c.global("sns").attr("heatmap")(target_corr, "annot"_a = true, "fmt"_a = ".2f", "cmap"_a = "coolwarm",
                                        "cbar"_a = true, "annot_kws"_a = annot_kws);
        STMT py::object title =
            !lag ? concat({method.attr("capitalize")(), py::str(" Correlation: Numeric Columns vs "), format_of(target_name),
                        py::str(" (No Lag)")})
                 : concat({method.attr("capitalize")(), py::str(" Correlation: Numeric Columns vs "), format_of(column)});
        STMT c.global("plt").attr("title")(title, "fontsize"_a = 16);
        STMT c.global("plt").attr("xticks")("rotation"_a = 45, "ha"_a = "right", "fontsize"_a = 8);
        STMT c.global("plt").attr("tight_layout")();
        STMT c.global("plt").attr("show")();
        // The report path is the prefix, method and lag joined by underscores: prefix out/run,
        // method spearman and lag 3 give out/run_spearman_lag_3.csv; with no lag it ends in
        // _no_lag.csv.
        STMT py::object output_file = c.global("os").attr("path").attr("join")(
            !lag ? concat({format_of(output_file_prefix), py::str("_"), format_of(method), py::str("_no_lag.csv")})
                 : concat({format_of(output_file_prefix), py::str("_"), format_of(method), py::str("_lag_"),
                           format_of(lag), py::str(".csv")}));
        // index=True writes the column names that label each correlation as the first CSV column.
        STMT sorted_corr.attr("to_csv")(output_file, "index"_a = true);
        if (!lag) {
            STMT c.print(concat({method.attr("capitalize")(), py::str(" correlation with "), format_of(target_name),
                              py::str(" (no lag) saved to "), format_of(output_file)}));
        } else {
            STMT c.print(concat({method.attr("capitalize")(), py::str(" correlation with "), format_of(column),
                              py::str(" saved to "), format_of(output_file)}));
        }
    };

    {
        STMT py::object method_iter = py::iter(methods);
        for (;;) {
            STMT py::object method = iter_next(method_iter);
            if (!method) break;
            // An empty handle for lag selects the no-lag titles, messages and file names inside
            // the lambda.
            analyse(correlation_data, target_name, method, py::handle());
        }
    }
    // Lags run from 1 to max_lag inclusive; max_lag 0 gives an empty range and only the no-lag
    // analysis runs.
    STMT py::object lags = py::iter(c.builtin("range")(1, add(max_lag, py::int_(1))));
    for (;;) {
        STMT py::object lag = iter_next(lags);
        if (!lag) break;
        STMT py::object lag_col = concat({target_name, py::str("_lag_"), format_of(lag)});
        // shift by -lag moves later target values up: target [a, b, c, d] with lag 1 becomes [b,
        // c, d, NaN], so row i is compared with the target lag rows ahead.
        STMT df.attr("loc")[py::make_tuple(slice(), lag_col)] = df[target_name].attr("shift")(negative(lag));
        py::list lag_only;
        lag_only.append(lag_col);
        // Each lag uses only its own shifted column, since earlier lag columns were never added to
        // numeric_cols; dropna removes the last lag rows, and with one row or fewer the lag is
        // skipped.
        STMT py::object lag_data = df[add(numeric_cols, lag_only)].attr("dropna")();
        STMT if (py::len(lag_data) <= 1) {
            STMT c.print(concat({py::str("Not enough data for lag "), format_of(lag)}));
            continue;
        }
        STMT py::object method_iter = py::iter(methods);
        for (;;) {
            STMT py::object method = iter_next(method_iter);
            if (!method) break;
            analyse(lag_data, lag_col, method, lag);
        }
    }
    STMT return py::none();
}

// ---------------------------------------------------------------------------
// Function table and module body.

static const FunctionDef functions[] = {
    {"plot_single_diagram", {"df", "report_df"},
     {"fig", "ax1", "line1", "ax2", "line2", "trough_index", "trough_value", "trough_date", "peak_index",
      "peak_value", "peak_date"},
     nullptr, plot_single_diagram_line, body<plot_single_diagram>},
    {"plot_heatmap", {"report_df"},
     {"pivot_table", "rows", "cols", "fig_size", "fig", "ax1", "font_size", "cmap", "ax2"},
     nullptr, plot_heatmap_line, body<plot_heatmap>},
    {"plot_data_spread", {"df"}, {"fig", "ax1", "ax2"}, nullptr, plot_data_spread_line, body<plot_data_spread>},
    {"plot_correlation", {"file_paths", "start_time", "end_time"},
     {"returns_list", "pnl_list", "strategy_name", "file_path", "leverage", "strategy_data", "cumulative_returns",
      "time", "periodic_returns", "strategy_returns", "pnl", "time_pnl", "strategy_pnl", "e"},
     nullptr, plot_correlation_line, body<plot_correlation>},
    {"plot_correlation_helper", {"data_list", "title"}, {"merged_data", "other", "correlation_matrix", "size"},
     "Helper function to plot correlation matrix.", plot_correlation_helper_line, body<plot_correlation_helper>},
    {"process_file", {"file_path", "leverage", "start_time", "end_time"}, {"df", "start_time_ms", "end_time_ms"},
     "Process a single file to calculate PnL and cumulative returns.", process_file_line, body<process_file>},
    {"calculate_drawdown_and_recovery", {"cumu_series"},
     {"cumu_max", "drawdown", "mdd", "mdd_start_idx", "recovery_idxs", "recovery_period", "recovery_period_days"},
     "Calculate max drawdown and recovery period.", calculate_drawdown_and_recovery_line,
     body<calculate_drawdown_and_recovery>},
    {"plot_combined_equity", {"file_paths", "start_time", "end_time"},
     {"cumu_list", "pnl_list", "close_list", "strategy_name", "file_path", "leverage", "df", "e", "pnl_merge",
      "total_pnl", "sharp_ratio", "ar", "total_cumu", "mdd", "recovery_period", "cr", "merged_cumu", "other",
      "merged_returns_without_datetime", "total_cumulative_returns", "fig", "ax1", "line1", "ax2", "merged_close",
      "line2", "fig1", "axa", "col", "axb"},
     nullptr, plot_combined_equity_line, body<plot_combined_equity>},
    {"plot_bell_curve", {"df"}, {"data", "mu", "std", "xmin", "xmax", "x", "p"}, nullptr, plot_bell_curve_line,
     body<plot_bell_curve>},
    {"plot_custom_correlation", {"file_path", "output_file_prefix", "target_series_func", "max_lag"},
     {"output_dir", "df", "e", "target_series", "target_name", "numeric_cols", "methods", "correlation_data",
      "method", "corr_matrix", "target_corr", "sorted_corr", "output_file", "lag", "lag_col", "lag_data", "col"},
     "Plot/save correlation of all numeric columns against a custom target series, including lag analysis.",
     plot_custom_correlation_line, body<plot_custom_correlation>},
};

static void module_body(Call& c, PyObject* m) {
    STMT load_builtins(m);
    // Each import is bound as a module global, so the function bodies find it by name at call
    // time.
    STMT bind_global(m, "plt", import_module("matplotlib.pyplot"));
    STMT bind_global(m, "sns", import_module("seaborn"));
    STMT py::object pandas = import_module("pandas");
    STMT bind_global(m, "pd", pandas);
    // The DataFrame type is captured once, and release keeps its reference for the life of the
    // process, so a second run of the module body does not replace it.
    if (!loaded_dataframe_type) {
        STMT loaded_dataframe_type = py::object(pandas.attr("DataFrame")).release().ptr();
    }
    STMT bind_global(m, "np", import_module("numpy"));
    STMT bind_global(m, "os", import_module("os"));
    STMT bind_global(m, "MaxNLocator", import_from("matplotlib.ticker", "MaxNLocator"));
    STMT bind_global(m, "stats", import_from("scipy", "stats"));
    for (const FunctionDef& fn : functions) {
        py::object defaults;
        // Only plot_custom_correlation gets a default: the one-item tuple applies to its last
        // parameter, so max_lag defaults to 24.
        STMT if (fn.params.size() == 4 && std::strcmp(fn.name, "plot_custom_correlation") == 0) defaults =
            py::make_tuple(24);
        // Each table entry becomes a Python function bound under its own name; because calls
        // between them go through these globals, rebinding one changes what the others call.
        STMT bind_global(m, fn.name, make_function(fn, c.globals, defaults ? defaults.ptr() : nullptr));
    }
    STMT bind_global(m, "__test__", py::dict());
}

static const ModuleInfo info = {
    "diagram", "Duravuze.diagram", "Duravuze/diagram.cpp", {"ValueError", "print", "min", "max", "range"},
    module_body,
};

}  // namespace duravuze::diagram

// CPython finds the extension through this PyInit_ name, which must match the module name
// "diagram".
PyMODINIT_FUNC PyInit_diagram(void) { return duravuze::module_init(duravuze::diagram::info); }
