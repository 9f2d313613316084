// Thresholds as lanes: the runs of one rule over the same columns that
// differ only in their threshold, decided together in one pass over the
// bars, four to a vector.  The rule comes from the tables (rule_tables.hpp)
// through the evaluator's own derivations (rule_evaluator.hpp): the distinct
// comparisons of the rule are made for all lanes at once, their truth
// values index the rule's transition (or decision) table, and each lane
// steps from its previous slot as the eager double kind does.  The entries
// are those of the double kind bar for bar: the same comparisons of the
// same doubles, and the band levels formed by the same products.
//
// Plain C++ over raw doubles, run without the interpreter lock; what may run
// here (float64 columns read in place, a previous entry on every bar) is
// settled by the caller when it opens the columns (native_call.hpp).  Each
// rule is compiled for the baseline processor, AVX2 and AVX-512
// (lane_builds.hpp).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#include "rules/kind_contract.hpp"
#include "rules/lane_builds.hpp"
#include "rules/rule_evaluator.hpp"
#include "rules/rule_tables.hpp"

namespace duravuze::signals {

inline constexpr int kRuleLanes = 4;

// What the lanes share, the columns D and A as base and byte stride, and what
// each lane has of its own: its levels t and -t and the factors 1 - t and
// 1 + t of the band families.
struct LaneOperands {
    const char* data = nullptr;
    ptrdiff_t data_step = 0;
    const char* avg = nullptr;
    ptrdiff_t avg_step = 0;
    double t[kRuleLanes] = {}, nt[kRuleLanes] = {}, one_minus[kRuleLanes] = {}, one_plus[kRuleLanes] = {};
};

// Where the lanes' entries go: bar i of lane j at woven[i * kRuleLanes + j],
// as 1, -1 and 0 (the warm-up entry as flat); lanes outside [lo, hi) are
// left as they are.  `slots` holds each lane's slot of the previous entry
// (kind_contract.hpp) and is left at that of the last bar decided.
struct LaneTarget {
    std::int32_t* woven;
    int lo, hi;
    std::int64_t* slots;
};

namespace lane_rules {

using V = double __attribute__((vector_size(32)));
using I = std::int64_t __attribute__((vector_size(32)));
using N = std::int32_t __attribute__((vector_size(16)));

[[gnu::always_inline]] inline V lanes_of(const double* p) {
    V v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
[[gnu::always_inline]] inline double at(const char* p) {
    double v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// The operands of a bar, one lane each.
struct Bar {
    V d, a, t, nt, u, l;
};

template <Val X>
[[gnu::always_inline]] inline V operand(const Bar& b) {
    if constexpr (X == Val::D) return b.d;
    if constexpr (X == Val::A) return b.a;
    if constexpr (X == Val::T) return b.t;
    if constexpr (X == Val::NT) return b.nt;
    if constexpr (X == Val::U) return b.u;
    if constexpr (X == Val::L) return b.l;
    return V{};  // Z
}

// The truth of a comparison in every lane: -1 or 0 (false with a NaN, as
// the scalar comparisons).
template <Cmp C>
[[gnu::always_inline]] inline I truth(const Bar& b) {
    const V x = operand<C.lhs>(b), y = operand<C.rhs>(b);
    if constexpr (C.op == Op::LT) return (I)(x < y);
    if constexpr (C.op == Op::GT) return (I)(x > y);
    if constexpr (C.op == Op::LE) return (I)(x <= y);
    return (I)(x >= y);
}

// comparison_bits (rule_evaluator.hpp), every lane at once.
template <Rule R>
[[gnu::always_inline]] inline I comparison_bits(const Bar& b) {
    static constexpr CmpSet set = comparisons(R);
    I bits{};
    [&]<size_t... J>(std::index_sequence<J...>) {
        ((bits |= truth<set.c[J]>(b) & (I{} + (std::int64_t{1} << J))), ...);
    }(std::make_index_sequence<set.n>{});
    return bits;
}

template <Rule R>
[[gnu::always_inline]] inline void run_body(const LaneOperands& in, ptrdiff_t first, ptrdiff_t last, LaneTarget to) {
    using U = std::uint64_t __attribute__((vector_size(32)));
    using N8 = std::int32_t __attribute__((vector_size(32)));
    static constexpr bool steps = reads_prev(R);
    static constexpr std::array<uint8_t, 64> table = steps ? transitions<R>() : decisions<R>();
    const V one_minus = lanes_of(in.one_minus), one_plus = lanes_of(in.one_plus);
    N keep;  // lanes outside [lo, hi): -1
    for (int j = 0; j < kRuleLanes; ++j) keep[j] = (j < to.lo || j >= to.hi) ? -1 : 0;
    U s;
    std::memcpy(&s, to.slots, sizeof s);
    Bar b{};
    b.t = lanes_of(in.t);
    b.nt = lanes_of(in.nt);
    // Local copies, so that the stores of the entries cannot alias them.
    const char* data = in.data + first * in.data_step;
    const char* avg = in.avg + first * in.avg_step;
    const ptrdiff_t data_step = in.data_step, avg_step = in.avg_step;
    std::int32_t* row = to.woven + first * kRuleLanes;
    for (ptrdiff_t i = first; i < last; ++i, data += data_step, avg += avg_step, row += kRuleLanes) {
        b.d = V{} + at(data);
        if constexpr (uses(R, Val::A)) b.a = V{} + at(avg);
        if constexpr (R.levels != Levels::None) {  // band_levels (levels.hpp)
            const I positive = R.levels == Levels::Plain ? I{} - 1 : (I)(b.a > 0.0);
            b.u = b.a * (positive ? one_plus : one_minus);
            b.l = b.a * (positive ? one_minus : one_plus);
        }
        const I bits = comparison_bits<R>(b);
        const U packed = {table[bits[0]], table[bits[1]], table[bits[2]], table[bits[3]]};
        if constexpr (steps)
            s = (packed >> (s + s)) & 3;  // EagerDoubleKind::step
        else
            s = packed == kHoldSlot ? s : packed;  // EagerDoubleKind::decide
        const I value = (I)(s == outcome_slot(-1)) - (I)(s == outcome_slot(1));  // slot 3: -1, slot 1: 1, else 0
        const N8 halves = (N8)value;  // each lane's low half: the value, as it is small
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
        N entry = __builtin_shufflevector(halves, halves, 0, 2, 4, 6);
#else
        N entry = __builtin_shufflevector(halves, halves, 1, 3, 5, 7);
#endif
        N before;
        std::memcpy(&before, row, sizeof before);
        entry = keep ? before : entry;
        std::memcpy(row, &entry, sizeof entry);
    }
    std::memcpy(to.slots, &s, sizeof s);
}

template <Rule R>
void run_portable(const LaneOperands& in, ptrdiff_t first, ptrdiff_t last, LaneTarget to) {
    run_body<R>(in, first, last, to);
}
template <Rule R>
[[gnu::target("avx2")]] void run_avx2(const LaneOperands& in, ptrdiff_t first, ptrdiff_t last, LaneTarget to) {
    run_body<R>(in, first, last, to);
}
template <Rule R>
[[gnu::target("avx2,avx512f,avx512vl,avx512dq")]] void run_avx512(const LaneOperands& in, ptrdiff_t first,
                                                                  ptrdiff_t last, LaneTarget to) {
    run_body<R>(in, first, last, to);
}

using RunFn = void (*)(const LaneOperands&, ptrdiff_t, ptrdiff_t, LaneTarget);

template <const auto& Rules, size_t... J>
constexpr std::array<RunFn, sizeof...(J)> portable(std::index_sequence<J...>) {
    return {&run_portable<Rules[J]>...};
}
template <const auto& Rules, size_t... J>
constexpr std::array<RunFn, sizeof...(J)> avx2(std::index_sequence<J...>) {
    return {&run_avx2<Rules[J]>...};
}
template <const auto& Rules, size_t... J>
constexpr std::array<RunFn, sizeof...(J)> avx512(std::index_sequence<J...>) {
    return {&run_avx512<Rules[J]>...};
}

}  // namespace lane_rules

// Decides bars [first, last) of the lanes [to.lo, to.hi) under Rules[index]
// (see the header), every bar with a previous entry in to.slots.
template <const auto& Rules>
inline void run_rule_lanes(size_t index, const LaneOperands& in, ptrdiff_t first, ptrdiff_t last, LaneTarget to) {
    static constexpr auto seq = std::make_index_sequence<std::size(Rules)>{};
    static constexpr auto portable = lane_rules::portable<Rules>(seq);
    static constexpr auto avx2 = lane_rules::avx2<Rules>(seq);
    static constexpr auto avx512 = lane_rules::avx512<Rules>(seq);
    static const LaneBuild build = LaneBuildChoice::get().build;
    (build == LaneBuild::Avx512 ? avx512 : build == LaneBuild::Avx2 ? avx2 : portable)[index](in, first, last, to);
}

}  // namespace duravuze::signals
