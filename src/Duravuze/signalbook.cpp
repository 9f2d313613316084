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

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <vector>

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
    PyObject* float64;  // numpy.float64
    PyObject* float32;  // numpy.float32
    PyObject* floating_array;  // pandas.arrays.FloatingArray, once pandas is loaded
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
//
// Operands are read as the rule's Python statements read them: every
// comparison fetches its operands afresh (`data[i]`, `position[i-1]`, `-t`
// computed at each use), and the band levels are `A * (1 + t)` and
// `A * (1 - t)` with A fetched for each.  Appends and holds go through the
// list's own `append` and item access unless the list is exactly a list.

struct ObjectKind {
    static constexpr bool eager = false;
    // Arrays of the call (borrowed; the frame keeps them alive).
    PyObject* data = nullptr;
    PyObject* avg = nullptr;
    PyObject* upper = nullptr;  // band columns, or nullptr for a scalar threshold
    PyObject* lower = nullptr;
    PyObject* threshold = nullptr;
    PyObject* position = nullptr;
    bool plain_list = false;  // `position` is exactly a list: its reads and appends have no side effects
    ptrdiff_t i = 0;
    py::object index, u, l;

    static py::object item(PyObject* array, const py::object& key) {
        return steal_or_throw(PyObject_GetItem(array, key.ptr()));
    }

    void begin_row(ptrdiff_t row) {
        i = row;
        index = steal_or_throw(PyLong_FromSsize_t(row));
    }

    template <Val V>
    py::object get() {
        if constexpr (V == Val::D) return item(data, index);
        if constexpr (V == Val::A) return item(avg, index);
        if constexpr (V == Val::Z) return py::reinterpret_borrow<py::object>(k.zero);
        if constexpr (V == Val::U) return u;
        if constexpr (V == Val::L) return l;
        if constexpr (V == Val::T) return upper ? item(upper, index) : py::reinterpret_borrow<py::object>(threshold);
        if constexpr (V == Val::NT) return lower ? item(lower, index) : negative(threshold);
        return py::object();
    }

    template <Op O>
    bool compare(const py::object& x, const py::object& y) {
        constexpr int op = O == Op::LT ? Py_LT : O == Op::GT ? Py_GT : O == Op::LE ? Py_LE : Py_GE;
        return truth(duravuze::compare(x, y, op));
    }

    // `A * (1 + t)` (sign 1) or `A * (1 - t)` (sign -1).
    py::object level(int sign) {
        py::object a = get<Val::A>();
        py::object factor = sign > 0 ? add(k.one, threshold) : sub(k.one, threshold);
        return mul(a, factor);
    }

    template <Levels Lv>
    void levels() {
        bool positive = true;
        if constexpr (Lv == Levels::Signed) positive = truth(duravuze::compare(get<Val::A>(), k.zero_float, Py_GT));
        u = level(positive ? 1 : -1);
        l = level(positive ? -1 : 1);
    }

    // `position[i - 1]`
    py::object previous() {
        if (plain_list) {
            Py_ssize_t size = PyList_GET_SIZE(position);
            Py_ssize_t idx = i - 1;
            if (idx < 0) idx += size;
            if (idx < 0 || idx >= size) {
                PyErr_SetString(PyExc_IndexError, "list index out of range");
                throw py::error_already_set();
            }
            return py::reinterpret_borrow<py::object>(PyList_GET_ITEM(position, idx));
        }
        py::object key = steal_or_throw(PyLong_FromSsize_t(i - 1));
        return item(position, key);
    }

    template <int V>
    bool prev_is() {
        return truth(duravuze::compare(previous(), int_outcome(V), Py_EQ));
    }

    // `position.append(value)`: the method is looked up before the argument
    // is evaluated.
    template <class Value>
    void append(Value&& value) {
        if (plain_list) {
            py::object v = value();
            if (PyList_Append(position, v.ptr()) < 0) throw py::error_already_set();
            return;
        }
        py::object method = steal_or_throw(PyObject_GetAttrString(position, "append"));
        py::object v = value();
        steal_or_throw(PyObject_CallOneArg(method.ptr(), v.ptr()));
    }

