// Duravuze.signalbook: position series from indicator columns under named rules.
//
// The three functions share one frame: read the columns, build the warm-up
// block, pick the rule by its mode string, then decide every bar after the
// warm-up.  Bars are decided by the evaluator (rules/rule_evaluator.hpp) on
// one of its kinds of value: Python objects (rules/object_kind.hpp, exact for
// every input) or, where it provably gives the same list with the same
// objects in it, raw doubles (rules/native_call.hpp).
#include "block/block_layout.hpp"
#include "rules/kind_constants.hpp"
#include "rules/native_call.hpp"
#include "rules/object_kind.hpp"
#include "rules/pending_list.hpp"
#include "rules/row_blocks.hpp"
#include "rules/rule_evaluator.hpp"
#include "rules/rule_tables.hpp"
#include "runtime/runtime.hpp"

namespace duravuze::signalbook {

using namespace signals;

// Objects kept for the process (see KindConstants).
static KindConstants constants;

// `[item] * count`
static py::object repeat_list(py::handle item, py::handle count) {
    py::list one;
    one.append(item);
    return steal_or_throw(PyNumber_Multiply(one.ptr(), count.ptr()));
}

static Py_ssize_t length_of(py::handle o) {
    Py_ssize_t n = PyObject_Length(o.ptr());
    if (n < 0) throw py::error_already_set();
    return n;
}

// Index of the mode in `modes` (dispatch order), or -1.  A str is looked up
// directly; any other object is compared with each mode string in order
// through its own equality, as `mode == "..."` would.
template <size_t N>
static int find_mode(const std::string_view (&modes)[N], py::handle mode) {
    if (PyUnicode_CheckExact(mode.ptr())) {
        Py_ssize_t size;
        const char* s = PyUnicode_AsUTF8AndSize(mode.ptr(), &size);
        if (!s) {
            // A lone surrogate has no UTF-8 form; such a string equals no mode.
            if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw py::error_already_set();
            PyErr_Clear();
            return -1;
        }
        return mode_index(modes, std::string_view(s, (size_t)size));
    }
    for (size_t j = 0; j < N; ++j) {
        py::str candidate(modes[j].data(), modes[j].size());
        if (truth(compare(mode, candidate, Py_EQ))) return (int)j;
    }
    return -1;
}

static py::object warning_line(py::handle formatted) {
    return concat({py::str("Warning: Unsupported duravuze_mode '"), py::reinterpret_borrow<py::object>(formatted),
                   py::str("' - skipping this iteration.")});
}

// ---------------------------------------------------------------------------
// The shared row loop: decides the bars of `rows` (the frame's
// `range(rolling_window, len(df))`) under `rules[index]`, on the object kind,
// or on the double kind where that provably gives the same list.
//
// `position` holds the warm-up block, `[warm] * rolling_window`.

// Whether `position` is provably the block `[warm] * first` that the double
// path builds again: a list of exactly that length, of that object, that no
// one else holds (the frame's own reference is the only one).
static bool is_fresh_warm_up(const py::object& position, py::handle warm, Py_ssize_t first) {
    PyObject* p = position.ptr();
    if (!PyList_CheckExact(p) || Py_REFCNT(p) != 1 || PyList_GET_SIZE(p) != first) return false;
    for (Py_ssize_t j = 0; j < first; ++j)
        if (PyList_GET_ITEM(p, j) != warm.ptr()) return false;
    return true;
}

// The list on the double kind, or a null object where it declines: a column
// or level it cannot read as the object kind does, a warm-up object equal to
// 1 or -1, or a band level at which numpy may have reported an overflow, an
// invalid operation or an underflow (the object kind then makes that report).
template <const auto& Rules>
static py::object decide_native(size_t index, const Inputs& in, Py_ssize_t first, Py_ssize_t n) {
    if (first < 0 || first > n || !PyFloat_CheckExact(in.warm.ptr()) || PyFloat_AS_DOUBLE(in.warm.ptr()) == 1.0 ||
        PyFloat_AS_DOUBLE(in.warm.ptr()) == -1.0)
        return py::object();
    NativeCall<ListOut> call(constants);
    if (!call.open(Rules[index], in, n)) return py::object();
    PendingList list(in.warm, first, n, constants);
    call.kind.out = list.out();
    call.run<Rules>(index, first, n);
    if (call.kind.suspect) return py::object();
    return list.settle();
}

template <const auto& Rules>
static py::object decide(size_t index, py::object& position, const Inputs& in, py::handle rows, Py_ssize_t n) {
    py::object start = rows.attr("start");
    Py_ssize_t first = PyNumber_AsSsize_t(start.ptr(), nullptr);  // clipped: a start past n decides nothing
    if (first == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (first >= n) return position;
    if (first == PY_SSIZE_T_MIN) {
        PyErr_SetString(PyExc_OverflowError, "Python int too large to convert to C ssize_t");
        throw py::error_already_set();
    }

    if (first >= 0 && is_fresh_warm_up(position, in.warm, first)) {
        py::object result = decide_native<Rules>(index, in, first, n);
        if (result) return result;
    }

    ObjectKind ok;
    ok.constants = &constants;
    ok.data = in.data.ptr();
    ok.avg = in.avg.ptr();
    ok.upper = in.upper.ptr();
    ok.lower = in.lower.ptr();
    ok.threshold = in.threshold.ptr();
    ok.position = position.ptr();
    ok.plain_list = PyList_CheckExact(position.ptr());
    for (ptrdiff_t done = first; done < n;) {
        const ptrdiff_t end = std::min<ptrdiff_t>(done + kObjectBlock, n);
        runners<ObjectKind, Rules>[index](ok, done, end);
        done = end;
        between_blocks();
    }
    return position;
}

// ---------------------------------------------------------------------------
// entry_exit_threshold

DURAVUZE_DEF_LINE(entry_exit_threshold)
static py::object entry_exit_threshold(Call& c, py::handle df, py::handle rolling_window, py::handle threshold,
                                       py::handle duravuze_mode) {
    DURAVUZE_STMT(c) py::object data = df["processed_data"].attr("values");
    DURAVUZE_STMT(c) py::object position = repeat_list(constants.zero_float, rolling_window);
    DURAVUZE_STMT(c) int mode = find_mode(signals::kThresholdModes, duravuze_mode);
    if (mode < 0) {
        DURAVUZE_STMT(c) c.print(warning_line(str_of(duravuze_mode)));
        return position;
    }
    const Rule& rule = signals::kThresholdRules[mode];
    py::object average;
    if (rule.avg != signals::Avg::None) {
        const int x = (int)rule.avg;
        DURAVUZE_STMT(c) py::object average_of = c.global("formula").attr(kAverages[x].function);
        DURAVUZE_STMT(c) py::object result = average_of(df["processed_data"], rolling_window);
        DURAVUZE_STMT(c) df[kAverages[x].column] = result;
        DURAVUZE_STMT(c) average = df[kAverages[x].column].attr("values");
    }
    DURAVUZE_STMT(c) Py_ssize_t n = length_of(df);
    DURAVUZE_STMT(c) py::object rows = c.builtin("range")(rolling_window, n);
    DURAVUZE_STMT(c) return decide<signals::kThresholdRules>(mode, position, {data, average, {}, {}, threshold, constants.zero_float},
                                                 rows, n);
}

// ---------------------------------------------------------------------------
// entry_exit_band

DURAVUZE_DEF_LINE(entry_exit_band)
static py::object entry_exit_band(Call& c, py::handle df, py::handle rolling_window, py::handle duravuze_mode) {
    DURAVUZE_STMT(c) py::object upper_band = df["upper_band"].attr("values");
    DURAVUZE_STMT(c) py::object lower_band = df["lower_band"].attr("values");
    DURAVUZE_STMT(c) py::object sma = df["sma"].attr("values");
    DURAVUZE_STMT(c) py::object ema = df["ema"].attr("values");
    DURAVUZE_STMT(c) py::object wma = df["wma"].attr("values");
    DURAVUZE_STMT(c) py::object data = df["data"].attr("values");
    DURAVUZE_STMT(c) py::object nan = c.global("np").attr("nan");
    DURAVUZE_STMT(c) py::object position = repeat_list(nan, rolling_window);
    DURAVUZE_STMT(c) int mode = find_mode(signals::kBandModes, duravuze_mode);
    if (mode < 0) {
        DURAVUZE_STMT(c) c.print(warning_line(format_of(duravuze_mode)));
        return position;
    }
    // The band frame's average columns, indexed like kAverages.
    const py::object* averages[] = {nullptr, &sma, &ema, &wma};
    const Avg which = kBandRules[mode].avg;
    py::handle average = which == Avg::None ? py::handle() : py::handle(*averages[(int)which]);
    DURAVUZE_STMT(c) Py_ssize_t n = length_of(df);
    DURAVUZE_STMT(c) py::object rows = c.builtin("range")(rolling_window, n);
    DURAVUZE_STMT(c) return decide<signals::kBandRules>(mode, position, {data, average, upper_band, lower_band, {}, nan}, rows,
                                            n);
}

// ---------------------------------------------------------------------------
// entry_exit_macd

DURAVUZE_DEF_LINE(entry_exit_macd)
static py::object entry_exit_macd(Call& c, py::handle df, py::handle rolling_window1, py::handle rolling_window2) {
    DURAVUZE_STMT(c) py::handle rolling_window = truth(compare(rolling_window1, rolling_window2, Py_GT)) ? rolling_window1
                                                                                            : rolling_window2;
    DURAVUZE_STMT(c) py::object nan = c.global("np").attr("nan");
    DURAVUZE_STMT(c) py::object position = repeat_list(nan, rolling_window);
    DURAVUZE_STMT(c) py::object macd = df["MACD"].attr("values");
    DURAVUZE_STMT(c) py::object signal = df["Signal"].attr("values");
    DURAVUZE_STMT(c) Py_ssize_t n = length_of(df);
    DURAVUZE_STMT(c) py::object rows = c.builtin("range")(rolling_window, n);
    DURAVUZE_STMT(c) return decide<kMacdRules>(0, position, {macd, signal, {}, {}, {}, nan}, rows, n);
}

// ---------------------------------------------------------------------------
// Module body.

static constexpr FunctionDef functions[] = {
    {.name = "entry_exit_threshold",
     .params = {"df", "rolling_window", "threshold", "duravuze_mode"},
     .locals = {"data", "position", "i", "sma", "upper_threshold", "lower_threshold", "ema", "wma"},
     .def_line = entry_exit_threshold_line,
     .body = body<entry_exit_threshold>()},
    {.name = "entry_exit_band",
     .params = {"df", "rolling_window", "duravuze_mode"},
     .locals = {"upper_band", "lower_band", "sma", "ema", "wma", "data", "position", "i"},
     .def_line = entry_exit_band_line,
     .body = body<entry_exit_band>()},
    {.name = "entry_exit_macd",
     .params = {"df", "rolling_window1", "rolling_window2"},
     .locals = {"rolling_window", "position", "macd", "signal", "i"},
     .def_line = entry_exit_macd_line,
     .body = body<entry_exit_macd>()},
};
static_assert(well_formed(functions));

static void module_body(Call& c, PyObject* m) {
    DURAVUZE_STMT(c) load_builtins(m);
    DURAVUZE_STMT(c) if (!check_forced_recorder()) throw py::error_already_set();
    DURAVUZE_STMT(c) py::object numpy = import_module("numpy");
    DURAVUZE_STMT(c) bind_global(m, "np", numpy);
    DURAVUZE_STMT(c) bind_global(m, "formula", import_module("Duravuze.formula"));
    DURAVUZE_STMT(c) constants.load(numpy);
    for (const FunctionDef& fn : functions) {
        DURAVUZE_STMT(c) bind_global(m, fn.name, make_function(fn, c.globals));
    }
}

static const ModuleInfo info = {
    "signalbook", "Duravuze.signalbook", "cpp/modules/signalbook.cpp", {"range", "print"}, module_body,
};

}  // namespace duravuze::signalbook

PyMODINIT_FUNC PyInit_signalbook(void) { return duravuze::module_init(duravuze::signalbook::info); }
