// Duravuze._engine: the backtest kernel of the research workflow, bound to
// numpy arrays.
//
// From a position series and the per-bar price change it computes the PnL
// with exactly the bookkeeping (and the floating-point operation order) of
// the result-file processing of Duravuze.diagram (engine/backtest.hpp), and
// the raw figures of a window of bars (engine/figures.hpp) as the struct
// sequence Figures (engine/figure_types.hpp).  A rule's positions come as
// int8 from the rule tables that Duravuze.signalbook runs
// (engine/rule_positions.hpp); run_figures goes from a rule's columns to the
// figures in and out of sample in one call, scan_figures does so for many
// runs over the same bars in one pass (engine/scan_figures.hpp).  The pure C++ parts run without
// the interpreter lock.  _block_layout and _block_segments tell the tests how
// the block evaluation cuts a call's rows in this process.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "block/block_layout.hpp"
#include "engine/backtest.hpp"
#include "engine/call_arguments.hpp"
#include "engine/figure_types.hpp"
#include "engine/figures.hpp"
#include "engine/pbo.hpp"
#include "engine/pnl.hpp"
#include "engine/result_file.hpp"
#include "engine/rule_positions.hpp"
#include "engine/rule_text.hpp"
#include "engine/scan_figures.hpp"
#include "engine/trades.hpp"
#include "rules/lane_builds.hpp"
#include "rules/row_blocks.hpp"
#include "rules/rule_tables.hpp"
#include "runtime/guarded.hpp"
#include "runtime/thread_pool.hpp"

namespace py = pybind11;
namespace signals = duravuze::signals;
namespace engine = duravuze::engine;
using engine::check_window;
using engine::costs_of;
using engine::Doubles;
using engine::FigureTypes;
using engine::PositionScratch;
using engine::PositionView;
using engine::RawFigures;
using engine::read_edges;
using engine::read_price_chg;

namespace {

// The default fee as a fraction of notional, derived from the percent constant so that every
// binding below that takes a fee starts from the same value.
constexpr double kDefaultFee = engine::kFeePercent / 100;  // 0.0006

// Positions as given (float64, or int8 as they are) and the price change,
// held for the call.
struct Bars {
    // Owns the converted positions array for the whole call; pos only keeps a raw pointer into it,
    // so pos stays valid only while this holder lives.
    py::array pos_holder;
    Doubles chg;
    PositionView pos;
    std::ptrdiff_t n = 0;

