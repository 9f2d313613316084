// Duravuze.signalbook: position series from indicator columns under named rules.
//
// The three functions share one frame: read the columns, build the warm-up
// block, pick the rule by its mode string, then decide every bar after the
// warm-up.  Bars are decided by the evaluator of signal_rules.hpp, either over
// Python objects (exact for every input) or, when the columns are float64
// arrays and the levels plain numbers, over raw doubles; both give the same
// list, with the same objects in it.
#include "runtime.hpp"
#include "signal_rules.hpp"

#include <cmath>

namespace duravuze::signalbook {

using signals::Levels;
using signals::Op;
using signals::Rule;
using signals::Val;

// Objects kept for the life of the process (ints are the interpreter's own
// cached small ints).
struct Constants {
    PyObject* zero_float;  // the 0.0 of the threshold warm-up block
    PyObject* one;
    PyObject* minus_one;
    PyObject* zero;
    PyObject* ndarray;  // numpy.ndarray
    bool immortal_ints;  // the interpreter never counts references to 1, -1 and 0
};
static Constants k;

static PyObject* int_outcome(int v) { return v == 1 ? k.one : v == -1 ? k.minus_one : k.zero; }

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
        std::string_view m(s, (size_t)size);
        for (size_t j = 0; j < N; ++j)
            if (modes[j] == m) return (int)j;
        return -1;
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
// Exact evaluation over Python objects.

struct ObjectKind {
    static constexpr bool eager = false;
    // Arrays of the call (borrowed; the frame keeps them alive).
    PyObject* data = nullptr;
    PyObject* avg = nullptr;
    PyObject* upper = nullptr;  // band columns, or nullptr for a scalar threshold
    PyObject* lower = nullptr;
    PyObject* threshold = nullptr;
    PyObject* position = nullptr;
    // Computed once per call, at first use.
    py::object neg_t, one_plus_t, one_minus_t;
    // Values of the bar being decided, fetched at first use.
    ptrdiff_t i = 0;
    py::object index, d, a, hi, lo, u, l, p;

    static PyObject* at(PyObject* array, py::object& slot, py::handle index) {
        if (!slot) slot = steal_or_throw(PyObject_GetItem(array, index.ptr()));
        return slot.ptr();
    }

    void begin_row(ptrdiff_t row) {
        i = row;
        index = steal_or_throw(PyLong_FromSsize_t(row));
        d = a = hi = lo = u = l = p = py::object();
    }

    template <Val V>
    PyObject* get() {
        if constexpr (V == Val::D) return at(data, d, index);
        if constexpr (V == Val::A) return at(avg, a, index);
        if constexpr (V == Val::Z) return k.zero;
        if constexpr (V == Val::U) return u.ptr();
        if constexpr (V == Val::L) return l.ptr();
        if constexpr (V == Val::T) return upper ? at(upper, hi, index) : threshold;
        if constexpr (V == Val::NT) {
            if (lower) return at(lower, lo, index);
            if (!neg_t) neg_t = negative(threshold);
            return neg_t.ptr();
        }
        return nullptr;
    }

    template <Op O>
    bool compare(PyObject* x, PyObject* y) {
        constexpr int op = O == Op::LT ? Py_LT : O == Op::GT ? Py_GT : O == Op::LE ? Py_LE : Py_GE;
        return truth(duravuze::compare(x, y, op));
    }

    template <Levels Lv>
    void levels() {
        PyObject* avg_value = get<Val::A>();
        if (!one_plus_t) one_plus_t = add(k.one, threshold);
        if (!one_minus_t) one_minus_t = sub(k.one, threshold);
        bool positive = Lv == Levels::Plain || truth(duravuze::compare(avg_value, k.zero_float, Py_GT));
        if (positive) {
            u = mul(avg_value, one_plus_t);
            l = mul(avg_value, one_minus_t);
        } else {
            u = mul(avg_value, one_minus_t);
            l = mul(avg_value, one_plus_t);
        }
    }

    // position[i - 1], with list indexing rules.
    PyObject* previous() {
        if (!p) {
            Py_ssize_t size = PyList_GET_SIZE(position);
            Py_ssize_t idx = i - 1;
            if (idx < 0) idx += size;
            if (idx < 0 || idx >= size) {
                PyErr_SetString(PyExc_IndexError, "list index out of range");
                throw py::error_already_set();
            }
            p = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(position, idx));
        }
        return p.ptr();
    }

