// The kinds of value the rule evaluator (rule_evaluator.hpp) runs on, and
// what they share: the slots of an entry and the contract of a kind.
//
//   ObjectKind        Python objects, read and compared as the rule's Python
//                     statements do: exact for every input.
//   DoubleKind<Out>   raw doubles from float64/float32 columns, used only where
//                     that provably gives the object kind's result; its entries
//                     go to an Out: the slots of a Python list being built
//                     (ListOut, with PendingList) or an int8 array (Int8Out).
//   EagerDoubleKind   the same, for every bar after the first: all of a bar's
//                     comparisons at once, no branch on the data.
//   TileKind          the same operands as contiguous doubles, for the block
//                     evaluation: comparisons only (a ComparingKind).
#pragma once

#include <Python.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cassert>
#include <cfloat>
#include <cmath>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "rules/rule_tables.hpp"
#include "runtime/objects.hpp"
#include "runtime/shutdown.hpp"

namespace duravuze::signals {

namespace py = pybind11;

// ---- slots -------------------------------------------------------------------
// An entry of a position series is tracked by slot: 0 the int 0, 1 the int
// 1, 2 the warm-up object (equal to neither 1 nor -1), 3 the int -1.
constexpr int outcome_slot(int outcome) { return outcome == -1 ? 3 : outcome; }
inline constexpr int kWarmSlot = 2;
inline constexpr int kHoldSlot = 4;   // a decision table's "no row holds: carry the entry over"
inline constexpr int kEmptySlot = 5;  // no previous entry yet (window 0, first bar)

// ---- the contract of a kind ---------------------------------------------------
// For the bar being decided, a kind provides:
//   begin_row(i)          start bar i
//   get<Val>()            the operand, a Value
//   compare<Op>(a, b)     the truth of the comparison
//   levels<Levels>()      U and L from A (band families)
//   prev_is<V>()          p == 1 / p == -1 on the previous entry
//   push(outcome)         append the outcome 1, -1 or 0
//   hold()                append the previous entry
// An eager kind (see rule_evaluator.hpp) instead takes a whole bar at once:
//   step(packed)          next slot from the previous one, by table
//   decide(slot)          the outcome slot, or kHoldSlot
//
// A comparing kind provides only the first three: what the block evaluation
// (rule_evaluator.hpp) needs to find a bar's comparisons.
template <class K>
concept ComparingKind = requires(K k, ptrdiff_t row, typename K::Value a) {
    k.begin_row(row);
    { k.template get<Val::D>() } -> std::convertible_to<typename K::Value>;
    { k.template compare<Op::LT>(a, a) } -> std::convertible_to<bool>;
};

template <class K>
concept RuleKind = ComparingKind<K> && requires(K k, ptrdiff_t row, int outcome) {
    { K::eager } -> std::convertible_to<bool>;
    k.template levels<Levels::Signed>();
    k.template levels<Levels::Plain>();
    { k.template prev_is<1>() } -> std::convertible_to<bool>;
    k.push(outcome);
    k.hold();
};

template <class K>
concept EagerRuleKind = RuleKind<K> && K::eager && requires(K k, unsigned packed, int slot) {
    k.step(packed);
    k.decide(slot);
};

// ---- select_if_ne ------------------------------------------------------------------
// `a != b ? if_ne : otherwise` as a conditional move.  Compilers turn the
// plain expression into a branch, which mispredicts where the comparison
// follows the data; on x86-64 the compare and move are written out,
// elsewhere a mask does it without a branch.
inline int select_if_ne(int a, int b, int if_ne, int otherwise) {
#if defined(__x86_64__) && defined(__GNUC__)
    asm("cmpl %[b], %[a]\n\tcmovnel %[t], %[f]" : [f] "+r"(otherwise) : [a] "r"(a), [b] "ri"(b), [t] "r"(if_ne) : "cc");
    return otherwise;
#else
    const int mask = -int(a != b);
    return (if_ne & mask) | (otherwise & ~mask);
#endif
}

// ---- objects of the process -------------------------------------------------------
// Kept for the life of the process (ints are the interpreter's own cached
// small ints).
struct KindConstants {
    PyObject* zero_float = nullptr;  // the 0.0 of the threshold warm-up block
    PyObject* one = nullptr;
    PyObject* minus_one = nullptr;
    PyObject* zero = nullptr;
    PyObject* ndarray = nullptr;         // numpy.ndarray
    PyObject* float64 = nullptr;         // numpy.float64
    PyObject* float32 = nullptr;         // numpy.float32
    PyObject* floating_array = nullptr;  // pandas.arrays.FloatingArray, once pandas is loaded
    bool immortal_ints = false;          // the interpreter never counts references to 1, -1 and 0

