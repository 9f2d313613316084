// The double kinds: a rule evaluated over raw doubles, bar by bar
// (DoubleKind) or a whole bar at once (EagerDoubleKind).
//
// They run only where that provably gives the object kind's list: the
// columns a rule reads hold float64 or float32 values that item access would
// return as numpy scalars (columns.hpp), the levels are numbers whose
// comparisons with those scalars are those of their double values
// (levels.hpp), and, for a list, the warm-up block is the fresh
// `[warm] * first` that the frame built.
#pragma once

#include <Python.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstring>

#include "rules/kind_contract.hpp"
#include "rules/levels.hpp"
#include "rules/outputs.hpp"
#include "rules/rule_tables.hpp"

namespace duravuze::signals {

namespace py = pybind11;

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

}  // namespace duravuze::signals