    template <int V>
    bool prev_is() {
        PyObject* value = previous();
        return truth(duravuze::compare(value, int_outcome(V), Py_EQ));
    }

    void push(int outcome) {
        if (PyList_Append(position, int_outcome(outcome)) < 0) throw py::error_already_set();
    }
    void hold() {
        py::object carried = py::reinterpret_borrow<py::object>(previous());
        if (PyList_Append(position, carried.ptr()) < 0) throw py::error_already_set();
    }
};

// ---------------------------------------------------------------------------
// Evaluation over raw doubles.

// A float64 column read in place, strides and all.
struct Column {
    Py_buffer view{};
    bool held = false;
    const char* base = nullptr;
    ptrdiff_t stride = 0;

    Column() = default;
    Column(const Column&) = delete;
    Column& operator=(const Column&) = delete;
    ~Column() {
        if (held) PyBuffer_Release(&view);
    }

    // True when `array` is a one-dimensional numpy float64 array of native
    // byte order with at least `n` entries: then indexing it yields float64
    // scalars whose comparisons are those of C doubles.
    bool open(py::handle array, Py_ssize_t n) {
        if (!array || Py_TYPE(array.ptr()) != (PyTypeObject*)k.ndarray) return false;
        if (PyObject_GetBuffer(array.ptr(), &view, PyBUF_RECORDS_RO) < 0) {
            PyErr_Clear();
            return false;
        }
        held = true;
        bool ok = view.ndim == 1 && view.itemsize == 8 && view.format && std::strcmp(view.format, "d") == 0 &&
                  view.shape[0] >= n;
        base = (const char*)view.buf;
        stride = view.strides ? view.strides[0] : 8;
        return ok;
    }
    double operator[](ptrdiff_t i) const {
        double v;
        std::memcpy(&v, base + i * stride, sizeof v);
        return v;
    }
};

// Reads a plain float, or an int that a double holds exactly.
static bool exact_double(py::handle o, double& out) {
    if (PyFloat_CheckExact(o.ptr())) {
        out = PyFloat_AS_DOUBLE(o.ptr());
        return true;
    }
    if (PyLong_CheckExact(o.ptr())) {
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(o.ptr(), &overflow);
        if (overflow || (v == -1 && PyErr_Occurred())) {
            PyErr_Clear();
            return false;
        }
        constexpr long long limit = 1LL << 53;
        if (v > limit || v < -limit) return false;
        out = (double)v;
        return true;
    }
    return false;
}

struct DoubleKind {
    static constexpr bool eager = false;
    // Entries are tracked by slot (signals::outcome_slot): the int 0, the int
    // 1, the warm-up object, the int -1.
    static constexpr int kEmpty = 5;  // no previous entry (window 0, first bar)

    // Columns as base pointer and byte stride (copied in, so the loop keeps
    // them in registers).
    const char *data = nullptr, *avg = nullptr, *upper = nullptr, *lower = nullptr;
    ptrdiff_t data_step = 0, avg_step = 0, upper_step = 0, lower_step = 0;
    double t = 0, nt = 0;
    double factors[2] = {};     // 1 - t, 1 + t
    PyObject** out = nullptr;   // items of the result list; references are settled at the end
    PyObject* objects[4] = {};  // by slot
    int last = kEmpty;          // slot of the last entry
    ptrdiff_t i = 0;
    double u = 0, l = 0;

    static double load(const char* base, ptrdiff_t step, ptrdiff_t i) {
        double v;
        std::memcpy(&v, base + i * step, sizeof v);
        return v;
    }

    void begin_row(ptrdiff_t row) { i = row; }

    template <Val V>
    double get() {
        if constexpr (V == Val::D) return load(data, data_step, i);
        if constexpr (V == Val::A) return load(avg, avg_step, i);
        if constexpr (V == Val::Z) return 0.0;
        if constexpr (V == Val::U) return u;
        if constexpr (V == Val::L) return l;
        if constexpr (V == Val::T) return upper ? load(upper, upper_step, i) : t;
        if constexpr (V == Val::NT) return lower ? load(lower, lower_step, i) : nt;
        return 0.0;
    }

    template <Op O>
    static bool compare(double x, double y) {
        if constexpr (O == Op::LT) return x < y;
        if constexpr (O == Op::GT) return x > y;
        if constexpr (O == Op::LE) return x <= y;
        return x >= y;
    }