    void push(int outcome) {
        append([&] { return py::reinterpret_borrow<py::object>(int_outcome(outcome)); });
    }
    void hold() {
        append([&] { return previous(); });
    }
};

// ---------------------------------------------------------------------------
// Evaluation over raw doubles.
//
// It runs only where it provably gives the object path's list: the columns a
// rule reads hold float64 or float32 values that item access would return as
// numpy scalars, the levels are numbers whose comparisons with those scalars
// are those of their double values (see Level), and the warm-up block is the
// fresh `[warm] * first` that the frame built.

// A float column read in place, strides and all: a numpy array, or the data
// of a pandas nullable float array with no missing value among the rows.
struct Column {
    Py_buffer view{};
    bool held = false;
    const char* base = nullptr;
    ptrdiff_t stride = 0;
    bool single = false;  // float32 elements

    Column() = default;
    Column(const Column&) = delete;
    Column& operator=(const Column&) = delete;
    ~Column() {
        if (held) PyBuffer_Release(&view);
    }

    // A one-dimensional float64 or float32 numpy array of native byte order
    // with at least `n` entries.
    bool open_array(PyObject* array, Py_ssize_t n) {
        if (!array || Py_TYPE(array) != (PyTypeObject*)k.ndarray) return false;
        if (PyObject_GetBuffer(array, &view, PyBUF_RECORDS_RO) < 0) {
            PyErr_Clear();
            return false;
        }
        held = true;
        if (view.ndim != 1 || !view.format || view.shape[0] < n) return false;
        if (view.itemsize == 8 && std::strcmp(view.format, "d") == 0)
            single = false;
        else if (view.itemsize == 4 && std::strcmp(view.format, "f") == 0)
            single = true;
        else
            return false;
        base = (const char*)view.buf;
        stride = view.strides ? view.strides[0] : view.itemsize;
        return true;
    }

    // `array[i]` of a pandas FloatingArray is `array._data[i]` where
    // `array._mask[i]` is false, so with no mask set among the first `n`
    // rows its values are those of `_data`.
    bool open_masked(PyObject* array, Py_ssize_t n) {
        if (std::strcmp(Py_TYPE(array)->tp_name, "FloatingArray") != 0) return false;
        if (!k.floating_array) {
            // pandas is loaded (it made this array): keep its type for the process.
            py::object arrays = py::reinterpret_steal<py::object>(PyImport_GetModule(py::str("pandas.arrays").ptr()));
            PyObject* type = arrays ? PyObject_GetAttrString(arrays.ptr(), "FloatingArray") : nullptr;
            if (type && PyType_Check(type))
                k.floating_array = type;
            else
                Py_XDECREF(type);
            PyErr_Clear();
        }
        if (!k.floating_array || Py_TYPE(array) != (PyTypeObject*)k.floating_array) return false;
        py::object values = py::reinterpret_steal<py::object>(PyObject_GetAttrString(array, "_data"));
        py::object mask = py::reinterpret_steal<py::object>(PyObject_GetAttrString(array, "_mask"));
        if (!values || !mask) {
            PyErr_Clear();
            return false;
        }
        Column bits;
        if (Py_TYPE(mask.ptr()) != (PyTypeObject*)k.ndarray ||
            PyObject_GetBuffer(mask.ptr(), &bits.view, PyBUF_RECORDS_RO) < 0) {
            PyErr_Clear();
            return false;
        }
        bits.held = true;
        if (bits.view.ndim != 1 || bits.view.itemsize != 1 || !bits.view.format ||
            std::strcmp(bits.view.format, "?") != 0 || bits.view.shape[0] < n)
            return false;
        const char* m = (const char*)bits.view.buf;
        const ptrdiff_t step = bits.view.strides ? bits.view.strides[0] : 1;
        for (Py_ssize_t j = 0; j < n; ++j)
            if (m[j * step]) return false;
        return open_array(values.ptr(), n);
    }

    bool open(py::handle array, Py_ssize_t n) {
        if (!array) return false;
        return open_array(array.ptr(), n) || (!held && open_masked(array.ptr(), n));
    }
};

