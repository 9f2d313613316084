// Duravuze.diagram: strategy result files, portfolio figures and diagrams.
//
// Every body below is written against the Python object protocol through
// pybind11.  Module globals (pd, np, plt, sns, stats, os, MaxNLocator and the
// module's own functions) are looked up by name at each use, so rebinding one
// of them changes what the functions call.  DURAVUZE_STMT(c) records the source line of
// the statement being run for the traceback entry of a failure.
//
// Why one file of about 800 lines: it is the module, one body per documented
// function in the module's order, and its bodies share the loop and axis
// helpers at its top; tracebacks name this file and the line of the failing
// statement, so a body and the helpers it steps through are read together.
#include <array>
#include <iterator>
#include <string_view>

#include "runtime/runtime.hpp"

namespace duravuze::diagram {

// pandas.DataFrame as imported at load, kept for the process.  Only for a
// decision that the documented steps do not make through the module global
// `pd` (see plot_correlation_helper).
static PyObject* loaded_dataframe_type = nullptr;

// ---------------------------------------------------------------------------
// Loops and axis steps the bodies share.  A helper's statements are marked as
// statements of their own, so a failure inside one points at its line here.

// `for item in iterable`, written `for (py::handle item : each(c, iterable))`
// on a marked statement: iter() is taken there, and every next() is a
// statement of that same line, run once the previous item is let go.  The
// iterator is let go when the loop ends.  With `AskAgain::at_end`, a next()
// that finds no more items after an item is asked once more, and the loop
// goes on if that one gives an item: the calls plot_combined_equity's loop
// over the columns has always made.
enum class AskAgain { never, at_end };
// Holds the Python iterator and the current item, plus the line of the statement that built the
// loop, so every next() is reported on the loop's own line; a null item means the loop is over.
class Iteration {
  public:
    // iter() is taken in the constructor, so a non-iterable fails on the marked statement that
    // builds the loop; c.line is captured at that moment and reused by every later next().
    Iteration(Call& c, py::handle iterable, AskAgain again)
        : call(c), line(c.line), ask_again(again), it(py::iter(iterable)) {}
    // Copying is deleted because Cursor keeps a reference to its Iteration; each() returns one by
    // value, which relies on guaranteed copy elision.
    Iteration(const Iteration&) = delete;
    Iteration& operator=(const Iteration&) = delete;

    class Cursor {
      public:
        explicit Cursor(Iteration& loop) : owner(loop) {}
        py::handle operator*() const { return owner.item; }
        // One next() per step; with AskAgain::at_end an exhausted iterator is asked exactly once
        // more, and the loop ends only if that second call also gives nothing.
        Cursor& operator++() {
            owner.advance();
            if (!owner.item && owner.ask_again == AskAgain::at_end) owner.advance();
            return *this;
        }
        // The range-for goes on while an item is held; comparing against the sentinel never
        // consults the sentinel itself.
        bool operator!=(std::default_sentinel_t) const { return static_cast<bool>(owner.item); }

      private:
        Iteration& owner;
    };
    // The first item is fetched here, so an empty iterable ends the loop before the body runs
    // once.
    Cursor begin() {
        advance();
        return Cursor(*this);
    }
    std::default_sentinel_t end() const { return {}; }