    template <Levels Lv>
    void levels() {
        const double avg_value = get<Val::A>();
        const int positive = Lv == Levels::Plain || avg_value > 0.0;
        u = avg_value * factors[positive];
        l = avg_value * factors[1 - positive];
    }

    [[noreturn]] [[gnu::cold]] [[gnu::noinline]] static void no_previous() {
        PyErr_SetString(PyExc_IndexError, "list index out of range");
        throw py::error_already_set();
    }

    template <int V>
    bool prev_is() {
        if (last == kEmpty) [[unlikely]]
            no_previous();
        return last == signals::outcome_slot(V);
    }

    void push(int outcome) {
        last = signals::outcome_slot(outcome);
        out[i] = objects[last];
    }
    void hold() {
        if (last == kEmpty) [[unlikely]]
            no_previous();
        out[i] = objects[last];
    }

    // The list starts as `[warm] * n`, with a reference to the warm-up object
    // in every entry; entries are then overwritten up to `end` without
    // touching reference counts.  This settles the counts: the warm-up object
    // keeps a leading run, every later entry up to `end` is an int.
    void settle(ptrdiff_t end) const {
        PyObject* warm = objects[signals::kWarmSlot];
        ptrdiff_t run = 0;
        while (run < end && out[run] == warm) ++run;
        if (end > run) Py_SET_REFCNT(warm, Py_REFCNT(warm) - (end - run));
        if (!k.immortal_ints) {
            Py_ssize_t uses[4] = {};
            for (ptrdiff_t j = run; j < end; ++j)
                for (int s = 0; s < 4; ++s) uses[s] += out[j] == objects[s];
            for (int s = 0; s < 4; ++s)
                if (s != signals::kWarmSlot && uses[s]) Py_SET_REFCNT(objects[s], Py_REFCNT(objects[s]) + uses[s]);
        }
    }
};

// Every bar after the first decided one: the previous entry always exists,
// so the rule runs eagerly (see signal_rules.hpp): one table step per bar.
struct EagerDoubleKind : DoubleKind {
    static constexpr bool eager = true;

    explicit EagerDoubleKind(const DoubleKind& d) : DoubleKind(d) {}

    // `packed` holds the slot of this bar's entry for each slot of the
    // previous one, two bits each.
    void step(unsigned packed) {
        last = int(packed >> (2 * last)) & 3;
        out[i] = objects[last];
    }

    // For rules that never read the previous entry: `s` is the slot of the
    // outcome, or signals::kHoldSlot.
    void decide(int s) {
        // Holds and decisions alternate unpredictably, so this must be a
        // conditional move, not a branch (compilers pick a branch here).
#if defined(__x86_64__) && defined(__GNUC__)
        asm("cmpl %[hold], %[s]\n\tcmovnel %[s], %[last]"
            : [last] "+r"(last)
            : [s] "r"(s), [hold] "i"(signals::kHoldSlot)
            : "cc");
#else
        const int held = -int(s == signals::kHoldSlot);  // all ones on a hold
        last = (last & held) | (s & ~held);
#endif
        out[i] = objects[last];
    }
};

// ---------------------------------------------------------------------------
// The shared row loop: decides bars `first` to `n - 1` under `rules[index]`.
//
// `position` holds the warm-up block of `first` entries of `warm` (when
// `first` is not negative).  The double path runs when every column that the
// rule reads is a float64 array covering the frame, the levels are plain
// numbers, the window is an int from 0 to n and the warm-up object is a float
// equal to neither 1 nor -1; otherwise the object path runs.

struct Inputs {
    py::handle data, avg, upper, lower, threshold, warm;
};