    // Converts and checks both columns with the interpreter lock held, so that every error
    // surfaces as a Python exception before any kernel runs unlocked.
    Bars(py::handle pos_obj, py::handle chg_obj) {
        // ensure returns a null array instead of throwing when the object cannot be made into an
        // array, which the next line turns into a TypeError.
        py::array pos_arr = py::array::ensure(pos_obj);
        if (!pos_arr) throw py::type_error("positions must be an array or a sequence of numbers");
        if (pos_arr.ndim() != 1) throw py::value_error("positions must be one-dimensional");
        // Only one-byte signed integers keep their type; every other dtype, bool and int64
        // included, is converted to float64 below, so one PositionView slot or the other is set,
        // never both.
        if (pos_arr.dtype().kind() == 'i' && pos_arr.dtype().itemsize() == 1) {
            // The input is already int8 here, so c_style with forcecast only copies when the array
            // is not contiguous.
            pos_holder = py::array_t<int8_t, py::array::c_style | py::array::forcecast>::ensure(pos_arr);
            pos.i8 = static_cast<const int8_t*>(pos_holder.data());
        } else {
            pos_holder = Doubles::ensure(pos_arr);
            // A failed float64 conversion also yields a null array, for example for an object
            // array of strings.
            if (!pos_holder) throw py::type_error("positions must be numeric");
            pos.f64 = static_cast<const double*>(pos_holder.data());
        }
        // n comes from the converted holder, and read_price_chg is given it as the length the
        // price changes are read against.
        pos.size = n = pos_holder.shape(0);
        chg = read_price_chg(chg_obj, n);
    }
};

// The figures of bars [start, stop), computed without the interpreter lock.
RawFigures unlocked_figures(const PositionView& pos, const double* chg, double leverage, const engine::Costs& costs,
                            std::ptrdiff_t start, std::ptrdiff_t stop, const engine::BlockSums& blocks = {}) {
    // Releasing the lock is only sound because pos and chg point into arrays that the caller keeps
    // alive for the whole call.
    py::gil_scoped_release unlocked;
    return engine::window_figures(pos, chg, leverage, costs, start, stop, blocks);
}

// Returns two new float64 arrays of n entries: the per-bar PnL and the cumulative PnL.
py::tuple backtest(py::handle pos_obj, py::handle chg_obj, double leverage, double fee, double slippage,
                   double financing, double periods_per_year, bool enter) {
    const engine::Costs costs = costs_of(fee, slippage, financing, periods_per_year, enter);
    Bars bars(pos_obj, chg_obj);
    // The output arrays are allocated and their pointers taken while the lock is still held,
    // because allocating a numpy array needs the interpreter.
    py::array_t<double> pnl(bars.n), cumu(bars.n);
    double* p = pnl.mutable_data();
    double* c = cumu.mutable_data();
    {
        py::gil_scoped_release unlocked;
        // The kernel fills p and c in place; no Python object is touched until the lock is taken
        // back at the end of the block.
        engine::backtest(bars.pos, bars.chg.data(), leverage, costs, p, c);
    }
    return py::make_tuple(pnl, cumu);
}

py::object figures(py::handle pos_obj, py::handle chg_obj, double leverage, std::ptrdiff_t start, std::ptrdiff_t stop,
                   double fee, double slippage, double financing, double periods_per_year, bool enter) {
    const engine::Costs costs = costs_of(fee, slippage, financing, periods_per_year, enter);
    Bars bars(pos_obj, chg_obj);
    // The window is checked against the series length before the lock is released, so a bad start
    // or stop raises a Python error instead of reaching the kernel.
    check_window(start, stop, bars.n);
    return FigureTypes::figures(unlocked_figures(bars.pos, bars.chg.data(), leverage, costs, start, stop));
}

py::object run_figures(const std::string& table, const std::string& mode, py::object data, py::object avg,
                       py::object upper, py::object lower, py::object threshold, Py_ssize_t window, py::handle chg_obj,
                       double leverage, std::ptrdiff_t split_at, double fee, double slippage, double financing,
                       double periods_per_year, py::object blocks_obj) {
    // No enter argument is passed here, so run_figures always uses costs_of's default for it.
    const engine::Costs costs = costs_of(fee, slippage, financing, periods_per_year);
    // RuleCall checks the rule's columns and supplies n, which every later length and window check
    // relies on.
    const engine::RuleCall rule("run_figures", table, mode, data, avg, upper, lower, threshold, window);
    // The price changes must match the rule's row count, not a separately passed length.
    const Doubles chg = read_price_chg(chg_obj, rule.n);
    // Requires 0 <= split_at <= n, so the in-sample window may be the whole series and the
    // out-of-sample window may be empty.
    check_window(0, split_at, rule.n);
    // Both stay None when no block edges are given, and they are returned that way inside
    // RunFigures.
    py::object sums = py::none(), squares = py::none();
    engine::BlockSums blocks;
    py::array_t<std::int64_t> edges;
    if (!blocks_obj.is_none()) {
        // Edges are read against split_at, because only the in-sample PnL is summed per block.
        edges = read_edges(blocks_obj, split_at);
        // Edges bound the blocks, so there is one block fewer than edges: edges 0, 100, 200 give
        // two blocks, [0, 100) and [100, 200).
        const std::ptrdiff_t count = edges.shape(0) - 1;
        py::array_t<double> s(count), q(count);
        // blocks points into s and q; moving them into sums and squares moves only the handles, so
        // the buffers and these pointers stay valid. edges also stays alive in scope for the same
        // reason.
        blocks = {edges.data(), count, s.mutable_data(), q.mutable_data()};
        sums = std::move(s);
        squares = std::move(q);
    }
    // The rule is decided once over all n bars, so the out-of-sample positions carry over the
    // rule's state from the in-sample bars instead of restarting at split_at.
    PositionScratch scratch(rule.n);
    rule.decide(scratch.data());
    // Only the second slot is set, so the figures read the scratch positions through that slot.
    const PositionView pos{nullptr, scratch.data(), rule.n};
    // Only this in-sample call gets blocks; the out-of-sample call below uses the empty default.
    py::object in_sample =
        FigureTypes::figures(unlocked_figures(pos, chg.data(), leverage, costs, 0, split_at, blocks));
    py::object out_of_sample = py::none();
    // With split_at == n there are no out-of-sample bars, so that field stays None.
    if (split_at < rule.n)
        out_of_sample = FigureTypes::figures(unlocked_figures(pos, chg.data(), leverage, costs, split_at, rule.n));
    return FigureTypes::run(std::move(in_sample), std::move(out_of_sample), std::move(sums), std::move(squares));
}

// Runs over the same bars in one pass (engine/scan_figures.hpp): one
// RunFigures per run, each equal to run_figures' for it.
py::list scan_figures(py::handle runs, py::handle chg_obj, double leverage, std::ptrdiff_t split_at, double fee,
                      double slippage, double financing, double periods_per_year, py::object blocks_obj) {
    // ScanBars gathers the shared bars, costs and block edges once, and every run in runs is then
    // scored against them in one pass.
    const engine::ScanBars bars{chg_obj, leverage, split_at, costs_of(fee, slippage, financing, periods_per_year),
                                blocks_obj};
    return engine::scan_figures("scan_figures", runs, bars);
}

// A strategy result file written natively (engine/result_file.hpp); an
// OSError naming the file where it cannot be written.
void write_result_file(const std::string& path, py::handle start_obj, py::handle pos_obj, py::handle chg_obj,
                       py::handle time_obj, py::handle close_obj) {
    using Ints = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>;
    // Times and start times are forced to contiguous int64 and the other columns to float64; a
    // column that cannot be converted comes back as a null array.
    const Ints start = Ints::ensure(start_obj), times = Ints::ensure(time_obj);
    const Doubles pos = Doubles::ensure(pos_obj), chg = Doubles::ensure(chg_obj), close = Doubles::ensure(close_obj);
    if (!start || !times || !pos || !chg || !close) throw py::type_error("result columns must be numeric arrays");
    // The row count is taken from the start column, and the other four columns must match it in
    // dimension and length.
    const std::ptrdiff_t n = start.shape(0);
    for (const py::array* a : {static_cast<const py::array*>(&times), static_cast<const py::array*>(&pos),
                               static_cast<const py::array*>(&chg), static_cast<const py::array*>(&close)})
        if (a->ndim() != 1 || a->shape(0) != n) throw py::value_error("result columns differ in length");
    // The columns hold raw pointers into the arrays above, which outlive the unlocked write.
    const engine::ResultColumns columns{start.data(), pos.data(), chg.data(), times.data(), close.data(), n};
    // Holds an errno value, with zero meaning success; it carries the outcome out of the unlocked
    // block.
    int failed = 0;
    {
        py::gil_scoped_release unlocked;
        // Opened in binary mode so the writer's bytes reach the file exactly as produced, without
        // newline translation.
        std::FILE* f = std::fopen(path.c_str(), "wb");
        if (!f) {
            failed = errno;
        } else {
            const bool written = engine::write_result_file(f, columns);
            // errno is captured right after the write, because fclose may overwrite it.
            const int write_errno = written ? 0 : errno;
            const bool closed = std::fclose(f) == 0;
            // A write error takes precedence over a close error, and EIO stands in whenever the
            // failing call left errno at zero. For example, a write failing with errno 0 reports
            // EIO, while a good write followed by an fclose failing with ENOSPC reports ENOSPC.
            failed = !written ? (write_errno ? write_errno : EIO) : (!closed ? (errno ? errno : EIO) : 0);
        }
    }
    if (failed) {
        // errno is restored just before use, because PyErr_SetFromErrnoWithFilename reads it and
        // other calls since the write may have changed it.
        errno = failed;
        PyErr_SetFromErrnoWithFilename(PyExc_OSError, path.c_str());
        // The Python error is already set, so error_already_set carries it out as an OSError
        // naming path.
        throw py::error_already_set();
    }
}

// The holding periods of a position series (engine/trades.hpp), as a dict of
// arrays: entry, exit and bars (int64), side (int8: 1 long, -1 short),
// return, mae and mfe (float64).
py::dict trades(py::handle pos_obj, py::handle chg_obj, double leverage, double fee, double slippage, double financing,
                double periods_per_year) {
    // enter is left at costs_of's default here as well.
    const engine::Costs costs = costs_of(fee, slippage, financing, periods_per_year);
    Bars bars(pos_obj, chg_obj);
    engine::TradeList found;
    {
        py::gil_scoped_release unlocked;
        // The trade list is built without the lock from pointers owned by bars, and it is moved
        // into found when the block ends.
        found = engine::trade_list(engine::TradeBars(bars.pos, bars.chg.data(), leverage, costs));
    }
    // Each field becomes a new numpy array copied from the vector, with its dtype taken from the
    // vector's element type, so the dict's dtypes follow TradeList's fields.
    auto array = [](const auto& values) {
        using T = typename std::decay_t<decltype(values)>::value_type;
        return py::array_t<T>(static_cast<py::ssize_t>(values.size()), values.data());
    };
    py::dict out;
    out["entry"] = array(found.entry);
    out["exit"] = array(found.exit);
    out["bars"] = array(found.bars);
    out["side"] = array(found.side);
    out["return"] = array(found.ret);
    out["mae"] = array(found.mae);
    out["mfe"] = array(found.mfe);
    return out;
}

// The probability of backtest overfitting from per-block sums (engine/pbo.hpp):
// (logits, is_sharpe, oos_sharpe, selected), one entry per combination.
py::tuple pbo(py::handle sums_obj, py::handle squares_obj, py::handle counts_obj) {
    using Matrix = py::array_t<double, py::array::c_style | py::array::forcecast>;
    // Both matrices are forced to C-contiguous float64, laid out blocks by runs, so that element
    // [b, r] sits at b * runs + r.
    const Matrix sums = Matrix::ensure(sums_obj), squares = Matrix::ensure(squares_obj);
    const Doubles counts = Doubles::ensure(counts_obj);
    if (!sums || !squares || !counts || sums.ndim() != 2 || squares.ndim() != 2 || counts.ndim() != 1)
        throw py::value_error("sums and squares must be 2-D (blocks x runs), counts 1-D");
    const std::ptrdiff_t blocks = sums.shape(0), runs = sums.shape(1);
    if (squares.shape(0) != blocks || squares.shape(1) != runs || counts.shape(0) != blocks)
        throw py::value_error("sums, squares and counts differ in shape");
    // CSCV splits the blocks into two equal halves, so their number must be even and at most
    // kMaxBlocks.
    if (blocks < 2 || blocks % 2 || blocks > engine::kMaxBlocks)
        throw py::value_error("blocks must be even, from 2 to " + std::to_string(engine::kMaxBlocks) + ", got " +
                              std::to_string(blocks));
    if (runs < 1) throw py::value_error("no runs");
    for (std::ptrdiff_t b = 0; b < blocks; ++b)
        if (!(counts.data()[b] >= 2)) throw py::value_error("every block needs two bars at least");
    // One mask per combination of half the blocks: 4 blocks give the 6 ways to choose 2 of them,
    // so every output array below has 6 entries.
    const std::vector<std::uint32_t> masks = engine::half_combinations(static_cast<int>(blocks));
    const auto count = static_cast<std::ptrdiff_t>(masks.size());
    py::array_t<double> logits(count), is_sharpe(count), oos_sharpe(count);
    py::array_t<std::int64_t> selected(count);
    // PboInput and PboOutput hold only pointers into the arrays of this frame, which stay alive
    // while the kernel runs unlocked.
    const engine::PboInput in{sums.data(), squares.data(), counts.data(), static_cast<int>(blocks), runs};
    const engine::PboOutput out{logits.mutable_data(), is_sharpe.mutable_data(), oos_sharpe.mutable_data(),
                                selected.mutable_data()};
    // The pool is looked up with the lock held and handed to the kernel as it is.
    duravuze::ThreadPool* pool = duravuze::ThreadPool::get();
    {
        py::gil_scoped_release unlocked;
        engine::probability_of_overfitting(in, masks, out, pool);
    }
    return py::make_tuple(logits, is_sharpe, oos_sharpe, selected);
}

py::array_t<int8_t> positions(const std::string& table, const std::string& mode, py::object data, py::object avg,
                              py::object upper, py::object lower, py::object threshold, Py_ssize_t window) {
    // The positions are written straight into the new int8 array, with the same decision that
    // run_figures uses.
    const engine::RuleCall rule("positions", table, mode, data, avg, upper, lower, threshold, window);
    py::array_t<int8_t> out(rule.n);
    rule.decide(out.mutable_data());
    return out;
}

py::array_t<int8_t> positions_from_list(py::handle obj) {
    // PyList_Check also accepts list subclasses; tuples and arrays are rejected.
    if (!PyList_Check(obj.ptr())) throw py::type_error("positions must be a list");
    // The unchecked size macro is valid here only because of the check above.
    const Py_ssize_t n = PyList_GET_SIZE(obj.ptr());
    py::array_t<int8_t> out(n);
    engine::positions_from_list(obj.ptr(), out.mutable_data(), n);
    return out;
}

// Any table name other than "band" is looked up among the threshold rules, and a mode not in the
// chosen table fails in checked_mode_index. The result refers into the static rule tables.
const signals::Rule& table_rule(const std::string& table, const std::string& mode) {
    return table == "band"
               ? signals::kBandRules[engine::checked_mode_index(signals::kBandModes, mode, "band")]
               : signals::kThresholdRules[engine::checked_mode_index(signals::kThresholdModes, mode, "threshold")];
}

// A rule as a person reads it, from its rows (engine/rule_text.hpp).
std::string rule_text(const std::string& table, const std::string& mode) {
    // The second argument tells rule_text whether the rule comes from the band table.
    return engine::rule_text(table_rule(table, mode), table == "band");
}

// Whether a rule reads its threshold: False for every band rule.
bool reads_threshold(const std::string& table, const std::string& mode) {
    // A band table returns False at once, without looking its mode up.
    return table != "band" && engine::reads_threshold(table_rule(table, mode));
}

// The average a mode reads ("sma", "ema", "wma"), or None.
py::object mode_average(const std::string& table, const std::string& mode) {
    // The same lookup as table_rule, including its check of the mode name.
    const signals::Rule& rule =
        table == "band"
            ? signals::kBandRules[engine::checked_mode_index(signals::kBandModes, mode, "band")]
            : signals::kThresholdRules[engine::checked_mode_index(signals::kThresholdModes, mode, "threshold")];
    if (rule.avg == signals::Avg::None) return py::none();
    // kAverages is indexed by the Avg value of the rule.
    return py::str(std::string(signals::kAverages[(int)rule.avg].name));
}

// N is deduced from the static array, so the tuple has exactly one entry per mode.
template <size_t N>
py::tuple mode_names(const std::string_view (&modes)[N]) {
    py::tuple names(N);
    for (size_t j = 0; j < N; ++j) names[j] = py::str(std::string(modes[j]));
    return names;
}

// The block evaluation's layout in this process (block/block_layout.hpp).
py::dict block_layout() {
    // The row sizes are per-process values shared by every block evaluation, so this dict
    // describes every later call in this process.
    const signals::BlockSizes& sizes = signals::BlockSizes::get();
    py::dict layout;
    layout["lanes"] = signals::kLanes;
    layout["threads"] = duravuze::ThreadPool::available_threads();
    layout["block_rows"] = sizes.block_rows;
    layout["task_rows"] = sizes.task_rows;
    layout["chunk_rows"] = sizes.chunk_rows;
    layout["tile_rows"] = sizes.tile_rows;
    layout["native_block_rows"] = signals::kNativeBlock;
    // The recorder running is reported by name, indexed by the enum value of the current choice.
    layout["recorder"] = signals::kRecorderNames[(int)signals::RecorderChoice::get().build];
    py::list recorders;
    // Only recorders usable in this process are listed, so this tuple may be shorter than
    // kRecorders.
    for (int r = 0; r < signals::kRecorders; ++r)
        if (signals::recorder_available(signals::Recorder(r))) recorders.append(signals::kRecorderNames[r]);
    layout["recorders"] = py::tuple(recorders);
    layout["lane_build"] = signals::kLaneBuildNames[(int)signals::LaneBuildChoice::get().build];
    py::list builds;
    for (int b = 0; b < signals::kLaneBuilds; ++b)
        if (signals::lane_build_available(signals::LaneBuild(b))) builds.append(signals::kLaneBuildNames[b]);
    layout["lane_builds"] = py::tuple(builds);
    layout["assertions"] = signals::kAssertions;
    return layout;
}

// How the block evaluation of bars [first, n) cuts them on this process's
// pool: one dict per chunk, with its segments' (first, last) rows and where
// the last segment's uneven tail begins; empty where the bars are too few.
py::list block_segments(std::ptrdiff_t first, std::ptrdiff_t n) {
    const signals::BlockSizes& sizes = signals::BlockSizes::get();
    py::list chunks;
    // A negative first, or fewer than block_rows bars from first to n, yields no chunks at all:
    // for example block_rows 64 with first 0 and n 63 returns an empty list.
    if (first < 0 || n - first < sizes.block_rows) return chunks;
    duravuze::ThreadPool* pool = duravuze::ThreadPool::get();
    // Without a pool the plan is made for a single task.
    const int max_tasks = pool ? pool->threads() : 1;
    // Each chunk starts where the previous one ended, so the loop relies on chunk_last returning a
    // row past c0.
    for (std::ptrdiff_t c0 = first; c0 < n;) {
        const std::ptrdiff_t c1 = signals::chunk_last(c0, n, sizes);
        // The plan splits the chunk [c0, c1) into segments across at most max_tasks tasks.
        const signals::ChunkPlan plan(c0, c1, max_tasks, sizes);
        py::list segments;
        for (int g = 0; g < plan.segments(); ++g)
            segments.append(py::make_tuple(plan.segment_first(g), plan.segment_last(g)));
        py::dict chunk;
        chunk["first"] = c0;
        chunk["last"] = c1;
        chunk["threads"] = plan.tasks;
        chunk["segments"] = segments;
        chunk["tail"] = plan.tail_first();
        chunks.append(chunk);
        c0 = c1;
    }
    return chunks;
}

}  // namespace