// A scalar level `t` (the threshold) as the comparisons of numpy scalars see
// it.  Python floats and ints are "weak" under numpy's promotion rules: next
// to a float32 element they are first rounded to float32.  numpy float64 and
// float32 scalars keep their own precision, and a float32 next to a float64
// element compares in float64, where it is exact.
struct Level {
    double value = 0;     // t as a double (exact)
    bool weak = false;    // a Python float or int
    bool single = false;  // a numpy float32

    bool read(py::handle o) {
        PyObject* p = o.ptr();
        if (PyFloat_CheckExact(p) || Py_TYPE(p) == (PyTypeObject*)k.float64) {
            value = PyFloat_AS_DOUBLE(p);
            weak = PyFloat_CheckExact(p);
            return true;
        }
        if (Py_TYPE(p) == (PyTypeObject*)k.float32) {
            value = PyFloat_AsDouble(p);  // exact: every float32 is a double
            if (value == -1.0 && PyErr_Occurred()) {
                PyErr_Clear();
                return false;
            }
            single = true;
            return true;
        }
        if (PyLong_CheckExact(p)) {
            int overflow = 0;
            long long v = PyLong_AsLongLongAndOverflow(p, &overflow);
            if (overflow || (v == -1 && PyErr_Occurred())) {
                PyErr_Clear();
                return false;
            }
            constexpr long long limit = 1LL << 53;
            if (v > limit || v < -limit) return false;
            value = (double)v;
            weak = true;
            return true;
        }
        return false;
    }

    // The value that `element OP t` compares with, for elements of the given
    // width; false when numpy would have to report an overflow in the cast.
    bool against(bool single_elements, double& out) const {
        out = value;
        if (!(single_elements && weak)) return true;
        const float rounded = (float)value;
        if (std::isinf(rounded) && !std::isinf(value)) return false;
        out = rounded;
        return true;
    }

    // `1 + t` and `1 - t` as Python or numpy computes them.
    double one_plus() const { return single ? (double)(1.0f + (float)value) : 1.0 + value; }
    double one_minus() const { return single ? (double)(1.0f - (float)value) : 1.0 - value; }
};