template <const auto& Rules>
static py::object decide(size_t index, py::object position, const Inputs& in, py::handle rolling_window,
                         Py_ssize_t n) {
    const Rule& rule = Rules[index];
    Py_ssize_t first = PyNumber_AsSsize_t(rolling_window.ptr(), PyExc_OverflowError);
    if (first == -1 && PyErr_Occurred()) throw py::error_already_set();

    bool native = PyLong_Check(rolling_window.ptr()) && first >= 0 && first <= n &&
                  PyFloat_CheckExact(in.warm.ptr()) && PyFloat_AS_DOUBLE(in.warm.ptr()) != 1.0 &&
                  PyFloat_AS_DOUBLE(in.warm.ptr()) != -1.0 && PyList_CheckExact(position.ptr()) &&
                  PyList_GET_SIZE(position.ptr()) == first;
    DoubleKind dk;
    Column data, avg, upper, lower;
    if (native) native = data.open(in.data, n);
    if (native && signals::uses(rule, Val::A)) native = avg.open(in.avg, n);
    if (native && in.upper) native = upper.open(in.upper, n) && lower.open(in.lower, n);
    const bool levels = signals::uses(rule, Val::T) || signals::uses(rule, Val::NT) || rule.levels != Levels::None;
    if (native && !in.upper && levels) native = exact_double(in.threshold, dk.t);

    if (native) {
        dk.data = data.base;
        dk.data_step = data.stride;
        dk.avg = avg.base;
        dk.avg_step = avg.stride;
        if (in.upper) {
            dk.upper = upper.base;
            dk.upper_step = upper.stride;
            dk.lower = lower.base;
            dk.lower_step = lower.stride;
        }
        dk.nt = -dk.t;
        dk.factors[0] = 1.0 - dk.t;
        dk.factors[1] = 1.0 + dk.t;
        dk.objects[signals::outcome_slot(0)] = k.zero;
        dk.objects[signals::outcome_slot(1)] = k.one;
        dk.objects[signals::outcome_slot(-1)] = k.minus_one;
        dk.objects[signals::kWarmSlot] = in.warm.ptr();
        // `[warm] * n`: the allocator reuses memory for this as for any list
        // (a fresh zeroed block would fault in page by page).
        py::object result = repeat_list(in.warm, py::int_(n));
        dk.out = ((PyListObject*)result.ptr())->ob_item;
        if (first > 0) dk.last = signals::kWarmSlot;
        Py_ssize_t next = first;
        if (next < n && dk.last == DoubleKind::kEmpty) {
            // Window 0: the first bar may read the still empty list.  If it
            // raises, nothing was overwritten and the list is dropped whole.
            signals::runners<DoubleKind, Rules>[index](dk, next, next + 1);
            ++next;
        }
        EagerDoubleKind ek(dk);
        signals::runners<EagerDoubleKind, Rules>[index](ek, next, n);
        ek.settle(n);
        return result;
    }

    ObjectKind ok;
    ok.data = in.data.ptr();
    ok.avg = in.avg.ptr();
    ok.upper = in.upper.ptr();
    ok.lower = in.lower.ptr();
    ok.threshold = in.threshold.ptr();
    ok.position = position.ptr();
    signals::runners<ObjectKind, Rules>[index](ok, first, n);
    return position;
}

// ---------------------------------------------------------------------------
// entry_exit_threshold

static const char* const kAverageFunction[] = {"", "rolling_mean", "rolling_ema", "rolling_wma"};
static const char* const kAverageColumn[] = {"", "processed_sma", "processed_ema", "processed_wma"};

DEF_LINE(entry_exit_threshold)
static py::object entry_exit_threshold(Call& c, py::handle df, py::handle rolling_window, py::handle threshold,
                                       py::handle duravuze_mode) {
    STMT py::object data = df["processed_data"].attr("values");
    STMT py::object position = repeat_list(k.zero_float, rolling_window);
    STMT int mode = find_mode(signals::kThresholdModes, duravuze_mode);
    if (mode < 0) {
        STMT c.print(warning_line(str_of(duravuze_mode)));
        return position;
    }
    const Rule& rule = signals::kThresholdRules[mode];
    py::object average;
    if (rule.avg != signals::Avg::None) {
        const int x = (int)rule.avg;
        STMT py::object average_of = c.global("formula").attr(kAverageFunction[x]);
        STMT py::object result = average_of(df["processed_data"], rolling_window);
        STMT df[kAverageColumn[x]] = result;
        STMT average = df[kAverageColumn[x]].attr("values");
    }
    STMT Py_ssize_t n = length_of(df);
    STMT c.builtin("range")(rolling_window, n);
    STMT return decide<signals::kThresholdRules>(mode, position, {data, average, {}, {}, threshold, k.zero_float},
                                                 rolling_window, n);
}

// ---------------------------------------------------------------------------
// entry_exit_band

