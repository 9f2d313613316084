// Duravuze.diagram: strategy result files, portfolio figures and diagrams.
//
// Every body below is written against the Python object protocol through
// pybind11.  Module globals (pd, np, plt, sns, stats, os, MaxNLocator and the
// module's own functions) are looked up by name at each use, so rebinding one
// of them changes what the functions call.  STMT records the source line of
// the statement being run for the traceback entry of a failure.
#include "runtime.hpp"

namespace duravuze::diagram {

static py::object not_implemented(const char* name) {
    PyErr_Format(PyExc_NotImplementedError, "%s is not available yet", name);
    throw py::error_already_set();
}

// ---------------------------------------------------------------------------
// plot_single_diagram

DEF_LINE(plot_single_diagram)
static py::object plot_single_diagram(Call& c, py::handle df, py::handle report_df) {
    STMT return not_implemented("plot_single_diagram");
}

// ---------------------------------------------------------------------------
// plot_heatmap

DEF_LINE(plot_heatmap)
static py::object plot_heatmap(Call& c, py::handle report_df) {
    STMT return not_implemented("plot_heatmap");
}

// ---------------------------------------------------------------------------
// plot_data_spread

DEF_LINE(plot_data_spread)
static py::object plot_data_spread(Call& c, py::handle df) {
    STMT return not_implemented("plot_data_spread");
}

// ---------------------------------------------------------------------------
// plot_correlation

DEF_LINE(plot_correlation)
static py::object plot_correlation(Call& c, py::handle file_paths, py::handle start_time, py::handle end_time) {
    STMT return not_implemented("plot_correlation");
}

// ---------------------------------------------------------------------------
// plot_correlation_helper

DEF_LINE(plot_correlation_helper)
static py::object plot_correlation_helper(Call& c, py::handle data_list, py::handle title) {
    STMT return not_implemented("plot_correlation_helper");
}

// ---------------------------------------------------------------------------
// process_file

DEF_LINE(process_file)
static py::object process_file(Call& c, py::handle file_path, py::handle leverage, py::handle start_time,
                               py::handle end_time) {
    STMT py::object df = c.global("pd").attr("read_csv")(file_path);
    STMT py::object start_time_ms = py::int_(mul(start_time.attr("timestamp")(), py::int_(1000)));
    STMT py::object end_time_ms = py::int_(mul(end_time.attr("timestamp")(), py::int_(1000)));
    STMT df = df[compare(df["start_time"], start_time_ms, Py_GE)];
    STMT df = df[compare(df["start_time"], end_time_ms, Py_LT)];
    STMT df = df.attr("reset_index")("drop"_a = true);
    STMT df.attr("loc")[py::make_tuple(slice(), "new_pos")] = mul(df["pos"], leverage);
    STMT df.attr("loc")[py::make_tuple(slice(), "new_trades")] = py::float_(0.0);
    STMT df.attr("loc")[py::make_tuple(slice(py::int_(1)), "new_trades")] =
        absolute(sub(df["new_pos"].attr("iloc")[slice(py::int_(1))].attr("values"),
                     df["new_pos"].attr("iloc")[slice(py::none(), py::int_(-1))].attr("values")));
    STMT df.attr("loc")[py::make_tuple(slice(), "new_pnl")] = py::float_(0.0);
    STMT df.attr("loc")[py::make_tuple(slice(py::int_(1)), "new_pnl")] =
        sub(mul(df["price_chg"].attr("iloc")[slice(py::int_(1))].attr("values"),
                df["new_pos"].attr("iloc")[slice(py::none(), py::int_(-1))].attr("values")),
            truediv(mul(df["new_trades"].attr("iloc")[slice(py::int_(1))].attr("values"), py::float_(0.06)),
                    py::int_(100)));
    STMT df.attr("loc")[py::make_tuple(slice(), "new_cumu")] = df["new_pnl"].attr("cumsum")();
    STMT return df[str_list({"datetime", "new_pnl", "new_cumu", "close"})];
}

// ---------------------------------------------------------------------------
// calculate_drawdown_and_recovery

DEF_LINE(calculate_drawdown_and_recovery)
static py::object calculate_drawdown_and_recovery(Call& c, py::handle cumu_series) {
    STMT return not_implemented("calculate_drawdown_and_recovery");
}

// ---------------------------------------------------------------------------
// plot_combined_equity

DEF_LINE(plot_combined_equity)
static py::object plot_combined_equity(Call& c, py::handle file_paths, py::handle start_time, py::handle end_time) {
    STMT return not_implemented("plot_combined_equity");
}

// ---------------------------------------------------------------------------
// plot_bell_curve

DEF_LINE(plot_bell_curve)
static py::object plot_bell_curve(Call& c, py::handle df) {
    STMT return not_implemented("plot_bell_curve");
}

// ---------------------------------------------------------------------------
// plot_custom_correlation

DEF_LINE(plot_custom_correlation)
static py::object plot_custom_correlation(Call& c, py::handle file_path, py::handle output_file_prefix,
                                          py::handle target_series_func, py::handle max_lag) {
    STMT return not_implemented("plot_custom_correlation");
}

// ---------------------------------------------------------------------------
// Function table and module body.

static const FuncSpec functions[] = {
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
    STMT bind_global(m, "plt", import_module("matplotlib.pyplot"));
    STMT bind_global(m, "sns", import_module("seaborn"));
    STMT bind_global(m, "pd", import_module("pandas"));
    STMT bind_global(m, "np", import_module("numpy"));
    STMT bind_global(m, "os", import_module("os"));
    STMT bind_global(m, "MaxNLocator", import_from("matplotlib.ticker", "MaxNLocator"));
    STMT bind_global(m, "stats", import_from("scipy", "stats"));
    for (const FuncSpec& spec : functions) {
        py::object defaults;
        STMT if (spec.params.size() == 4 && std::strcmp(spec.name, "plot_custom_correlation") == 0) defaults =
            py::make_tuple(24);
        STMT bind_global(m, spec.name, make_function(spec, c.globals, defaults ? defaults.ptr() : nullptr));
    }
    STMT bind_global(m, "__test__", py::dict());
}

static const ModuleInfo info = {
    "diagram", "Duravuze.diagram", "Duravuze/diagram.cpp", {"ValueError", "print", "min", "max", "range"},
    module_body,
};

}  // namespace duravuze::diagram

PyMODINIT_FUNC PyInit_diagram(void) { return duravuze::module_init(duravuze::diagram::info); }
