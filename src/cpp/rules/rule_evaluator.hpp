// The one evaluator of the signal rules: where a rule is evaluated.
//
// A rule (rule_tables.hpp) is run bar by bar on a kind of value
// (rule_kinds.hpp).  Each table entry is compiled into its own loop, so the
// kinds over raw numbers have no interpretation overhead.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

#include "rules/rule_kinds.hpp"
#include "rules/rule_tables.hpp"

namespace duravuze::signals {

// ---- the evaluator ---------------------------------------------------------------
//
// Runs a rule on a kind of value (the RuleKind contract of rule_kinds.hpp).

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
// Entries are tracked by slot (rule_kinds.hpp).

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

// ---- bar functions -------------------------------------------------------------
//
// transitions<R>() gives each bar's entry as a function of the previous
// entry, decided by that bar's comparisons alone: a function from slot to
// slot, two bits per previous slot.  Such functions compose, and composition
// is associative, so bars can be resolved a block at a time, each block
// independently of the others: a block's function is its bars' functions
// composed, a block's entry slot follows from the previous block's entry
// slot and function, and then every block's entries can be filled in at once
// (the evaluation of finite-state machines by data-parallel blocks).

constexpr int apply(unsigned function, int slot) { return int(function >> (2 * slot)) & 3; }

inline constexpr uint8_t kIdentity = 0b11'10'01'00;  // every slot to itself

// g after f.
constexpr uint8_t compose(unsigned g, unsigned f) {
    unsigned h = 0;
    for (int s = 0; s < 4; ++s) h |= unsigned(apply(g, apply(f, s))) << (2 * s);
    return uint8_t(h);
}

// Every composition, indexed by g << 8 | f: one table step per bar where a
// block's function is built up.
inline constexpr auto kCompose = [] {
    std::array<uint8_t, 65536> table{};
    for (unsigned g = 0; g < 256; ++g)
        for (unsigned f = 0; f < 256; ++f) table[g << 8 | f] = compose(g, f);
    return table;
}();

// The comparison bits (bit j for comparison j of comparisons(R), the index
// into transitions<R>()) of bars [0, count) of a tile, on a comparing kind
// whose operands hold no side effect: a loop the compiler can vectorise.
template <Rule R, ComparingKind K>
inline void tile_bits(K k, ptrdiff_t count, uint8_t* bits) {
    for (ptrdiff_t j = 0; j < count; ++j) {
        k.begin_row(j);
        bits[j] = uint8_t(comparison_bits<R>(k));
    }
}

// transitions<R>() of every entry of `Rules`, indexed like it.
template <const auto& Rules, size_t... I>
constexpr std::array<std::array<uint8_t, 64>, sizeof...(I)> make_transition_tables(std::index_sequence<I...>) {
    return {transitions<Rules[I]>()...};
}
template <const auto& Rules>
inline constexpr auto transition_tables = make_transition_tables<Rules>(std::make_index_sequence<std::size(Rules)>{});

// Lanes: independent blocks stepped side by side in one thread, so that the
// chains of table steps (each bar waits for the one before) overlap.  Four
// measured fastest: each lane is a stream of stores, and more streams than
// that slow them down more than the overlap gains.
inline constexpr int kLanes = 4;

// A rule's bar function for each combination of comparison bits, composed
// after each function: data()[bits << 8 | f] is the function up to a bar
// from the one up to the bar before.  Made per call from transitions<R>() and
// kCompose (at most 64 rows of 256 bytes), so that a bar takes one table
// step.
class BarSteps {
  public:
    BarSteps(const uint8_t* transitions, int ncmp) : table_(new uint8_t[(size_t(1) << ncmp) << 8]) {
        for (unsigned b = 0; b < (1u << ncmp); ++b)
            std::copy_n(&kCompose[unsigned(transitions[b]) << 8], 256, &table_[b << 8]);
    }
    const uint8_t* data() const { return table_.get(); }

  private:
    std::unique_ptr<uint8_t[]> table_;
};

constexpr bool is_constant(unsigned function) { return function == (function & 3u) * 0b01'01'01'01u; }

// Composes onto block[l] the bar functions of `length` bars of each of
// `Lanes` blocks: those of block l are rows first[l] on, with their
// comparison bits at bits[l * stride]; `steps` is the rule's step table.
// Each bar's bits are overwritten with its block's function so far, and its
// entry is written as if the block began in slot 0.  Once a block's function
// is constant (a bar decided whatever came before), so are all that follow,
// and from there on those entries are final; fix_block mends the ones
// before, once the block's real entry slot is known.
template <int Lanes = kLanes, class Out>
inline void compose_lanes(const BarSteps& steps, uint8_t* bits, ptrdiff_t stride, ptrdiff_t length,
                          const ptrdiff_t* first, uint8_t* block, Out& out) {
    // Everything the loop reads is copied into locals: the byte stores of the
    // functions could alias any memory the compiler cannot see is private.
    const uint8_t* const table = steps.data();
    ptrdiff_t row[Lanes];
    unsigned f[Lanes];
    for (int l = 0; l < Lanes; ++l) {
        f[l] = block[l];
        row[l] = first[l];
    }
    Out o = out;
    for (ptrdiff_t j = 0; j < length; ++j)
        for (int l = 0; l < Lanes; ++l) {
            uint8_t& b = bits[l * stride + j];
            f[l] = table[unsigned(b) << 8 | f[l]];
            b = uint8_t(f[l]);
            o.put(row[l] + j, int(f[l] & 3u));
        }
    for (int l = 0; l < Lanes; ++l) block[l] = uint8_t(f[l]);
}

// The bars of a block of rows [first, last) whose entries depend on its
// entry slot: those before its function becomes constant, found by
// bisection on the functions compose_lanes left (constant stays constant).
inline ptrdiff_t open_bars(const uint8_t* functions, ptrdiff_t first, ptrdiff_t last) {
    ptrdiff_t lo = first, hi = last;
    while (lo < hi) {
        const ptrdiff_t mid = lo + (hi - lo) / 2;
        if (is_constant(functions[mid]))
            hi = mid;
        else
            lo = mid + 1;
    }
    return lo - first;
}

// Rewrites the first `count` entries of a block from row `first` on,
// entered in slot `entry`, from the functions compose_lanes left: no bar
// waits for the one before.
template <class Out>
inline void fix_block(const uint8_t* functions, ptrdiff_t first, ptrdiff_t count, int entry, Out& out) {
    if (entry == 0) return;  // written so already
    const unsigned shift = 2u * unsigned(entry);
    for (ptrdiff_t i = first; i < first + count; ++i) out.put(i, int(functions[i] >> shift) & 3);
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