DEF_LINE(entry_exit_band)
static py::object entry_exit_band(Call& c, py::handle df, py::handle rolling_window, py::handle duravuze_mode) {
    STMT py::object upper_band = df["upper_band"].attr("values");
    STMT py::object lower_band = df["lower_band"].attr("values");
    STMT py::object sma = df["sma"].attr("values");
    STMT py::object ema = df["ema"].attr("values");
    STMT py::object wma = df["wma"].attr("values");
    STMT py::object data = df["data"].attr("values");
    STMT py::object nan = c.global("np").attr("nan");
    STMT py::object position = repeat_list(nan, rolling_window);
    STMT int mode = find_mode(signals::kBandModes, duravuze_mode);
    if (mode < 0) {
        STMT c.print(warning_line(format_of(duravuze_mode)));
        return position;
    }
    const py::object* averages[] = {nullptr, &sma, &ema, &wma};
    const signals::Avg which = signals::kBandRules[mode].avg;
    py::handle average = which == signals::Avg::None ? py::handle() : py::handle(*averages[(int)which]);
    STMT Py_ssize_t n = length_of(df);
    STMT c.builtin("range")(rolling_window, n);
    STMT return decide<signals::kBandRules>(mode, position, {data, average, upper_band, lower_band, {}, nan},
                                            rolling_window, n);
}

// ---------------------------------------------------------------------------
// entry_exit_macd

static constexpr std::array<Rule, 1> kMacdRules = {signals::kMacd};

DEF_LINE(entry_exit_macd)
static py::object entry_exit_macd(Call& c, py::handle df, py::handle rolling_window1, py::handle rolling_window2) {
    STMT py::handle rolling_window = truth(compare(rolling_window1, rolling_window2, Py_GT)) ? rolling_window1
                                                                                            : rolling_window2;
    STMT py::object nan = c.global("np").attr("nan");
    STMT py::object position = repeat_list(nan, rolling_window);
    STMT py::object macd = df["MACD"].attr("values");
    STMT py::object signal = df["Signal"].attr("values");
    STMT Py_ssize_t n = length_of(df);
    STMT c.builtin("range")(rolling_window, n);
    STMT return decide<kMacdRules>(0, position, {macd, signal, {}, {}, {}, nan}, rolling_window, n);
}

// ---------------------------------------------------------------------------
// Module body.

static const FunctionDef functions[] = {
    {"entry_exit_threshold", {"df", "rolling_window", "threshold", "duravuze_mode"},
     {"data", "position", "i", "sma", "upper_threshold", "lower_threshold", "ema", "wma"}, nullptr,
     entry_exit_threshold_line, body<entry_exit_threshold>},
    {"entry_exit_band", {"df", "rolling_window", "duravuze_mode"},
     {"upper_band", "lower_band", "sma", "ema", "wma", "data", "position", "i"}, nullptr, entry_exit_band_line,
     body<entry_exit_band>},
    {"entry_exit_macd", {"df", "rolling_window1", "rolling_window2"},
     {"rolling_window", "position", "macd", "signal", "i"}, nullptr, entry_exit_macd_line, body<entry_exit_macd>},
};

static void module_body(Call& c, PyObject* m) {
    STMT load_builtins(m);
    STMT py::object numpy = import_module("numpy");
    STMT bind_global(m, "np", numpy);
    STMT bind_global(m, "formula", import_module("Duravuze.formula"));
    if (!k.zero_float) {
        STMT k.ndarray = py::object(numpy.attr("ndarray")).release().ptr();
        k.zero_float = PyFloat_FromDouble(0.0);
        k.one = PyLong_FromLong(1);
        k.minus_one = PyLong_FromLong(-1);
        k.zero = PyLong_FromLong(0);
        if (!k.zero_float || !k.one || !k.minus_one || !k.zero) throw py::error_already_set();
        k.immortal_ints = true;
        for (PyObject* v : {k.one, k.minus_one, k.zero}) {
            Py_ssize_t before = Py_REFCNT(v);
            Py_INCREF(v);
            k.immortal_ints = k.immortal_ints && Py_REFCNT(v) == before;
            Py_DECREF(v);
        }
    }
    for (const FunctionDef& fn : functions) {
        STMT bind_global(m, fn.name, make_function(fn, c.globals));
    }
}

static const ModuleInfo info = {
    "signalbook", "Duravuze.signalbook", "Duravuze/signalbook.cpp", {"range", "print"}, module_body,
};

}  // namespace duravuze::signalbook

PyMODINIT_FUNC PyInit_signalbook(void) { return duravuze::module_init(duravuze::signalbook::info); }