// True where numpy could report an overflow, an invalid operation or an
// underflow for the product p = a * f (NaN operands report nothing).  Erring
// on the side of true is safe: the call then runs on the object path.
static inline bool product_may_warn(double a, double f, double p) {
    constexpr double inf = HUGE_VAL;
    const double ap = std::fabs(p);
    const bool operands = (a == a) & (f == f);
    const bool invalid = p != p;
    const bool overflow = (ap == inf) & (std::fabs(a) != inf) & (std::fabs(f) != inf);
    const bool underflow = (ap < DBL_MIN) & ((ap != 0.0) | ((a != 0.0) & (f != 0.0)));
    return operands & (invalid | overflow | underflow);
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
    bool suspect = false;       // a band level may have made numpy warn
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
        suspect |= product_may_warn(avg_value, factors[positive], u) |
                   product_may_warn(avg_value, factors[1 - positive], l);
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

// Rows are decided in blocks; between blocks pending signals are handled
// (Ctrl-C raises KeyboardInterrupt within a block) and the thread may park
// at interpreter exit.
inline constexpr ptrdiff_t kNativeBlock = 16384;
inline constexpr ptrdiff_t kObjectBlock = 512;

static void between_blocks() {
    if (PyErr_CheckSignals() < 0) throw py::error_already_set();
    exit_point();
}

// One column as the double loop reads it: in place when it holds float64,
// or a block at a time widened from float32 into a buffer.
struct ColumnFeed {
    const Column* column = nullptr;
    std::vector<double> buffer;

    // Points `base`/`step` at the column's values for rows [first, last).
    void feed(ptrdiff_t first, ptrdiff_t last, const char*& base, ptrdiff_t& step) {
        if (!column) return;
        if (!column->single) {
            base = column->base;
            step = column->stride;
            return;
        }
        if (buffer.empty()) buffer.resize(kNativeBlock);
        const char* src = column->base + first * column->stride;
        for (ptrdiff_t j = 0; j < last - first; ++j) {
            float v;
            std::memcpy(&v, src + j * column->stride, sizeof v);
            buffer[j] = v;
        }
        // Row r of the block lives at buffer[r - first].
        base = (const char*)((uintptr_t)buffer.data() - (uintptr_t)(first * (ptrdiff_t)sizeof(double)));
        step = sizeof(double);
    }
};

// ---------------------------------------------------------------------------
// The shared row loop: decides the bars of `rows` (the frame's
// `range(rolling_window, len(df))`) under `rules[index]`.
//
// `position` holds the warm-up block, `[warm] * rolling_window`.

struct Inputs {
    py::handle data, avg, upper, lower, threshold, warm;
};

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

template <const auto& Rules>
static py::object decide_native(size_t index, const Inputs& in, Py_ssize_t first, Py_ssize_t n, bool& declined) {
    const Rule& rule = Rules[index];
    declined = true;
    if (first < 0 || first > n || !PyFloat_CheckExact(in.warm.ptr()) || PyFloat_AS_DOUBLE(in.warm.ptr()) == 1.0 ||
        PyFloat_AS_DOUBLE(in.warm.ptr()) == -1.0)
        return py::object();
    Column data, avg, upper, lower;
    if (!data.open(in.data, n)) return py::object();
    const bool reads_avg = signals::uses(rule, Val::A);
    if (reads_avg && !avg.open(in.avg, n)) return py::object();
    // `A * (1 + t)` of a float32 average would be a float32 product.
    if (reads_avg && avg.single && rule.levels != Levels::None) return py::object();
    if (in.upper && !(upper.open(in.upper, n) && lower.open(in.lower, n))) return py::object();

    DoubleKind dk;
    const bool reads_level = signals::uses(rule, Val::T) || signals::uses(rule, Val::NT) || rule.levels != Levels::None;
    if (!in.upper && reads_level) {
        Level t;
        if (!t.read(in.threshold) || !t.against(data.single, dk.t)) return py::object();
        dk.nt = -dk.t;
        dk.factors[0] = t.one_minus();
        dk.factors[1] = t.one_plus();
    }
    declined = false;

    dk.objects[signals::outcome_slot(0)] = k.zero;
    dk.objects[signals::outcome_slot(1)] = k.one;
    dk.objects[signals::outcome_slot(-1)] = k.minus_one;
    dk.objects[signals::kWarmSlot] = in.warm.ptr();
    // `[warm] * n`: the allocator reuses memory for this as for any list
    // (a fresh zeroed block would fault in page by page).
    py::object result = repeat_list(in.warm, py::int_(n));
    dk.out = ((PyListObject*)result.ptr())->ob_item;
    if (first > 0) dk.last = signals::kWarmSlot;

    ColumnFeed feeds[4];
    feeds[0].column = &data;
    if (reads_avg) feeds[1].column = &avg;
    if (in.upper) {
        feeds[2].column = &upper;
        feeds[3].column = &lower;
    }
    ptrdiff_t done = first;  // entries before `done` are decided
    try {
        while (done < n) {
            const ptrdiff_t end = std::min<ptrdiff_t>(done + kNativeBlock, n);
            feeds[0].feed(done, end, dk.data, dk.data_step);
            feeds[1].feed(done, end, dk.avg, dk.avg_step);
            feeds[2].feed(done, end, dk.upper, dk.upper_step);
            feeds[3].feed(done, end, dk.lower, dk.lower_step);
            ptrdiff_t next = done;
            if (dk.last == DoubleKind::kEmpty) {
                // Window 0: the first bar may read the still empty list.  If
                // it raises, nothing was overwritten and the list is dropped.
                signals::runners<DoubleKind, Rules>[index](dk, next, next + 1);
                ++next;
            }
            EagerDoubleKind ek(dk);
            signals::runners<EagerDoubleKind, Rules>[index](ek, next, end);
            static_cast<DoubleKind&>(dk) = ek;
            done = end;
            between_blocks();
        }
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        dk.settle(done);
        throw;
    }
    dk.settle(n);
    if (dk.suspect) {
        declined = true;  // numpy may have warned about a band level: let the object path run
        return py::object();
    }
    return result;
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
        bool declined = false;
        py::object result = decide_native<Rules>(index, in, first, n, declined);
        if (!declined) return result;
    }

    ObjectKind ok;
    ok.data = in.data.ptr();
    ok.avg = in.avg.ptr();
    ok.upper = in.upper.ptr();
    ok.lower = in.lower.ptr();
    ok.threshold = in.threshold.ptr();
    ok.position = position.ptr();
    ok.plain_list = PyList_CheckExact(position.ptr());
    for (ptrdiff_t done = first; done < n;) {
        const ptrdiff_t end = std::min<ptrdiff_t>(done + kObjectBlock, n);
        signals::runners<ObjectKind, Rules>[index](ok, done, end);
        done = end;
        between_blocks();
    }
    return position;
}