    PyObject* outcome(int v) const { return v == 1 ? one : v == -1 ? minus_one : zero; }

    // Fills the fields from the numpy module, once per process.
    void load(py::handle numpy) {
        if (zero_float) return;
        ndarray = py::object(numpy.attr("ndarray")).release().ptr();
        float64 = py::object(numpy.attr("float64")).release().ptr();
        float32 = py::object(numpy.attr("float32")).release().ptr();
        one = steal_or_throw(PyLong_FromLong(1)).release().ptr();
        minus_one = steal_or_throw(PyLong_FromLong(-1)).release().ptr();
        zero = steal_or_throw(PyLong_FromLong(0)).release().ptr();
        immortal_ints = true;
        for (PyObject* v : {one, minus_one, zero}) {
            Py_ssize_t before = Py_REFCNT(v);
            Py_INCREF(v);
            immortal_ints = immortal_ints && Py_REFCNT(v) == before;
            Py_DECREF(v);
        }
        zero_float = steal_or_throw(PyFloat_FromDouble(0.0)).release().ptr();  // last: marks the load done
    }
};

// ---------------------------------------------------------------------------
// Exact evaluation over Python objects.
//
// Operands are read as the rule's Python statements read them: every
// comparison fetches its operands afresh (`data[i]`, `position[i-1]`, `-t`
// computed at each use), and the band levels are `A * (1 + t)` and
// `A * (1 - t)` with A fetched for each.  Appends and holds go through the
// list's own `append` and item access unless the list is exactly a list.

struct ObjectKind {
    using Value = py::object;
    static constexpr bool eager = false;
    // Arrays of the call (borrowed; the frame keeps them alive).
    PyObject* data = nullptr;
    PyObject* avg = nullptr;
    PyObject* upper = nullptr;  // band columns, or nullptr for a scalar threshold
    PyObject* lower = nullptr;
    PyObject* threshold = nullptr;
    PyObject* position = nullptr;
    const KindConstants* constants = nullptr;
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
        if constexpr (V == Val::Z) return py::reinterpret_borrow<py::object>(constants->zero);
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
        py::object factor = sign > 0 ? add(constants->one, threshold) : sub(constants->one, threshold);
        return mul(a, factor);
    }

    template <Levels Lv>
    void levels() {
        bool positive = true;
        if constexpr (Lv == Levels::Signed)
            positive = truth(duravuze::compare(get<Val::A>(), constants->zero_float, Py_GT));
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
        return truth(duravuze::compare(previous(), constants->outcome(V), Py_EQ));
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
        append([&] { return py::reinterpret_borrow<py::object>(constants->outcome(outcome)); });
    }
    void hold() {
        append([&] { return previous(); });
    }
};

static_assert(RuleKind<ObjectKind> && !EagerRuleKind<ObjectKind>);

// ---------------------------------------------------------------------------
// Evaluation over raw doubles.
//
// It runs only where it provably gives the object kind's list: the columns a
// rule reads hold float64 or float32 values that item access would return as
// numpy scalars, the levels are numbers whose comparisons with those scalars
// are those of their double values (see Level), and, for a list, the warm-up
// block is the fresh `[warm] * first` that the frame built.

// A float column read in place, strides and all: a numpy array, or the data
// of a pandas nullable float array with no missing value among the rows.
struct Column {
    Py_buffer view{};
    bool held = false;
    const char* base = nullptr;
    ptrdiff_t stride = 0;
    bool single = false;  // float32 elements
    KindConstants* constants = nullptr;

    explicit Column(KindConstants* c) : constants(c) {}

    Column(const Column&) = delete;
    Column& operator=(const Column&) = delete;
    ~Column() {
        if (held) PyBuffer_Release(&view);
    }