  private:
    // The previous item is released before next() is called, and call.line is set back to the
    // loop's line so that a failure inside next(), or inside exit_point(), points at the loop
    // header rather than the last body statement.
    void advance() {
        item = py::object();
        call.line = line;
        exit_point();
        item = iter_next(it);
    }
    Call& call;
    int line;
    AskAgain ask_again;
    py::object it;
    py::object item;
};

// Spelled helper for range-for; without a third argument an exhausted iterator is not asked again.
static Iteration each(Call& c, py::handle iterable, AskAgain again = AskAgain::never) {
    return Iteration(c, iterable, again);
}

// The y axis label and tick labels in one colour.
static void colour_y_axis(Call& c, py::handle ax, const char* label, const char* color) {
    // Each call is its own marked statement, so a failure names the helper's line here, not the
    // caller's.
    DURAVUZE_STMT(c) ax.attr("set_ylabel")(label, "color"_a = color);
    DURAVUZE_STMT(c) ax.attr("tick_params")("axis"_a = "y", "labelcolor"_a = color);
}

// The left axis's legend in the upper left and its grid, then its twin: the
// right axis, returned.
static py::object legend_grid_twinx(Call& c, py::handle ax) {
    // The legend must be placed before twinx() so it collects only the left axis's labelled lines;
    // the returned twin is where callers draw the right-hand series.
    DURAVUZE_STMT(c) ax.attr("legend")("loc"_a = "upper left");
    DURAVUZE_STMT(c) ax.attr("grid")(true);
    DURAVUZE_STMT(c) return ax.attr("twinx")();
}

// Whole-number date ticks (at most 12, the lowest dropped) on `ax`, and the
// figure's date labels rotated by 45 degrees.
static void date_ticks(Call& c, py::handle fig, py::handle ax) {
    // MaxNLocator is looked up through the module global at each call, so rebinding it changes the
    // locator used by every figure.
    DURAVUZE_STMT(c) ax.attr("xaxis").attr("set_major_locator")(
        c.global("MaxNLocator")("integer"_a = true, "prune"_a = "lower", "nbins"_a = 12));
    DURAVUZE_STMT(c) fig.attr("autofmt_xdate")("rotation"_a = 45);
}

// ---------------------------------------------------------------------------
// plot_single_diagram

DURAVUZE_DEF_LINE(plot_single_diagram)
static py::object plot_single_diagram(Call& c, py::handle df, py::handle report_df) {
    // The heatmap of report_df is drawn and shown first, through the module global plot_heatmap,
    // before the equity figure is built.
    DURAVUZE_STMT(c) c.global("plot_heatmap")(report_df);
    // subplots() must give exactly two values: the figure and a single axis.
    DURAVUZE_STMT(c) auto fig_axes = unpack(c.global("plt").attr("subplots")("figsize"_a = py::make_tuple(12, 6)), 2);
    py::object fig = fig_axes[0], ax1 = fig_axes[1];
    // plot() returns a list of lines; unpacking it to exactly one keeps that line and fails if the
    // call gave more or fewer.
    DURAVUZE_STMT(c) py::object line1 = unpack(ax1.attr("plot")(df["datetime"], df["cumu"],
                                                          "label"_a = "Cumulative Return (Buy and Hold)",
                                                          "color"_a = "red"),
                                          1)[0];
    DURAVUZE_STMT(c) colour_y_axis(c, ax1, "Cumulative Return", "red");
    DURAVUZE_STMT(c) py::object ax2 = legend_grid_twinx(c, ax1);
    DURAVUZE_STMT(c) py::object line2 = unpack(
        ax2.attr("plot")(df["datetime"], df["close"], "label"_a = "Close Price", "color"_a = "blue"), 1)[0];
    DURAVUZE_STMT(c) colour_y_axis(c, ax2, "Close Price", "blue");
    DURAVUZE_STMT(c) ax2.attr("legend")("loc"_a = "lower right");
    DURAVUZE_STMT(c) c.global("plt").attr("title")("Cumulative Return and Close Price Over Time");
    DURAVUZE_STMT(c) ax1.attr("set_xlabel")("Date");
    DURAVUZE_STMT(c) date_ticks(c, fig, ax1);
    // trough_index is the label of the lowest drawdown (the first one on ties); the trough's value
    // and date are then read at that index through iloc.
    DURAVUZE_STMT(c) py::object trough_index = df["drawdown"].attr("idxmin")();
    DURAVUZE_STMT(c) py::object trough_value = df["cumu"].attr("iloc")[trough_index];
    DURAVUZE_STMT(c) py::object trough_date = df["datetime"].attr("iloc")[trough_index];
    // A run that never draws down has its trough on the first row: no row
    // lies before it to be the peak, so the figure is shown without markers.
    DURAVUZE_STMT(c) py::object before_trough = df["cumu"][slice(py::none(), trough_index)];
    // The peak and trough markers and their vertical lines are drawn only when the trough has rows
    // before it.
    DURAVUZE_STMT(c) if (py::len(before_trough) > 0) {
        // The peak is the highest cumulative value before the trough (the first such row on ties),
        // read back through iloc like the trough.
        DURAVUZE_STMT(c) py::object peak_index = before_trough.attr("idxmax")();
        DURAVUZE_STMT(c) py::object peak_value = df["cumu"].attr("iloc")[peak_index];
        DURAVUZE_STMT(c) py::object peak_date = df["datetime"].attr("iloc")[peak_index];
        DURAVUZE_STMT(c) ax1.attr("scatter")(peak_date, peak_value, "color"_a = "orange", "zorder"_a = 5,
                                 "label"_a = "Peak (Before MDD)");
        DURAVUZE_STMT(c) ax1.attr("scatter")(trough_date, trough_value, "color"_a = "green", "zorder"_a = 5,
                                 "label"_a = "Trough (MDD)");
        DURAVUZE_STMT(c) ax1.attr("axvline")(peak_date, "color"_a = "orange", "linestyle"_a = "--", "linewidth"_a = 1,
                                 "label"_a = "Peak Date");
        DURAVUZE_STMT(c) ax1.attr("axvline")(trough_date, "color"_a = "green", "linestyle"_a = "--", "linewidth"_a = 1,
                                 "label"_a = "Trough Date");
        // The left legend is drawn again so the new scatter and axvline labels join the first
        // line's label.
        DURAVUZE_STMT(c) ax1.attr("legend")("loc"_a = "upper left");
    }
    DURAVUZE_STMT(c) c.global("plt").attr("tight_layout")();
    DURAVUZE_STMT(c) c.global("plt").attr("show")();
    DURAVUZE_STMT(c) return py::none();
}

// ---------------------------------------------------------------------------
// plot_heatmap

DURAVUZE_DEF_LINE(plot_heatmap)
static py::object plot_heatmap(Call& c, py::handle report_df) {
    // Rows are param1, columns param2 and cells SR; pandas' pivot raises if a (param1, param2)
    // pair repeats.
    DURAVUZE_STMT(c) py::object pivot_table = report_df.attr("pivot")("index"_a = "param1", "columns"_a = "param2", "values"_a = "SR");
    DURAVUZE_STMT(c) auto shape = unpack(pivot_table.attr("shape"), 2);
    py::object rows = shape[0], cols = shape[1];
    py::handle max_ = c.builtin("max"), min_ = c.builtin("min");
    // Width is 1.2 per column with a floor of 10, height 0.7 per row with a floor of 5: 15 columns
    // and 4 rows give (18.0, 5).
    DURAVUZE_STMT(c) py::object fig_size = py::make_tuple(max_(10, mul(cols, py::float_(1.2))), max_(5, mul(rows, py::float_(0.7))));
    DURAVUZE_STMT(c) auto fig_axes = unpack(c.global("plt").attr("subplots")("figsize"_a = fig_size), 2);
    py::object fig = fig_axes[0], ax1 = fig_axes[1];
    // Annotation size is 250 over the larger dimension, clamped to 8..20; with 4 rows and 15
    // columns it is 250/15, about 16.7.
    DURAVUZE_STMT(c) py::object font_size = max_(8, min_(20, truediv(py::int_(250), max_(rows, cols))));
    // A list of white followed by 256 YlGn samples becomes the palette, so the lowest colour is
    // white and the rest run through YlGn.
    DURAVUZE_STMT(c) py::object cmap = c.global("sns").attr("color_palette")(add(
        str_list({"white"}),
        c.global("sns").attr("color_palette")("YlGn", "as_cmap"_a = true)(c.global("np").attr("linspace")(0, 1, 256))
            .attr("tolist")()));
    // Colours run from an SR of 1 up to the table's largest SR; any cell below 1 is clipped to the
    // bottom colour, white.
    DURAVUZE_STMT(c) c.global("sns").attr("heatmap")(pivot_table, "annot"_a = true, "cmap"_a = cmap, "vmin"_a = 1,
                                         "vmax"_a = pivot_table.attr("max")().attr("max")(), "ax"_a = ax1,
                                         "annot_kws"_a = py::dict("size"_a = font_size));
    // The twin axis copies the left limits, ticks and tick labels, so the param1 labels appear on
    // both sides.
    DURAVUZE_STMT(c) py::object ax2 = ax1.attr("twinx")();
    DURAVUZE_STMT(c) ax2.attr("set_ylim")(ax1.attr("get_ylim")());
    DURAVUZE_STMT(c) ax2.attr("set_yticks")(ax1.attr("get_yticks")());
    DURAVUZE_STMT(c) ax2.attr("set_yticklabels")(ax1.attr("get_yticklabels")());
    DURAVUZE_STMT(c) ax1.attr("set_ylabel")("param1 (Left Axis)");
    DURAVUZE_STMT(c) ax2.attr("set_ylabel")("param1 (Right Axis)");
    // The title is 5 points larger than the annotations.
    DURAVUZE_STMT(c) c.global("plt").attr("title")("Sharpe Ratio Heatmap", "fontsize"_a = add(font_size, py::int_(5)));
    DURAVUZE_STMT(c) c.global("plt").attr("show")();
    DURAVUZE_STMT(c) return py::none();
}

// ---------------------------------------------------------------------------
// plot_data_spread

DURAVUZE_DEF_LINE(plot_data_spread)
static py::object plot_data_spread(Call& c, py::handle df) {
    // Same layout as plot_single_diagram: raw data on the left axis, close price on the right,
    // shared date ticks.
    DURAVUZE_STMT(c) std::vector<py::object> fig_ax = unpack(c.global("plt").attr("subplots")("figsize"_a = py::make_tuple(20, 9)), 2);
    py::object fig = fig_ax[0], ax1 = fig_ax[1];
    // Raw data is drawn as dots of size 3 rather than a line.
    DURAVUZE_STMT(c) ax1.attr("scatter")(df["datetime"], df["data"], "label"_a = "Data Spread", "color"_a = "red", "marker"_a = "o",
                             "s"_a = 3);
    DURAVUZE_STMT(c) colour_y_axis(c, ax1, "Raw Data", "red");
    DURAVUZE_STMT(c) py::object ax2 = legend_grid_twinx(c, ax1);
    DURAVUZE_STMT(c) ax2.attr("plot")(df["datetime"], df["close"], "label"_a = "Close Price", "color"_a = "blue");
    DURAVUZE_STMT(c) colour_y_axis(c, ax2, "Close Price", "blue");
    DURAVUZE_STMT(c) ax2.attr("legend")("loc"_a = "lower right");
    DURAVUZE_STMT(c) c.global("plt").attr("title")("Data Spread and Close Price over Time");
    DURAVUZE_STMT(c) ax1.attr("set_xlabel")("Date");
    DURAVUZE_STMT(c) date_ticks(c, fig, ax1);
    DURAVUZE_STMT(c) c.global("plt").attr("tight_layout")();
    DURAVUZE_STMT(c) c.global("plt").attr("show")();
    DURAVUZE_STMT(c) return py::none();
}

// ---------------------------------------------------------------------------
// plot_correlation

DURAVUZE_DEF_LINE(plot_correlation)
static py::object plot_correlation(Call& c, py::handle file_paths, py::handle start_time, py::handle end_time) {
    // One two-column frame (datetime and the strategy's name) per strategy processed without error
    // is collected into each list.
    DURAVUZE_STMT(c) py::list returns_list;
    DURAVUZE_STMT(c) py::list pnl_list;
    // file_paths maps a strategy name to a (file path, leverage) pair.
    DURAVUZE_STMT(c) for (py::handle item : each(c, file_paths.attr("items")())) {
        DURAVUZE_STMT(c) std::vector<py::object> key_value = unpack(item, 2);
        py::object strategy_name = key_value[0];
        // The unpack sits outside the try, so a value that is not a pair raises out of the whole
        // function instead of being reported and skipped.
        DURAVUZE_STMT(c) std::vector<py::object> path_leverage = unpack(key_value[1], 2);
        py::object file_path = path_leverage[0], leverage = path_leverage[1];
        // Failures while processing one file are caught per file, so the other strategies are
        // still plotted.
        try {
            DURAVUZE_STMT(c) py::object strategy_data = c.global("process_file")(file_path, leverage, start_time, end_time);
            // The first ValueError covers a missing new_cumu or datetime; a file lacking only
            // new_pnl gets the second message.
            DURAVUZE_STMT(c) if (!contains(strategy_data.attr("columns"), py::str("new_cumu")) ||
                     !contains(strategy_data.attr("columns"), py::str("datetime"))) {
                raise(c.builtin("ValueError"),
                      add(py::str("'new_cumu' or 'datetime' column not found in "), format_of(file_path)));
            }
            DURAVUZE_STMT(c) if (!contains(strategy_data.attr("columns"), py::str("new_pnl"))) {
                raise(c.builtin("ValueError"), add(py::str("'new_pnl' column not found in "), format_of(file_path)));
            }
            // Periodic returns are cumu[k] / cumu[k-1] - 1 from row 1 on, paired with
            // datetime[1:]; cumulative values 2.0 then 3.0 give 0.5.
            DURAVUZE_STMT(c) py::object cumulative_returns = strategy_data["new_cumu"].attr("values");
            DURAVUZE_STMT(c) py::object time = strategy_data["datetime"].attr("values")[slice(py::int_(1))];
            DURAVUZE_STMT(c) py::object periodic_returns =
                sub(truediv(cumulative_returns[slice(py::int_(1))], cumulative_returns[slice(py::none(), py::int_(-1))]),
                    py::int_(1));
            py::dict returns_columns;
            DURAVUZE_STMT(c) returns_columns["datetime"] = time;
            returns_columns[strategy_name] = periodic_returns;
            // Built from a dict, so the frame has its datetime column first and then the
            // strategy's name as the second column.
            py::object strategy_returns = c.global("pd").attr("DataFrame")(returns_columns);
            DURAVUZE_STMT(c) returns_list.append(strategy_returns);
            // PnL frames keep every row, the first included, unlike the return frames.
            DURAVUZE_STMT(c) py::object pnl = strategy_data["new_pnl"].attr("values");
            DURAVUZE_STMT(c) py::object time_pnl = strategy_data["datetime"].attr("values");
            py::dict pnl_columns;
            DURAVUZE_STMT(c) pnl_columns["datetime"] = time_pnl;
            pnl_columns[strategy_name] = pnl;
            py::object strategy_pnl = c.global("pd").attr("DataFrame")(pnl_columns);
            DURAVUZE_STMT(c) pnl_list.append(strategy_pnl);
        } catch (py::error_already_set& err) {
            // Only Exception subclasses are reported and skipped; anything else derived from
            // BaseException, such as KeyboardInterrupt, propagates.
            if (!err.matches(PyExc_Exception)) throw;
            py::object e = err.value();
            // The message uses str() of both the path and the error.
            DURAVUZE_STMT(c) c.print(concat({py::str("Error processing file "), str_of(file_path), py::str(": "), str_of(e)}));
        }
    }
    // The returns heatmap is drawn first, then the PnL one; with no file processed, data_list[0]
    // in the helper raises IndexError.
    DURAVUZE_STMT(c) c.global("plot_correlation_helper")(returns_list, "Cumulative Returns Correlation Matrix Heatmap");
    DURAVUZE_STMT(c) c.global("plot_correlation_helper")(pnl_list, "PnL Correlation Matrix Heatmap");
    DURAVUZE_STMT(c) return py::none();
}

// ---------------------------------------------------------------------------
// plot_correlation_helper

DURAVUZE_DEF_LINE(plot_correlation_helper)
static py::object plot_correlation_helper(Call& c, py::handle data_list, py::handle title) {
    // An inner merge on datetime keeps only the timestamps that every strategy's frame has.
    DURAVUZE_STMT(c) py::object merged_data = data_list[py::int_(0)];
    DURAVUZE_STMT(c) for (py::handle other : each(c, data_list[slice(py::int_(1))])) {
        DURAVUZE_STMT(c) merged_data = c.global("pd").attr("merge")(merged_data, other, "on"_a = "datetime", "how"_a = "inner");
    }
    // Drops the column in place (the caller's frame itself when there is
    // only one).  `del` does it without the `inplace` keyword that pandas is
    // retiring; anything that is not a pandas frame holding the column takes
    // `drop(..., inplace=True)` and fails the way it does.  The test looks at
    // the type itself, not through the global `pd`: the documented steps
    // make no use of `pd` here.
    DURAVUZE_STMT(c) int is_frame = PyObject_TypeCheck(merged_data.ptr(), (PyTypeObject*)loaded_dataframe_type);
    // PyObject_TypeCheck also accepts subclasses of the DataFrame type captured at load.
    DURAVUZE_STMT(c) if (is_frame && contains(merged_data.attr("columns"), py::str("datetime"))) {
        // DelItem returns a negative value with the Python error set, which error_already_set
        // carries up to the caller.
        DURAVUZE_STMT(c) if (PyObject_DelItem(merged_data.ptr(), py::str("datetime").ptr()) < 0) throw py::error_already_set();
    } else {
        DURAVUZE_STMT(c) merged_data.attr("drop")("columns"_a = str_list({"datetime"}), "inplace"_a = true);
    }
    // Pairwise correlation of the remaining strategy columns.
    DURAVUZE_STMT(c) py::object correlation_matrix = merged_data.attr("corr")();
    DURAVUZE_STMT(c) Py_ssize_t size = (Py_ssize_t)py::len(correlation_matrix);
    // The figure side is 1.2 per strategy with a floor of 10: 12 strategies give 14.4, 3 give
    // 10.0.
    DURAVUZE_STMT(c) double side = size * 1.2 > 10.0 ? size * 1.2 : 10.0;
    DURAVUZE_STMT(c) c.global("plt").attr("figure")("figsize"_a = py::make_tuple(side, side));
    DURAVUZE_STMT(c) Py_ssize_t count = (Py_ssize_t)py::len(correlation_matrix);
    // An empty matrix raises ZeroDivisionError here rather than dividing a double by zero.
    DURAVUZE_STMT(c) if (count == 0) raise(PyExc_ZeroDivisionError, py::str("float division"));
    // Annotation size is side / count * 15: 3 strategies give 10 / 3 * 15 = 50.
    double annot_size = side / (double)count * 15;
    DURAVUZE_STMT(c) py::dict annot_kws;
    annot_kws["size"] = annot_size;
    DURAVUZE_STMT(c) c.global("sns").attr("heatmap")(correlation_matrix, "annot"_a = true, "fmt"_a = ".2f", "cmap"_a = "coolwarm",
                                         "cbar"_a = true, "square"_a = true, "annot_kws"_a = annot_kws);
    DURAVUZE_STMT(c) c.global("plt").attr("title")(title, "fontsize"_a = 20);
    DURAVUZE_STMT(c) c.global("plt").attr("show")();
    DURAVUZE_STMT(c) return py::none();
}

// ---------------------------------------------------------------------------
// process_file

DURAVUZE_DEF_LINE(process_file)
static py::object process_file(Call& c, py::handle file_path, py::handle leverage, py::handle start_time,
                               py::handle end_time) {
    // Reads the whole file; rows are then kept when start_time lies in [start, end), in
    // milliseconds.
    DURAVUZE_STMT(c) py::object df = c.global("pd").attr("read_csv")(file_path);
    // timestamp() gives seconds, which are multiplied by 1000 and truncated by int() to whole
    // milliseconds.
    DURAVUZE_STMT(c) py::object start_time_ms = py::int_(mul(start_time.attr("timestamp")(), py::int_(1000)));
    DURAVUZE_STMT(c) py::object end_time_ms = py::int_(mul(end_time.attr("timestamp")(), py::int_(1000)));
    DURAVUZE_STMT(c) df = df[compare(df["start_time"], start_time_ms, Py_GE)];
    DURAVUZE_STMT(c) df = df[compare(df["start_time"], end_time_ms, Py_LT)];
    // Resetting to a 0-based index makes the label slices below (loc[1:]) line up with the
    // positional iloc slices.
    DURAVUZE_STMT(c) df = df.attr("reset_index")("drop"_a = true);
    // new_pos is the position scaled by the leverage given for this file.
    DURAVUZE_STMT(c) df.attr("loc")[py::make_tuple(slice(), "new_pos")] = mul(df["pos"], leverage);
    DURAVUZE_STMT(c) df.attr("loc")[py::make_tuple(slice(), "new_trades")] = py::float_(0.0);
    // new_trades is 0 on row 0 and |new_pos[k] - new_pos[k-1]| after it: pos 0, 1, -1 at leverage
    // 2 give trades 0, 2, 4.
    DURAVUZE_STMT(c) df.attr("loc")[py::make_tuple(slice(py::int_(1)), "new_trades")] =
        absolute(sub(df["new_pos"].attr("iloc")[slice(py::int_(1))].attr("values"),
                     df["new_pos"].attr("iloc")[slice(py::none(), py::int_(-1))].attr("values")));
    DURAVUZE_STMT(c) df.attr("loc")[py::make_tuple(slice(), "new_pnl")] = py::float_(0.0);
    // new_pnl[k] = price_chg[k] * new_pos[k-1] - new_trades[k] * 0.06 / 100; continuing the
    // example with price_chg 0, 0.01, 0.02 gives 0, -0.0012, 0.0376.
    DURAVUZE_STMT(c) df.attr("loc")[py::make_tuple(slice(py::int_(1)), "new_pnl")] =
        sub(mul(df["price_chg"].attr("iloc")[slice(py::int_(1))].attr("values"),
                df["new_pos"].attr("iloc")[slice(py::none(), py::int_(-1))].attr("values")),
            truediv(mul(df["new_trades"].attr("iloc")[slice(py::int_(1))].attr("values"), py::float_(0.06)),
                    py::int_(100)));
    // new_cumu is the running sum of new_pnl, so it starts at 0 on the first row.
    DURAVUZE_STMT(c) df.attr("loc")[py::make_tuple(slice(), "new_cumu")] = df["new_pnl"].attr("cumsum")();
    // Only these four columns go back to the callers.
    DURAVUZE_STMT(c) return df[str_list({"datetime", "new_pnl", "new_cumu", "close"})];
}

// ---------------------------------------------------------------------------
// calculate_drawdown_and_recovery

DURAVUZE_DEF_LINE(calculate_drawdown_and_recovery)
static py::object calculate_drawdown_and_recovery(Call& c, py::handle cumu_series) {
    // The drawdown is the series minus its running maximum, so it is never positive, and mdd is
    // its minimum.
    DURAVUZE_STMT(c) py::object cumu_max = cumu_series.attr("cummax")();
    DURAVUZE_STMT(c) py::object drawdown = sub(cumu_series, cumu_max);
    DURAVUZE_STMT(c) py::object mdd = drawdown.attr("min")();
    py::object recovery_period_days = py::none();
    // Only a real drawdown (mdd below 0) gets a recovery period; a series that never falls returns
    // (mdd, None).
    DURAVUZE_STMT(c) if (truth(compare(mdd, py::int_(0), Py_LT))) {
        // The label of the deepest drawdown point, the first one on ties.
        DURAVUZE_STMT(c) py::object mdd_start_idx = drawdown.attr("idxmin")();
        // Recovery labels are those after the trough where the series is back at or above the peak
        // it held at the trough.
        DURAVUZE_STMT(c) py::object recovery_idxs =
            cumu_series[bit_and(compare(cumu_series.attr("index"), mdd_start_idx, Py_GT),
                                compare(cumu_series, cumu_max[mdd_start_idx], Py_GE))]
                .attr("index");
        DURAVUZE_STMT(c) if (py::len(recovery_idxs) > 0) {
            // The first recovery label minus the trough label; a difference of 48 gives 2.0 on a
            // plain index.
            DURAVUZE_STMT(c) py::object recovery_period = sub(recovery_idxs[py::int_(0)], mdd_start_idx);
            // PyObject_IsInstance returns -1 with the error set, which is raised straight away.
            DURAVUZE_STMT(c) int is_dt = PyObject_IsInstance(cumu_series.attr("index").ptr(),
                                                 c.global("pd").attr("DatetimeIndex").ptr());
            if (is_dt < 0) throw py::error_already_set();
            // A DatetimeIndex gives a timedelta, converted to days through total_seconds() /
            // 86400; any other index has its difference divided by 24.
            DURAVUZE_STMT(c) if (is_dt) {
                DURAVUZE_STMT(c) recovery_period_days = truediv(recovery_period.attr("total_seconds")(), py::int_(86400));
            } else {
                DURAVUZE_STMT(c) recovery_period_days = truediv(recovery_period, py::int_(24));
            }
        } else {
            DURAVUZE_STMT(c) recovery_period_days = py::none();
        }
    } else {
        DURAVUZE_STMT(c) recovery_period_days = py::none();
    }
    DURAVUZE_STMT(c) return py::make_tuple(mdd, recovery_period_days);
}

// ---------------------------------------------------------------------------
// plot_combined_equity

DURAVUZE_DEF_LINE(plot_combined_equity)
static py::object plot_combined_equity(Call& c, py::handle file_paths, py::handle start_time, py::handle end_time) {
    // Per-strategy frames of cumulative return, PnL and close price, each renamed to the
    // strategy's name.
    DURAVUZE_STMT(c) py::list cumu_list;
    DURAVUZE_STMT(c) py::list pnl_list;
    DURAVUZE_STMT(c) py::list close_list;
    // Name of the strategy whose close price heads close_list: the first one
    // that was processed, which need not be the first key of file_paths.
    py::object close_name = py::none();
    DURAVUZE_STMT(c) for (py::handle entry : each(c, file_paths.attr("items")())) {
        DURAVUZE_STMT(c) auto key_value = unpack(entry, 2);
        py::object strategy_name = key_value[0];
        DURAVUZE_STMT(c) auto path_leverage = unpack(key_value[1], 2, true);
        py::object file_path = path_leverage[0], leverage = path_leverage[1];
        try {
            DURAVUZE_STMT(c) py::object df = c.global("process_file")(file_path, leverage, start_time, end_time);
            DURAVUZE_STMT(c) cumu_list.append(df[str_list({"datetime", "new_cumu"})].attr("rename")(
                "columns"_a = py::dict(py::arg("new_cumu") = strategy_name)));
            DURAVUZE_STMT(c) pnl_list.append(df[str_list({"datetime", "new_pnl"})].attr("rename")(
                "columns"_a = py::dict(py::arg("new_pnl") = strategy_name)));
            DURAVUZE_STMT(c) py::object close_frame =
                df[str_list({"datetime", "close"})].attr("rename")("columns"_a = py::dict(py::arg("close") = strategy_name));
            // close_name is taken when the first close frame is about to be appended, so files
            // that failed earlier do not count.
            DURAVUZE_STMT(c) if (py::len(close_list) == 0) close_name = strategy_name;
            DURAVUZE_STMT(c) close_list.append(close_frame);
        } catch (py::error_already_set& err) {
            if (!err.matches(PyExc_Exception)) throw;
            py::object e = err.value();
            DURAVUZE_STMT(c) c.print(concat({py::str("Error processing file "), str_of(file_path), py::str(": "), str_of(e)}));
        }
    }
    // The PnL frames are placed side by side, rows repeating a datetime are dropped, and the
    // datetime columns are removed before summing.
    DURAVUZE_STMT(c) py::object pnl_merge = c.global("pd").attr("concat")(pnl_list, "axis"_a = 1)
                                    .attr("drop_duplicates")("subset"_a = str_list({"datetime"}));
    // total_pnl is, row by row, the sum of every strategy's PnL.
    DURAVUZE_STMT(c) py::object total_pnl = pnl_merge.attr("drop")("columns"_a = str_list({"datetime"})).attr("sum")("axis"_a = 1);
    py::object sharp_ratio;
    // Sharpe is mean / std times sqrt(8760), the same 365 * 24 that annualises ar below; a
    // standard deviation of 0 gives 0.
    DURAVUZE_STMT(c) if (truth(compare(total_pnl.attr("std")(), py::int_(0), Py_NE))) {
        DURAVUZE_STMT(c) sharp_ratio = mul(truediv(total_pnl.attr("mean")(), total_pnl.attr("std")()),
                               c.global("np").attr("sqrt")(8760));
    } else {
        DURAVUZE_STMT(c) sharp_ratio = py::int_(0);
    }
    // ar is the mean PnL per row times 365 times 24: a mean of 0.0001 gives 0.876.
    DURAVUZE_STMT(c) py::object ar = mul(mul(total_pnl.attr("mean")(), py::int_(365)), py::int_(24));
    DURAVUZE_STMT(c) py::object total_cumu = total_pnl.attr("cumsum")();
    // The drawdown helper is looked up through the module global and must give exactly two values.
    DURAVUZE_STMT(c) auto mdd_recovery = unpack(c.global("calculate_drawdown_and_recovery")(total_cumu), 2);
    py::object mdd = mdd_recovery[0], recovery_period = mdd_recovery[1];
    py::object cr;
    // cr is ar over |mdd|: ar 0.876 with mdd -0.2 gives 4.38; an mdd of 0 gives infinity.
    DURAVUZE_STMT(c) if (truth(compare(mdd, py::int_(0), Py_NE))) {
        DURAVUZE_STMT(c) cr = truediv(ar, absolute(mdd));
    } else {
        DURAVUZE_STMT(c) cr = py::float_(HUGE_VAL);
    }
    DURAVUZE_STMT(c) py::dict summary;
    summary["SR"] = sharp_ratio;
    summary["CR"] = cr;
    summary["MDD"] = mdd;
    summary["Recovery Period (days)"] = recovery_period;
    summary["AR"] = ar;
    // The summary dict is printed in the order SR, CR, MDD, Recovery Period (days), AR.
    DURAVUZE_STMT(c) c.print(summary);
    // With no strategy processed this index raises IndexError, after the summary has already been
    // printed.
    DURAVUZE_STMT(c) py::object merged_cumu = cumu_list[0];
    // Inner merges on datetime, so the figures cover only the timestamps every strategy has.
    DURAVUZE_STMT(c) for (py::handle other : each(c, cumu_list[slice(py::int_(1))])) {
        DURAVUZE_STMT(c) merged_cumu = c.global("pd").attr("merge")(merged_cumu, other, "on"_a = str_list({"datetime"}),
                                                       "how"_a = "inner");
    }
    DURAVUZE_STMT(c) py::object merged_returns_without_datetime = merged_cumu.attr("drop")("columns"_a = str_list({"datetime"}));
    // The total cumulative return is the row sum of the strategies' cumulative returns.
    DURAVUZE_STMT(c) py::object total_cumulative_returns = merged_returns_without_datetime.attr("sum")("axis"_a = 1);

    // Total cumulative return against the close price.
    DURAVUZE_STMT(c) auto fig_axes = unpack(c.global("plt").attr("subplots")("figsize"_a = py::make_tuple(20, 8)), 2);
    py::object fig = fig_axes[0], ax1 = fig_axes[1];
    DURAVUZE_STMT(c) py::object line1 = unpack(ax1.attr("plot")(merged_cumu["datetime"], total_cumulative_returns,
                                                          "label"_a = "Total Cumulative Returns", "color"_a = "red",
                                                          "linewidth"_a = 2),
                                          1)[0];
    DURAVUZE_STMT(c) ax1.attr("set_xlabel")("Time");
    DURAVUZE_STMT(c) ax1.attr("set_ylabel")("Cumulative Return");
    DURAVUZE_STMT(c) ax1.attr("set_title")("Total Cumulative Returns and Close Price");
    DURAVUZE_STMT(c) py::object ax2 = legend_grid_twinx(c, ax1);
    DURAVUZE_STMT(c) py::object merged_close = close_list[0];
    // The close line comes from the first processed strategy's unmerged frame, so its dates are
    // that file's, not only the merged ones.
    DURAVUZE_STMT(c) py::object line2 = unpack(ax2.attr("plot")(merged_close["datetime"], merged_close[close_name],
                                                          "label"_a = "Close", "color"_a = "blue", "linewidth"_a = 2),
                                          1)[0];
    DURAVUZE_STMT(c) ax2.attr("set_ylabel")("Close Price");
    DURAVUZE_STMT(c) ax2.attr("legend")("loc"_a = "upper right");
    DURAVUZE_STMT(c) date_ticks(c, fig, ax1);

    // Each strategy's cumulative return against the close price.
    DURAVUZE_STMT(c) auto fig1_axes = unpack(c.global("plt").attr("subplots")("figsize"_a = py::make_tuple(20, 8)), 2);
    py::object fig1 = fig1_axes[0], axa = fig1_axes[1];
    // AskAgain::at_end makes this loop ask the columns' iterator once more after it first runs out
    // (see Iteration).
    DURAVUZE_STMT(c) for (py::handle col : each(c, merged_cumu.attr("columns"), AskAgain::at_end)) {
        // Every column but datetime is drawn as a dashed line labelled with the strategy's name.
        DURAVUZE_STMT(c) if (truth(compare(col, py::str("datetime"), Py_NE))) {
            DURAVUZE_STMT(c) axa.attr("plot")(merged_cumu["datetime"], merged_cumu[col], "label"_a = col, "linestyle"_a = "--");
        }
    }
    DURAVUZE_STMT(c) axa.attr("set_xlabel")("Time");
    DURAVUZE_STMT(c) axa.attr("set_ylabel")("Cumulative Return");
    DURAVUZE_STMT(c) axa.attr("set_title")("Cumulative Returns of Each Strategy and BTC Close");
    DURAVUZE_STMT(c) py::object axb = legend_grid_twinx(c, axa);
    // The first close frame is read again for the second figure's right-hand axis.
    DURAVUZE_STMT(c) merged_close = close_list[0];
    DURAVUZE_STMT(c) axb.attr("plot")(merged_close["datetime"], merged_close[close_name], "label"_a = "Close", "color"_a = "blue",
                          "linewidth"_a = 2);
    DURAVUZE_STMT(c) date_ticks(c, fig1, axa);
    DURAVUZE_STMT(c) axb.attr("set_ylabel")("Close Price");
    DURAVUZE_STMT(c) axb.attr("legend")("loc"_a = "upper right");
    DURAVUZE_STMT(c) c.global("plt").attr("tight_layout")();
    DURAVUZE_STMT(c) c.global("plt").attr("show")();
    DURAVUZE_STMT(c) return py::none();
}

// ---------------------------------------------------------------------------
// plot_bell_curve

DURAVUZE_DEF_LINE(plot_bell_curve)
static py::object plot_bell_curve(Call& c, py::handle df) {
    // NaNs are dropped first, so the fit and the x range cover only present values.
    DURAVUZE_STMT(c) py::object data = df["data"].attr("dropna")();
    // scipy's norm.fit must give exactly two values, the mean and the standard deviation.
    DURAVUZE_STMT(c) std::vector<py::object> fit = unpack(c.global("stats").attr("norm").attr("fit")(data), 2);
    py::object mu = fit[0], std = fit[1];
    DURAVUZE_STMT(c) py::object xmin = c.builtin("min")(data);
    DURAVUZE_STMT(c) py::object xmax = c.builtin("max")(data);
    // 100 evenly spaced points from the smallest to the largest value.
    DURAVUZE_STMT(c) py::object x = c.global("np").attr("linspace")(xmin, xmax, 100);
    DURAVUZE_STMT(c) py::object p = c.global("stats").attr("norm").attr("pdf")(x, mu, std);
    // Mean and standard deviation go into the legend text with two decimals.
    DURAVUZE_STMT(c) py::object text = concat({py::str("Fit Normal Distribution\nMean: "), format_of(mu, ".2f"),
                                   py::str(", Std Dev: "), format_of(std, ".2f")});
    DURAVUZE_STMT(c) c.global("plt").attr("plot")(x, p, "k", "linewidth"_a = 2, "label"_a = text);
    DURAVUZE_STMT(c) c.global("plt").attr("legend")();
    DURAVUZE_STMT(c) c.global("plt").attr("title")("Bell Curve (Normal Distribution)");
    DURAVUZE_STMT(c) c.global("plt").attr("xlabel")("Value");
    DURAVUZE_STMT(c) c.global("plt").attr("ylabel")("Density");
    DURAVUZE_STMT(c) c.global("plt").attr("show")();
    DURAVUZE_STMT(c) return py::none();
}

// ---------------------------------------------------------------------------
// plot_custom_correlation

// Body of the nested function that plot_custom_correlation hands to read_csv
// as `usecols`: every column but the index column of a frame saved with it.
static py::object plot_custom_correlation_usecols(Call& c, py::handle col) {
    // Returns the result of Python's != as the lambda would, not a C++ bool.
    DURAVUZE_STMT(c) return compare(col, py::str("Unnamed: 0"), Py_NE);
}

// The texts of one analysis, written as the f-strings they stand for; row 0
// is the analysis without lag, row 1 that of a lag.  Fields: {Method} the
// method capitalised, {method} the method, {column} the analysed column (the
// target without lag), {lag}, {prefix} the output file prefix, {file} the
// output file.
struct CorrelationTexts {
    const char* missing;  // printed when the column is not in the matrix
    const char* title;    // of the heatmap
    const char* file;     // the output file name
    const char* saved;    // printed once the file is written
};
// Row 0 holds the texts of the analysis without lag and row 1 those of each lag;
// plot_custom_correlation binds them as without_lag and with_lag.
static constexpr CorrelationTexts correlation_texts[2] = {
    {.missing = "{Method}: Target missing in correlation matrix.",
     .title = "{Method} Correlation: Numeric Columns vs {column} (No Lag)",
     .file = "{prefix}_{method}_no_lag.csv",
     .saved = "{Method} correlation with {column} (no lag) saved to {file}"},
    {.missing = "{Method}: {column} missing in correlation matrix.",
     .title = "{Method} Correlation: Numeric Columns vs {column}",
     .file = "{prefix}_{method}_lag_{lag}.csv",
     .saved = "{Method} correlation with {column} saved to {file}"},
};

// The most pieces (texts and fields) a text has.
static constexpr size_t max_text_pieces = 8;

// What the fields stand for; `lag` is null without lag and `file` until the
// output file is named.
struct CorrelationFields {
    // Handles that own nothing, so the objects they point at must outlive each fill() call; lag
    // stays null for row 0, file until the output file is named.
    py::handle method, column, lag, prefix, file;

