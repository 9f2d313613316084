// The one evaluator of the signal rules: where a rule is evaluated.
//
// A rule (rule_tables.hpp) is run bar by bar on a kind of value
// (kind_contract.hpp).  Each table entry is compiled into its own loop, so
// the kinds over raw numbers have no interpretation overhead.  The block
// evaluation (block/) composes the tables that transitions<R>() derives here.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "rules/kind_contract.hpp"
#include "rules/rule_tables.hpp"

namespace duravuze::signals {

// ---- the evaluator ---------------------------------------------------------------
//
// Runs a rule on a kind of value (the RuleKind contract of kind_contract.hpp).

template <Cmp C, class K>
inline bool eval_cmp(K& k) {
    auto a = k.template get<C.lhs>();
    auto b = k.template get<C.rhs>();
    return k.template compare<C.op>(a, b);
}

template <Alt X, class K>
inline bool eval_alt(K& k) {
    if (!eval_cmp<X.cmps[0]>(k)) return false;
    if constexpr (X.ncmp == 2) {
        if (!eval_cmp<X.cmps[1]>(k)) return false;
    }
    if constexpr (X.prev != 0) {
        if (!k.template prev_is<X.prev>()) return false;
    }
    return true;
}

template <Row R, class K>
inline bool eval_row(K& k) {
    bool hit = eval_alt<R.alts[0]>(k);
    if constexpr (R.nalt == 2) {
        if (!hit) hit = eval_alt<R.alts[1]>(k);
    }
    if (hit) k.push(R.outcome);
    return hit;
}

// ---- eager evaluation --------------------------------------------------------------
//
// A kind whose comparisons have no side effects and cannot fail, and whose
// previous entry always exists, may set `eager`.  Every distinct comparison
// of the rule is then made for the bar, and their truth values index a
// table, built at compile time from the rule, that gives the bar's entry for
// each possible previous entry.  The result is the one the rows give in
// order, since skipping a comparison that cannot fail changes nothing; but
// nothing branches on the data, and only the final table step waits on the
// previous bar.
//
// Entries are tracked by slot (kind_contract.hpp).

struct CmpSet {
    Cmp c[8] = {};
    int n = 0;
};

constexpr bool same(Cmp a, Cmp b) { return a.lhs == b.lhs && a.op == b.op && a.rhs == b.rhs; }

constexpr int index_of(const CmpSet& set, Cmp c) {
    for (int j = 0; j < set.n; ++j)
        if (same(set.c[j], c)) return j;
    return -1;
}

// The distinct comparisons of a rule, in order of appearance.
constexpr CmpSet comparisons(const Rule& r) {
    CmpSet set;
    for (int i = 0; i < r.nrow; ++i)
        for (int j = 0; j < r.rows[i].nalt; ++j)
            for (int m = 0; m < r.rows[i].alts[j].ncmp; ++m)
                if (index_of(set, r.rows[i].alts[j].cmps[m]) < 0) set.c[set.n++] = r.rows[i].alts[j].cmps[m];
    return set;
}

// Whether the rule reads the operand `v` (A also through its band levels).
constexpr bool uses(const Rule& r, Val v) {
    if (v == Val::A && r.levels != Levels::None) return true;
    const CmpSet set = comparisons(r);
    for (int j = 0; j < set.n; ++j)
        if (set.c[j].lhs == v || set.c[j].rhs == v) return true;
    return false;
}

constexpr bool row_true(const Row& row, const CmpSet& set, unsigned bits, int p) {
    for (int j = 0; j < row.nalt; ++j) {
        const Alt& a = row.alts[j];
        bool hit = a.prev == 0 || a.prev == p;
        for (int m = 0; m < a.ncmp; ++m) hit = hit && (bits >> index_of(set, a.cmps[m]) & 1u);
        if (hit) return true;
    }
    return false;
}

// For each combination of the comparisons' truth values (bit j for
// comparison j): the slot of the bar's entry for each slot of the previous
// entry, two bits per previous slot.
template <Rule R>
constexpr std::array<uint8_t, 64> transitions() {
    constexpr CmpSet set = comparisons(R);
    static_assert(set.n <= 6, "a rule compares at most six things");
    std::array<uint8_t, 64> table{};
    for (unsigned bits = 0; bits < (1u << set.n); ++bits) {
        unsigned packed = 0;
        for (int prev = 0; prev < 4; ++prev) {
            const int p = prev == 1 ? 1 : prev == 3 ? -1 : 0;  // slots 0 and 2 equal neither
            int next = prev;                                   // hold
            for (int r = R.nrow - 1; r >= 0; --r)
                if (row_true(R.rows[r], set, bits, p)) next = outcome_slot(R.rows[r].outcome);
            packed |= unsigned(next) << (2 * prev);
        }
        table[bits] = (uint8_t)packed;
    }
    return table;
}

constexpr bool reads_prev(const Rule& r) {
    for (int i = 0; i < r.nrow; ++i)
        for (int j = 0; j < r.rows[i].nalt; ++j)
            if (r.rows[i].alts[j].prev != 0) return true;
    return false;
}

// For a rule that never reads the previous entry: the slot of the outcome
// for each combination of truth values, or kHoldSlot.
template <Rule R>
constexpr std::array<uint8_t, 64> decisions() {
    constexpr CmpSet set = comparisons(R);
    std::array<uint8_t, 64> table{};
    for (unsigned bits = 0; bits < (1u << set.n); ++bits) {
        int next = kHoldSlot;
        for (int r = R.nrow - 1; r >= 0; --r)
            if (row_true(R.rows[r], set, bits, 0)) next = outcome_slot(R.rows[r].outcome);
        table[bits] = (uint8_t)next;
    }
    return table;
}

template <Rule R, class K>
inline unsigned comparison_bits(K& k) {
    static constexpr CmpSet set = comparisons(R);
    unsigned bits = 0;
    [&]<size_t... J>(std::index_sequence<J...>) {
        ((bits |= unsigned(eval_cmp<set.c[J]>(k)) << J), ...);
    }(std::make_index_sequence<set.n>{});
    return bits;
}

template <Rule R, RuleKind K>
inline void run_rows(K& k, ptrdiff_t first, ptrdiff_t last) {
    for (ptrdiff_t i = first; i < last; ++i) {
        k.begin_row(i);
        if constexpr (R.levels != Levels::None) k.template levels<R.levels>();
        if constexpr (EagerRuleKind<K> && reads_prev(R)) {
            static constexpr std::array<uint8_t, 64> table = transitions<R>();
            k.step(table[comparison_bits<R>(k)]);
        } else if constexpr (EagerRuleKind<K>) {
            static constexpr std::array<uint8_t, 64> table = decisions<R>();
            k.decide(table[comparison_bits<R>(k)]);
        } else {
            bool done = eval_row<R.rows[0]>(k);
            if constexpr (R.nrow >= 2) {
                if (!done) done = eval_row<R.rows[1]>(k);
            }
            if constexpr (R.nrow >= 3) {
                if (!done) done = eval_row<R.rows[2]>(k);
            }
            if (!done) k.hold();
        }
    }
}

// Decides bars `first` to `last - 1` under rule R.
template <Rule R, RuleKind K>
inline void run_rule(K& kind, ptrdiff_t first, ptrdiff_t last) {
    // Work on a local copy, so that nothing the loop writes can alias it and
    // the compiler keeps it in registers.
    K k(kind);
    try {
        run_rows<R>(k, first, last);
    } catch (...) {  // also a forced unwind: rethrown
        kind = k;
        throw;
    }
    kind = k;
}

template <class K>
using RunFn = void (*)(K&, ptrdiff_t, ptrdiff_t);

template <class K, const auto& Rules, size_t... I>
constexpr std::array<RunFn<K>, sizeof...(I)> make_runners(std::index_sequence<I...>) {
    return {&run_rule<Rules[I], K>...};
}

// One compiled loop per entry of `Rules`, indexed like it.
template <class K, const auto& Rules>
inline constexpr auto runners = make_runners<K, Rules>(std::make_index_sequence<std::size(Rules)>{});

}  // namespace duravuze::signals