// ---------------------------------------------------------------------------
// entry_exit_threshold

static const char* const kAverageFunction[] = {"", "rolling_mean", "rolling_ema", "rolling_wma"};
static const char* const kAverageColumn[] = {"", "processed_sma", "processed_ema", "processed_wma"};

DURAVUZE_DEF_LINE(entry_exit_threshold)
static py::object entry_exit_threshold(Call& c, py::handle df, py::handle rolling_window, py::handle threshold,
                                       py::handle duravuze_mode) {
    DURAVUZE_STMT(c) py::object data = df["processed_data"].attr("values");
    DURAVUZE_STMT(c) py::object position = repeat_list(k.zero_float, rolling_window);
    DURAVUZE_STMT(c) int mode = find_mode(signals::kThresholdModes, duravuze_mode);
    if (mode < 0) {
        DURAVUZE_STMT(c) c.print(warning_line(str_of(duravuze_mode)));
        return position;
    }
    const Rule& rule = signals::kThresholdRules[mode];
    py::object average;
    if (rule.avg != signals::Avg::None) {
        const int x = (int)rule.avg;
        DURAVUZE_STMT(c) py::object average_of = c.global("formula").attr(kAverageFunction[x]);
        DURAVUZE_STMT(c) py::object result = average_of(df["processed_data"], rolling_window);
        DURAVUZE_STMT(c) df[kAverageColumn[x]] = result;
        DURAVUZE_STMT(c) average = df[kAverageColumn[x]].attr("values");
    }
    DURAVUZE_STMT(c) Py_ssize_t n = length_of(df);
    DURAVUZE_STMT(c) py::object rows = c.builtin("range")(rolling_window, n);
    DURAVUZE_STMT(c) return decide<signals::kThresholdRules>(mode, position, {data, average, {}, {}, threshold, k.zero_float},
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
    const py::object* averages[] = {nullptr, &sma, &ema, &wma};
    const signals::Avg which = signals::kBandRules[mode].avg;
    py::handle average = which == signals::Avg::None ? py::handle() : py::handle(*averages[(int)which]);
    DURAVUZE_STMT(c) Py_ssize_t n = length_of(df);
    DURAVUZE_STMT(c) py::object rows = c.builtin("range")(rolling_window, n);
    DURAVUZE_STMT(c) return decide<signals::kBandRules>(mode, position, {data, average, upper_band, lower_band, {}, nan}, rows,
                                            n);
}

// ---------------------------------------------------------------------------
// entry_exit_macd

static constexpr std::array<Rule, 1> kMacdRules = {signals::kMacd};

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
    DURAVUZE_STMT(c) py::object numpy = import_module("numpy");
    DURAVUZE_STMT(c) bind_global(m, "np", numpy);
    DURAVUZE_STMT(c) bind_global(m, "formula", import_module("Duravuze.formula"));
    if (!k.zero_float) {
        DURAVUZE_STMT(c) k.ndarray = py::object(numpy.attr("ndarray")).release().ptr();
        DURAVUZE_STMT(c) k.float64 = py::object(numpy.attr("float64")).release().ptr();
        DURAVUZE_STMT(c) k.float32 = py::object(numpy.attr("float32")).release().ptr();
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
        DURAVUZE_STMT(c) bind_global(m, fn.name, make_function(fn, c.globals));
    }
}

static const ModuleInfo info = {
    "signalbook", "Duravuze.signalbook", "Duravuze/signalbook.cpp", {"range", "print"}, module_body,
};

}  // namespace duravuze::signalbook

PyMODINIT_FUNC PyInit_signalbook(void) { return duravuze::module_init(duravuze::signalbook::info); }