    // Any name not matched above is taken as file; well_formed_texts lets only the six known names
    // reach here.
    py::object operator()(std::string_view name) const {
        if (name == "Method") return method.attr("capitalize")();
        if (name == "method") return format_of(method);
        if (name == "column") return format_of(column);
        if (name == "lag") return format_of(lag);
        if (name == "prefix") return format_of(prefix);
        return format_of(file);  // "file"
    }
};

// Every text has its braces paired, at most max_text_pieces pieces and only
// fields that are there when it is made: no {lag} without lag, {file} only
// once the file is named.
static consteval bool well_formed_text(const char* text, bool lag, bool file) {
    // Each loop turn takes one piece, either a literal run or a {name} field, and counts it.
    size_t pieces = 0;
    for (std::string_view rest = text; !rest.empty(); ++pieces) {
        size_t open = rest.find('{'), close = rest.find('}');
        // A literal runs up to the next '{' or the end; a '}' met before any '{' rejects the text.
        if (open != 0) {
            if (close < open) return false;
            rest.remove_prefix(open == std::string_view::npos ? rest.size() : open);
            continue;
        }
        // A '{' with no closing '}' after it rejects the text.
        if (close == std::string_view::npos) return false;
        std::string_view name = rest.substr(1, close - 1);
        // A name is accepted only where fill() can give it: lag only in the lag row, file only in
        // the saved text.
        if (!(name == "Method" || name == "method" || name == "column" || name == "prefix" ||
              (name == "lag" && lag) || (name == "file" && file)))
            return false;
        rest.remove_prefix(close + 1);
    }
    // The count bounds fill()'s fixed array; the longest text, {Method} correlation with {column}
    // saved to {file}, has 5 pieces.
    return pieces <= max_text_pieces;
}
// missing, title and file are checked without {file}, saved with it, and row 1 alone may use
// {lag}.
static consteval bool well_formed_texts(const CorrelationTexts (&rows)[2]) {
    for (int row = 0; row < 2; ++row) {
        const bool lag = row == 1;
        const CorrelationTexts& t = rows[row];
        if (!well_formed_text(t.missing, lag, false) || !well_formed_text(t.title, lag, false) ||
            !well_formed_text(t.file, lag, false) || !well_formed_text(t.saved, lag, true))
            return false;
    }
    return true;
}
// A malformed text in the table stops compilation instead of failing at run time.
static_assert(well_formed_texts(correlation_texts));

// A text of the table, as its f-string makes it: every piece in turn, left to
// right, then the pieces joined as concat() joins them.
static py::object fill(const char* text, const CorrelationFields& fields) {
    // The array holds max_text_pieces objects, which the compile-time check guarantees is enough
    // for every text of the table.
    std::array<py::object, max_text_pieces> pieces;
    size_t count = 0;
    for (std::string_view rest = text; !rest.empty(); ++count) {
        // The name between the braces is handed to the fields, which format its value.
        if (rest.front() == '{') {
            size_t close = rest.find('}');
            pieces[count] = fields(rest.substr(1, close - 1));
            rest.remove_prefix(close + 1);
        } else {
            // The literal runs to the next '{', or to the end when there is none.
            std::string_view literal = rest.substr(0, rest.find('{'));
            pieces[count] = py::str(literal.data(), literal.size());
            rest.remove_prefix(literal.size());
        }
    }
    // The pieces are joined left to right by repeated str addition, starting from an empty string.
    py::object joined = py::str("");
    for (size_t k = 0; k < count; ++k) joined = add(joined, pieces[k]);
    return joined;
}

DURAVUZE_DEF_LINE(plot_custom_correlation)
static py::object plot_custom_correlation(Call& c, py::handle file_path, py::handle output_file_prefix,
                                          py::handle target_series_func, py::handle max_lag) {
    // An output prefix of out/run gives the directory out; a prefix with no directory part gives
    // an empty string, and nothing is created.
    DURAVUZE_STMT(c) py::object output_dir = c.global("os").attr("path").attr("dirname")(output_file_prefix);
    DURAVUZE_STMT(c) if (truth(output_dir) && !truth(c.global("os").attr("path").attr("exists")(output_dir))) {
        DURAVUZE_STMT(c) c.global("os").attr("makedirs")(output_dir);
        DURAVUZE_STMT(c) c.print(concat({py::str("Created directory: "), format_of(output_dir)}));
    }
    py::object df;
    // A read failure is printed and the function returns None before anything else runs.
    try {
        // usecols=lambda col: col != "Unnamed: 0", defined by the statement that passes it
        static constexpr FunctionDef lambda_def = {.name = "<lambda>",
                                                   .params = {"col"},
                                                   .body = body<plot_custom_correlation_usecols>(),
                                                   .qualname = "plot_custom_correlation.<locals>.<lambda>"};
        // The lambda's definition is checked at compile time like the module's function table.
        static_assert(well_formed(lambda_def));
        // The lambda is made with the current statement's line as its definition line, so its
        // frames point at this call.
        DURAVUZE_STMT(c) df = c.global("pd").attr("read_csv")(
            file_path, "usecols"_a = make_function(lambda_def, c.globals, /*def_line=*/c.line));
    } catch (py::error_already_set& err) {
        if (!err.matches(PyExc_Exception)) throw;
        py::object e = err.value();
        DURAVUZE_STMT(c) c.print(concat({py::str("Error reading "), format_of(file_path), py::str(": "), str_of(e)}));
        DURAVUZE_STMT(c) return py::none();
    }
    py::object target_series;
    try {
        // The target function gets a copy, so changes it makes to its argument do not reach df.
        DURAVUZE_STMT(c) target_series = target_series_func(df.attr("copy")());
    } catch (py::error_already_set& err) {
        if (!err.matches(PyExc_Exception)) throw;
        py::object e = err.value();
        DURAVUZE_STMT(c) c.print(concat({py::str("Error applying target_series_func: "), format_of(e)}));
        DURAVUZE_STMT(c) return py::none();
    }
    DURAVUZE_STMT(c) py::str target_name("target_custom");
    // The target is stored as the column target_custom, through loc, before being checked.
    DURAVUZE_STMT(c) df.attr("loc")[py::make_tuple(slice(), target_name)] = target_series;
    // A missing or non-numeric target is printed and the function returns None.
    DURAVUZE_STMT(c) if (!contains(df.attr("columns"), target_name) ||
             !truth(c.global("pd").attr("api").attr("types").attr("is_numeric_dtype")(df[target_name]))) {
        DURAVUZE_STMT(c) c.print(py::str("Target series is missing or not numeric."));
        DURAVUZE_STMT(c) return py::none();
    }
    DURAVUZE_STMT(c) py::list numeric_cols;
    DURAVUZE_STMT(c) for (py::handle col : each(c, df.attr("columns"))) {
        // Numeric columns are kept except start_time, end_time and the target itself.
        DURAVUZE_STMT(c) if (truth(c.global("pd").attr("api").attr("types").attr("is_numeric_dtype")(df[col])) &&
            truth(compare(col, py::str("start_time"), Py_NE)) && truth(compare(col, py::str("end_time"), Py_NE)) &&
            truth(compare(col, target_name, Py_NE))) {
            DURAVUZE_STMT(c) numeric_cols.append(col);
        }
    }
    DURAVUZE_STMT(c) if (!truth(numeric_cols)) {
        DURAVUZE_STMT(c) c.print(py::str("No numeric columns found to correlate with."));
        DURAVUZE_STMT(c) return py::none();
    }
    DURAVUZE_STMT(c) py::list methods = str_list({"pearson", "spearman", "kendall"});
    py::list target_only;
    target_only.append(target_name);
    // Rows with a NaN in any of the kept columns or the target are dropped before correlating.
    DURAVUZE_STMT(c) py::object correlation_data = df[add(numeric_cols, target_only)].attr("dropna")();

    // One method of one analysis: heatmap, CSV report and its line, with the
    // texts of its row.  `column` is the analysed column; `lag` is null for
    // the analysis without lag.
    auto analyse = [&](py::handle data, py::handle column, py::handle method, const CorrelationTexts& texts,
                       py::handle lag) {
        // file stays null here; it is filled in only once the output file's name is known.
        CorrelationFields fields{.method = method, .column = column, .lag = lag, .prefix = output_file_prefix};
        DURAVUZE_STMT(c) py::object corr_matrix = data.attr("corr")("method"_a = method);
        // When corr() leaves the analysed column out, the missing text is printed and this
        // method's heatmap and report are skipped.
        DURAVUZE_STMT(c) if (!contains(corr_matrix.attr("columns"), column)) {
            DURAVUZE_STMT(c) c.print(fill(texts.missing, fields));
            return;
        }
        py::list selection;
        selection.append(column);
        // The analysed column of the matrix, transposed into one row for a one-row heatmap.
        DURAVUZE_STMT(c) py::object target_corr = corr_matrix[selection].attr("T");
        DURAVUZE_STMT(c) py::object report_column =
            concat({py::str("correlation_with_"), format_of(column), py::str("_"), format_of(method)});
        py::dict renamed;
        renamed[column] = report_column;
        // The report column is renamed correlation_with_<column>_<method> and sorted from the
        // highest correlation down.
        DURAVUZE_STMT(c) py::object sorted_corr = corr_matrix[selection]
                                          .attr("rename")("columns"_a = renamed)
                                          .attr("sort_values")("by"_a = report_column, "ascending"_a = false);
        // Width is 0.8 per numeric column with a floor of 8: 15 columns give 12.0, 5 give 8.0.
        DURAVUZE_STMT(c) double width = (double)py::len(numeric_cols) * 0.8;
        if (!(width > 8.0)) width = 8.0;
        DURAVUZE_STMT(c) c.global("plt").attr("figure")("figsize"_a = py::make_tuple(width, 4));
        py::dict annot_kws;
        DURAVUZE_STMT(c) annot_kws["size"] = 8;
        DURAVUZE_STMT(c) c.global("sns").attr("heatmap")(target_corr, "annot"_a = true, "fmt"_a = ".2f", "cmap"_a = "coolwarm",
                                        "cbar"_a = true, "annot_kws"_a = annot_kws);
        DURAVUZE_STMT(c) py::object title = fill(texts.title, fields);
        DURAVUZE_STMT(c) c.global("plt").attr("title")(title, "fontsize"_a = 16);
        DURAVUZE_STMT(c) c.global("plt").attr("xticks")("rotation"_a = 45, "ha"_a = "right", "fontsize"_a = 8);
        DURAVUZE_STMT(c) c.global("plt").attr("tight_layout")();
        DURAVUZE_STMT(c) c.global("plt").attr("show")();
        // os.path.join of the one filled file text returns that text as the output path.
        DURAVUZE_STMT(c) py::object output_file = c.global("os").attr("path").attr("join")(fill(texts.file, fields));
        // Only now can the saved text fill its {file} field.
        fields.file = output_file;
        DURAVUZE_STMT(c) sorted_corr.attr("to_csv")(output_file, "index"_a = true);
        DURAVUZE_STMT(c) c.print(fill(texts.saved, fields));
    };
    const CorrelationTexts &without_lag = correlation_texts[0], &with_lag = correlation_texts[1];

    DURAVUZE_STMT(c) for (py::handle method : each(c, methods)) {
        analyse(correlation_data, target_name, method, without_lag, py::handle());
    }
    // Lags run from 1 to max_lag inclusive; max_lag defaults to 24 in the function table.
    DURAVUZE_STMT(c) for (py::handle lag : each(c, c.builtin("range")(1, add(max_lag, py::int_(1))))) {
        DURAVUZE_STMT(c) py::object lag_col = concat({target_name, py::str("_lag_"), format_of(lag)});
        // shift(-lag) moves the target's later value up to the current row, so the last lag rows
        // are NaN.
        DURAVUZE_STMT(c) df.attr("loc")[py::make_tuple(slice(), lag_col)] = df[target_name].attr("shift")(negative(lag));
        py::list lag_only;
        lag_only.append(lag_col);
        // Each lag column is added to df and stays there, but only the current one is correlated
        // with the numeric columns.
        DURAVUZE_STMT(c) py::object lag_data = df[add(numeric_cols, lag_only)].attr("dropna")();
        // A lag leaving one row or none is reported and skipped.
        DURAVUZE_STMT(c) if (py::len(lag_data) <= 1) {
            DURAVUZE_STMT(c) c.print(concat({py::str("Not enough data for lag "), format_of(lag)}));
            continue;
        }
        DURAVUZE_STMT(c) for (py::handle method : each(c, methods)) {
            analyse(lag_data, lag_col, method, with_lag, lag);
        }
    }
    DURAVUZE_STMT(c) return py::none();
}

// ---------------------------------------------------------------------------
// Function table and module body.

static constexpr FunctionDef functions[] = {
    {.name = "plot_single_diagram",
     .params = {"df", "report_df"},
     .locals = {"fig", "ax1", "line1", "ax2", "line2", "trough_index", "trough_value", "trough_date", "peak_index", "peak_value", "peak_date"},
     .def_line = plot_single_diagram_line,
     .body = body<plot_single_diagram>()},
    {.name = "plot_heatmap",
     .params = {"report_df"},
     .locals = {"pivot_table", "rows", "cols", "fig_size", "fig", "ax1", "font_size", "cmap", "ax2"},
     .def_line = plot_heatmap_line,
     .body = body<plot_heatmap>()},
    {.name = "plot_data_spread",
     .params = {"df"},
     .locals = {"fig", "ax1", "ax2"},
     .def_line = plot_data_spread_line,
     .body = body<plot_data_spread>()},
    {.name = "plot_correlation",
     .params = {"file_paths", "start_time", "end_time"},
     .locals = {"returns_list", "pnl_list", "strategy_name", "file_path", "leverage", "strategy_data", "cumulative_returns", "time", "periodic_returns", "strategy_returns", "pnl", "time_pnl", "strategy_pnl", "e"},
     .def_line = plot_correlation_line,
     .body = body<plot_correlation>()},
    {.name = "plot_correlation_helper",
     .params = {"data_list", "title"},
     .locals = {"merged_data", "other", "correlation_matrix", "size"},
     .doc = "Helper function to plot correlation matrix.",
     .def_line = plot_correlation_helper_line,
     .body = body<plot_correlation_helper>()},
    {.name = "process_file",
     .params = {"file_path", "leverage", "start_time", "end_time"},
     .locals = {"df", "start_time_ms", "end_time_ms"},
     .doc = "Process a single file to calculate PnL and cumulative returns.",
     .def_line = process_file_line,
     .body = body<process_file>()},
    {.name = "calculate_drawdown_and_recovery",
     .params = {"cumu_series"},
     .locals = {"cumu_max", "drawdown", "mdd", "mdd_start_idx", "recovery_idxs", "recovery_period", "recovery_period_days"},
     .doc = "Calculate max drawdown and recovery period.",
     .def_line = calculate_drawdown_and_recovery_line,
     .body = body<calculate_drawdown_and_recovery>()},
    {.name = "plot_combined_equity",
     .params = {"file_paths", "start_time", "end_time"},
     .locals = {"cumu_list", "pnl_list", "close_list", "strategy_name", "file_path", "leverage", "df", "e", "pnl_merge", "total_pnl", "sharp_ratio", "ar", "total_cumu", "mdd", "recovery_period", "cr", "merged_cumu", "other", "merged_returns_without_datetime", "total_cumulative_returns", "fig", "ax1", "line1", "ax2", "merged_close", "line2", "fig1", "axa", "col", "axb"},
     .def_line = plot_combined_equity_line,
     .body = body<plot_combined_equity>()},
    {.name = "plot_bell_curve",
     .params = {"df"},
     .locals = {"data", "mu", "std", "xmin", "xmax", "x", "p"},
     .def_line = plot_bell_curve_line,
     .body = body<plot_bell_curve>()},
    {.name = "plot_custom_correlation",
     .params = {"file_path", "output_file_prefix", "target_series_func", "max_lag"},
     .locals = {"output_dir", "df", "e", "target_series", "target_name", "numeric_cols", "methods", "correlation_data", "method", "corr_matrix", "target_corr", "sorted_corr", "output_file", "lag", "lag_col", "lag_data", "col"},
     .doc = "Plot/save correlation of all numeric columns against a custom target series, including lag analysis.",
     .def_line = plot_custom_correlation_line,
     .body = body<plot_custom_correlation>(),
     .defaults = {24},  // max_lag
     .ndefaults = 1},
};
// The function table is checked at compile time like the lambda's definition.
static_assert(well_formed(functions));

// Imports run in this order, each on its own marked statement, so a failed import points at its
// line.
static void module_body(Call& c, PyObject* m) {
    DURAVUZE_STMT(c) load_builtins(m);
    DURAVUZE_STMT(c) bind_global(m, "plt", import_module("matplotlib.pyplot"));
    DURAVUZE_STMT(c) bind_global(m, "sns", import_module("seaborn"));
    DURAVUZE_STMT(c) py::object pandas = import_module("pandas");
    DURAVUZE_STMT(c) bind_global(m, "pd", pandas);
    // The DataFrame type is captured only on the first load; its reference is released from the
    // object and held for the rest of the process.
    if (!loaded_dataframe_type) {
        DURAVUZE_STMT(c) loaded_dataframe_type = py::object(pandas.attr("DataFrame")).release().ptr();
    }
    DURAVUZE_STMT(c) bind_global(m, "np", import_module("numpy"));
    DURAVUZE_STMT(c) bind_global(m, "os", import_module("os"));
    DURAVUZE_STMT(c) bind_global(m, "MaxNLocator", import_from("matplotlib.ticker", "MaxNLocator"));
    DURAVUZE_STMT(c) bind_global(m, "stats", import_from("scipy", "stats"));
    // Each function becomes a module global, which is how bodies reach one another through
    // c.global().
    for (const FunctionDef& fn : functions) {
        DURAVUZE_STMT(c) bind_global(m, fn.name, make_function(fn, c.globals));
    }
    // __test__ is bound to an empty dict.
    DURAVUZE_STMT(c) bind_global(m, "__test__", py::dict());
}

static const ModuleInfo info = {
    "diagram", "Duravuze.diagram", "cpp/modules/diagram.cpp", {"ValueError", "print", "min", "max", "range"},
    module_body,
};

}  // namespace duravuze::diagram

// Module creation is handed to module_init with this module's info.
PyMODINIT_FUNC PyInit_diagram(void) { return duravuze::module_init(duravuze::diagram::info); }