    // A one-dimensional float64 or float32 numpy array of native byte order
    // with at least `n` entries.
    bool open_array(PyObject* array, Py_ssize_t n) {
        if (!array || Py_TYPE(array) != (PyTypeObject*)constants->ndarray) return false;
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
        if (!constants->floating_array) {
            // pandas is loaded (it made this array): keep its type for the process.
            py::object arrays = py::reinterpret_steal<py::object>(PyImport_GetModule(py::str("pandas.arrays").ptr()));
            PyObject* type = arrays ? PyObject_GetAttrString(arrays.ptr(), "FloatingArray") : nullptr;
            if (type && PyType_Check(type))
                constants->floating_array = type;
            else
                Py_XDECREF(type);
            PyErr_Clear();
        }
        if (!constants->floating_array || Py_TYPE(array) != (PyTypeObject*)constants->floating_array) return false;
        py::object values = py::reinterpret_steal<py::object>(PyObject_GetAttrString(array, "_data"));
        py::object mask = py::reinterpret_steal<py::object>(PyObject_GetAttrString(array, "_mask"));
        if (!values || !mask) {
            PyErr_Clear();
            return false;
        }
        Column bits(constants);
        if (Py_TYPE(mask.ptr()) != (PyTypeObject*)constants->ndarray ||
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
        if (step == 1) {
            if (n > 0 && std::memchr(m, 1, (size_t)n)) return false;  // numpy bools are 0 or 1
        } else {
            for (Py_ssize_t j = 0; j < n; ++j)
                if (m[j * step]) return false;
        }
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

    bool read(py::handle o, const KindConstants& constants) {
        PyObject* p = o.ptr();
        if (PyFloat_CheckExact(p) || Py_TYPE(p) == (PyTypeObject*)constants.float64) {
            value = PyFloat_AS_DOUBLE(p);
            weak = PyFloat_CheckExact(p);
            return true;
        }
        if (Py_TYPE(p) == (PyTypeObject*)constants.float32) {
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
[[gnu::always_inline]] inline bool product_may_warn(double a, double f, double p) {
    constexpr double inf = HUGE_VAL;
    const double ap = std::fabs(p);
    const bool operands = (a == a) & (f == f);
    const bool invalid = p != p;
    const bool overflow = (ap == inf) & (std::fabs(a) != inf) & (std::fabs(f) != inf);
    const bool underflow = (ap < DBL_MIN) & ((ap != 0.0) | ((a != 0.0) & (f != 0.0)));
    return operands & (invalid | overflow | underflow);
}

// The band levels U and L of a bar from its average (see Levels), with
// factors[0] = 1 - t and factors[1] = 1 + t; true where numpy may have
// reported on forming them.  Selects, not indexing, so that a loop over bars
// vectorises.
template <Levels Lv>
[[gnu::always_inline]] inline bool band_levels(double avg, const double* factors, double& u, double& l) {
    const bool positive = Lv == Levels::Plain || avg > 0.0;
    const double fu = positive ? factors[1] : factors[0];
    const double fl = positive ? factors[0] : factors[1];
    u = avg * fu;
    l = avg * fl;
    return product_may_warn(avg, fu, u) | product_may_warn(avg, fl, l);
}

// Where the double kinds put their entries.  For a list: its item array, as
// borrowed pointers (see PendingList).
struct ListOut {
    PyObject** items = nullptr;
    PyObject* objects[4] = {};  // by slot
    void put(ptrdiff_t i, int slot) { items[i] = objects[slot]; }
};

// For an int8 array: 1, -1 and 0, the warm-up entry as flat.
struct Int8Out {
    int8_t* items = nullptr;
    void put(ptrdiff_t i, int slot) {
        static constexpr int8_t value[4] = {0, 1, 0, -1};
        items[i] = value[slot];
    }
};

// The operands of a bar as raw doubles: what the double kinds compare.
struct DoubleOperands {
    using Value = double;

    // Columns as base pointer and byte stride (copied in, so the loop keeps
    // them in registers).
    const char *data = nullptr, *avg = nullptr, *upper = nullptr, *lower = nullptr;
    ptrdiff_t data_step = 0, avg_step = 0, upper_step = 0, lower_step = 0;
    double t = 0, nt = 0;
    double factors[2] = {};  // 1 - t, 1 + t
    bool suspect = false;    // a band level may have made numpy warn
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
        suspect |= band_levels<Lv>(get<Val::A>(), factors, u, l);
    }
};

// Block evaluation (rule_evaluator.hpp): the operands of a tile of bars as
// contiguous doubles, so that the comparisons of a tile compile to vector
// code.  Whether T and NT are the band columns or the scalar levels is fixed
// at compile time.
template <bool BandColumns>
struct TileKind {
    using Value = double;

    const double *data = nullptr, *avg = nullptr, *upper = nullptr, *lower = nullptr;
    const double *u = nullptr, *l = nullptr;  // band levels of the tile's bars
    double t = 0, nt = 0;
    ptrdiff_t j = 0;

    void begin_row(ptrdiff_t row) { j = row; }

    template <Val V>
    double get() const {
        if constexpr (V == Val::D) return data[j];
        if constexpr (V == Val::A) return avg[j];
        if constexpr (V == Val::Z) return 0.0;
        if constexpr (V == Val::U) return u[j];
        if constexpr (V == Val::L) return l[j];
        if constexpr (V == Val::T) return BandColumns ? upper[j] : t;
        if constexpr (V == Val::NT) return BandColumns ? lower[j] : nt;
        return 0.0;
    }

    template <Op O>
    static bool compare(double x, double y) {
        return DoubleOperands::compare<O>(x, y);
    }
};

template <class Out>
struct DoubleKind : DoubleOperands {
    static constexpr bool eager = false;

    Out out{};               // where the entries go, by slot
    int last = kEmptySlot;  // slot of the last entry

    [[noreturn]] [[gnu::cold]] [[gnu::noinline]] static void no_previous() {
        PyErr_SetString(PyExc_IndexError, "list index out of range");
        throw py::error_already_set();
    }

    template <int V>
    bool prev_is() {
        if (last == kEmptySlot) [[unlikely]]
            no_previous();
        return last == outcome_slot(V);
    }

    void push(int outcome) {
        last = outcome_slot(outcome);
        out.put(i, last);
    }
    void hold() {
        if (last == kEmptySlot) [[unlikely]]
            no_previous();
        out.put(i, last);
    }
};

// Every bar after the first decided one: the previous entry always exists,
// so the rule runs eagerly (see rule_evaluator.hpp): one table step per bar.
template <class Out>
struct EagerDoubleKind : DoubleKind<Out> {
    using DoubleKind<Out>::last;
    using DoubleKind<Out>::out;
    using DoubleKind<Out>::i;
    static constexpr bool eager = true;

    explicit EagerDoubleKind(const DoubleKind<Out>& d) : DoubleKind<Out>(d) {}

    // `packed` holds the slot of this bar's entry for each slot of the
    // previous one, two bits each.
    void step(unsigned packed) {
        last = int(packed >> (2 * last)) & 3;
        out.put(i, last);
    }

    // For rules that never read the previous entry: `s` is the slot of the
    // outcome, or kHoldSlot.  Holds and decisions alternate unpredictably.
    void decide(int s) {
        last = select_if_ne(s, kHoldSlot, s, last);
        out.put(i, last);
    }
};

static_assert(RuleKind<DoubleKind<ListOut>> && EagerRuleKind<EagerDoubleKind<ListOut>>);
static_assert(RuleKind<DoubleKind<Int8Out>> && EagerRuleKind<EagerDoubleKind<Int8Out>>);
static_assert(ComparingKind<TileKind<false>> && ComparingKind<TileKind<true>>);

// ---- PendingList --------------------------------------------------------------------
// The result list of the double kind, built as the interpreter builds a list
// of n entries: an item array of n pointers, which the rows fill with
// borrowed pointers to 1, -1, 0 or the warm-up object (the first `first`
// entries are the warm-up block), and which becomes the list's own once every
// entry is written, when the reference counts are settled.  Until then no
// Python object refers to the array, so threads may fill it without the
// interpreter lock, and a failed call just frees it.
//
// Invariant (checked in debug builds when handed over): the warm-up object
// fills a leading run, then only ints follow.
class PendingList {
  public:
    PendingList(py::handle warm, Py_ssize_t first, Py_ssize_t n, const KindConstants& constants)
        : n_(n), immortal_ints_(constants.immortal_ints) {
        items_ = (PyObject**)PyMem_Malloc((size_t)std::max<Py_ssize_t>(n, 1) * sizeof(PyObject*));
        if (!items_) {
            PyErr_NoMemory();
            throw py::error_already_set();
        }
        std::fill(items_, items_ + first, warm.ptr());
        out_.items = items_;
        out_.objects[outcome_slot(0)] = constants.zero;
        out_.objects[outcome_slot(1)] = constants.one;
        out_.objects[outcome_slot(-1)] = constants.minus_one;
        out_.objects[kWarmSlot] = warm.ptr();
    }
    PendingList(const PendingList&) = delete;
    PendingList& operator=(const PendingList&) = delete;
    ~PendingList() { PyMem_Free(items_); }  // null once handed over

    const ListOut& out() const { return out_; }

    // Settles the reference counts of the entries, all of them written, and
    // hands the list over.
    py::object settle() {
        check();
        py::object list = steal_or_throw(PyList_New(0));
        PyObject* warm = out_.objects[kWarmSlot];
        ptrdiff_t run = 0;
        while (run < n_ && items_[run] == warm) ++run;
        Py_SET_REFCNT(warm, Py_REFCNT(warm) + run);
        if (!immortal_ints_) {
            Py_ssize_t uses[4] = {};
            for (ptrdiff_t j = run; j < n_; ++j)
                for (int s = 0; s < 4; ++s) uses[s] += items_[j] == out_.objects[s];
            for (int s = 0; s < 4; ++s)
                if (s != kWarmSlot && uses[s]) Py_SET_REFCNT(out_.objects[s], Py_REFCNT(out_.objects[s]) + uses[s]);
        }
        PyListObject* l = (PyListObject*)list.ptr();
        l->ob_item = std::exchange(items_, nullptr);
        l->allocated = n_;
        Py_SET_SIZE(l, n_);
        return list;
    }

  private:
    void check() const {
#ifndef NDEBUG
        PyObject* warm = out_.objects[kWarmSlot];
        bool ints = false;
        for (Py_ssize_t j = 0; j < n_; ++j) {
            PyObject* v = items_[j];
            const bool is_int = v == out_.objects[0] || v == out_.objects[1] || v == out_.objects[3];
            assert(is_int || v == warm);
            assert(!(ints && v == warm));
            ints = ints || is_int;
        }
#endif
    }

    PyObject** items_ = nullptr;
    Py_ssize_t n_;
    ListOut out_;
    bool immortal_ints_;
};

// Rows are decided in blocks; between blocks pending signals are handled
// (Ctrl-C raises KeyboardInterrupt within a block) and the thread may park
// at interpreter exit.
inline constexpr ptrdiff_t kNativeBlock = 16384;
inline constexpr ptrdiff_t kObjectBlock = 512;

inline void between_blocks() {
    if (PyErr_CheckSignals() < 0) throw py::error_already_set();
    exit_point();
}

// One column as the double loop reads it: in place when it holds float64,
// or a block at a time widened from float32 into a buffer.
class ColumnFeed {
  public:
    const Column* column = nullptr;
    std::vector<double> buffer;

    // Makes room for blocks of up to `rows` rows, so that feeding them does
    // not allocate.
    void reserve(ptrdiff_t rows) {
        if (column && (ptrdiff_t)buffer.size() < rows) buffer.resize((size_t)rows);
    }

    // Makes room for contiguous() of up to `rows` rows, where it copies.
    void reserve_contiguous(ptrdiff_t rows) {
        if (column && !contiguous_in_place()) reserve(rows);
    }

    // The column's values for rows [first, last) as contiguous doubles: in
    // place for an aligned float64 column of unit stride, otherwise copied
    // (and widened) into the buffer, which must have room (reserve).
    const double* contiguous(ptrdiff_t first, ptrdiff_t last) {
        if (!column) return nullptr;
        if (contiguous_in_place()) return (const double*)(column->base + first * column->stride);
        return copy(first, last);
    }

    // Points `base`/`step` at the column's values for rows [first, last):
    // float64 in place, strides and all; float32 widened into the buffer.
    void feed(ptrdiff_t first, ptrdiff_t last, const char*& base, ptrdiff_t& step) {
        if (!column) return;
        if (!column->single) {
            base = column->base;
            step = column->stride;
            return;
        }
        reserve(last - first);
        // Row r of the block lives at buffer[r - first].
        base = (const char*)((uintptr_t)copy(first, last) - (uintptr_t)(first * (ptrdiff_t)sizeof(double)));
        step = sizeof(double);
    }

  private:
    bool contiguous_in_place() const {
        return !column->single && column->stride == sizeof(double) && (uintptr_t)column->base % alignof(double) == 0;
    }

    // Rows [first, last) as doubles at the start of the buffer.
    double* copy(ptrdiff_t first, ptrdiff_t last) {
        const char* src = column->base + first * column->stride;
        const ptrdiff_t stride = column->stride;
        double* to = buffer.data();
        if (column->single) {
            for (ptrdiff_t j = 0; j < last - first; ++j) {
                float v;
                std::memcpy(&v, src + j * stride, sizeof v);
                to[j] = v;
            }
        } else {
            for (ptrdiff_t j = 0; j < last - first; ++j) std::memcpy(&to[j], src + j * stride, sizeof(double));
        }
        return to;
    }
};

}  // namespace duravuze::signals