PYBIND11_MODULE(_engine, m) {
    using duravuze::guarded;
    constexpr const char* self = "Duravuze._engine";
    // These checks report a failure as a set Python error, which is rethrown here so that
    // importing the module fails.
    if (!signals::check_forced_recorder() || !signals::check_forced_lane_build()) throw py::error_already_set();
    // The constants are read from numpy once at import, before any binding can use them.
    engine::engine_constants().load(py::module_::import("numpy"));
    // The Figures and RunFigures types are bound before the functions that return them.
    FigureTypes::bind(m);
    m.doc() = "Native backtest kernel of Duravuze.research (bit-identical to diagram.process_file).";
    // guarded wraps every binding with the module's name; every cost argument after the
    // keyword-only marker must be passed by name.
    m.def("backtest", guarded(self, backtest), py::arg("positions"), py::arg("price_chg"), py::arg("leverage") = 1.0,
          py::kw_only(), py::arg("fee") = kDefaultFee, py::arg("slippage") = 0.0, py::arg("financing") = 0.0,
          py::arg("periods_per_year") = 8760.0, py::arg("enter") = false,
          "Per-bar PnL and cumulative PnL, as (pnl, cumu) float64 arrays.");
    m.def("figures", guarded(self, figures), py::arg("positions"), py::arg("price_chg"), py::arg("leverage"),
          py::arg("start"), py::arg("stop"), py::kw_only(), py::arg("fee") = kDefaultFee, py::arg("slippage") = 0.0,
          py::arg("financing") = 0.0, py::arg("periods_per_year") = 8760.0, py::arg("enter") = false,
          "Raw figures of the bars [start, stop), PnL restarted at start, as a Figures struct sequence (see its "
          "fields). Costs: fee and slippage per unit of position change (fractions of notional), financing an "
          "annual rate on the position held, paid per bar at periods_per_year; enter charges the first bar for "
          "entering the position it holds.");
    m.def("run_figures", guarded(self, run_figures), py::arg("table"), py::arg("mode"), py::arg("data"), py::arg("avg"),
          py::arg("upper"), py::arg("lower"), py::arg("threshold"), py::arg("window"), py::arg("price_chg"),
          py::arg("leverage"), py::arg("split_at"), py::kw_only(), py::arg("fee") = kDefaultFee,
          py::arg("slippage") = 0.0, py::arg("financing") = 0.0, py::arg("periods_per_year") = 8760.0,
          py::arg("blocks") = py::none(),
          "The figures of a rule's positions (as positions() gives them) over bars [0, split_at) and [split_at, n), "
          "as a RunFigures struct sequence (in_sample, out_of_sample, block_sums, block_squares); out_of_sample is "
          "None when split_at == n; blocks (edges from 0 to split_at) gives the in-sample PnL's per-block sums.");
    m.def("scan_figures", guarded(self, scan_figures), py::arg("runs"), py::arg("price_chg"), py::arg("leverage"),
          py::arg("split_at"), py::kw_only(), py::arg("fee") = kDefaultFee, py::arg("slippage") = 0.0,
          py::arg("financing") = 0.0, py::arg("periods_per_year") = 8760.0, py::arg("blocks") = py::none(),
          "run_figures for each of a sequence of runs over the same bars, each run the tuple (table, mode, data, "
          "avg, upper, lower, threshold, window), in one pass over the bars: a list of RunFigures, one per run, "
          "each equal to run_figures' for it.");
    m.def("pbo", guarded(self, pbo), py::arg("sums"), py::arg("squares"), py::arg("counts"),
          "The probability of backtest overfitting by CSCV from per-block sums (blocks x runs) and bars per block: "
          "(logits, is_sharpe, oos_sharpe, selected), one entry per combination of half the blocks.");
    m.def("write_result_file", guarded(self, write_result_file), py::arg("path"), py::arg("start_time"), py::arg("pos"),
          py::arg("price_chg"), py::arg("time_ns"), py::arg("close"),
          "Write a strategy result file (start_time, pos, price_chg, datetime, close) as pandas' to_csv writes it.");
    m.def("trades", guarded(self, trades), py::arg("positions"), py::arg("price_chg"), py::arg("leverage"),
          py::kw_only(), py::arg("fee") = kDefaultFee, py::arg("slippage") = 0.0, py::arg("financing") = 0.0,
          py::arg("periods_per_year") = 8760.0,
          "The holding periods of a position series (maximal runs of one non-zero position) with their PnL, "
          "costs shared by the positions left and entered: a dict of arrays entry, exit, bars, side, return, mae, "
          "mfe.");
    m.def("release_scratch", guarded(self, engine::release_scratch),
          "Give the calling thread's scratch space back to the system (the figures keep three float64 arrays "
          "of the longest window they computed, for the next call).");
    m.def("positions_from_list", guarded(self, positions_from_list), py::arg("positions"),
          "A signalbook position list as an int8 array, NaN read as flat.");
    m.def("positions", guarded(self, positions), py::arg("table"), py::arg("mode"), py::arg("data"), py::arg("avg"),
          py::arg("upper"), py::arg("lower"), py::arg("threshold"), py::arg("window"),
          "Positions of a rule of the table 'threshold', 'band' or 'macd' as int8: signalbook's list for the "
          "same columns, with the warm-up as flat.");
    m.def("rule_text", guarded(self, rule_text), py::arg("table"), py::arg("mode"),
          "A rule of the table 'threshold' or 'band' as text, from its rows: D the indicator, A its average, t the "
          "threshold.");
    m.def("reads_threshold", guarded(self, reads_threshold), py::arg("table"), py::arg("mode"),
          "Whether the rule reads its threshold (never for the band table).");
    m.def("mode_average", guarded(self, mode_average), py::arg("table"), py::arg("mode"),
          "The average ('sma', 'ema', 'wma') that a mode reads, or None.");
    m.def("_block_layout", guarded(self, block_layout),
          "The block evaluation's layout in this process: lanes (segments per thread), threads, the sizes in rows, "
          "the recorder running and those available, the scan kernel's lane build running and those available, and "
          "whether assertions are compiled in.");
    m.def("_block_segments", guarded(self, block_segments), py::arg("first"), py::arg("n"),
          "Where the block evaluation of bars [first, n) cuts them: a dict per chunk.");
    // The mode names are exposed in the same order as the static tables that checked_mode_index
    // searches.
    m.attr("THRESHOLD_MODES") = mode_names(signals::kThresholdModes);
    m.attr("BAND_MODES") = mode_names(signals::kBandModes);
    py::dict averages;  // name: (Duravuze.formula function, column the threshold rules store it in)
    // The None entry is skipped, so only real averages appear as keys.
    for (const signals::AverageKind& a : signals::kAverages)
        if (a.avg != signals::Avg::None) averages[py::str(std::string(a.name))] = py::make_tuple(a.function, a.column);
    m.attr("AVERAGES") = averages;
}
