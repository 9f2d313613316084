// The raw figures of several runs over the same bars at once (a scan task's
// runs: its modes at every threshold): each run is a lane, four lanes share
// a vector, and the figures of window_figures (figures.hpp) are accumulated
// for all lanes in one pass over the bars, a leaf of numpy's pairwise
// summation (at most 128 bars) at a time.  The window's PnL is kept, and a
// second pass over it takes the moments about the mean (the standard
// deviation needs the mean first), the gross sums and the per-block sums.
// Each lane does the floating-point operations of window_figures in the
// same order, so every figure equals it bit for bit; only the lanes are
// interleaved.
//
// Plain C++ over raw buffers, run without the interpreter lock.  Compiled
// for the baseline processor, AVX2 and AVX-512 (GCC vector extensions: four
// doubles are two SSE2 registers or one AVX2 register; the AVX-512 build
// keeps four-double vectors and gains 32 registers and mask registers, see
// rules/lane_builds.hpp for the choice).  The vector helpers
// are always inlined, so no vector crosses a call and the ABI of passing one
// without AVX does not arise (the _engine target builds with -Wno-psabi).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

#include "engine/figures.hpp"
#include "engine/pnl.hpp"
#include "rules/lane_builds.hpp"

namespace duravuze::engine {

// Lanes per vector: four doubles, two SSE2 or one AVX2 register.
inline constexpr int kMaxFigureLanes = 4;

template <int W>
struct LaneTypes;
template <>
struct LaneTypes<4> {
    using D = double __attribute__((vector_size(32)));
    using I = std::int64_t __attribute__((vector_size(32)));
    using N = std::int32_t __attribute__((vector_size(16)));
};

// The leaves of numpy's pairwise summation of n values (numpy_sum.hpp), in
// order: their lengths.  Every leaf but the last starts at a multiple of 8.
inline void pairwise_leaves(std::ptrdiff_t n, std::vector<std::ptrdiff_t>& out) {
    if (n <= 128) {
        out.push_back(n);
        return;
    }
    std::ptrdiff_t n2 = n / 2;
    n2 -= n2 % 8;
    pairwise_leaves(n2, out);
    pairwise_leaves(n - n2, out);
}

// numpy_sum of n values from the sums of their leaves, in pairwise_sum's order.
inline double pairwise_total(std::ptrdiff_t n, const double*& leaf) {
    if (n <= 128) return *leaf++;
    std::ptrdiff_t n2 = n / 2;
    n2 -= n2 % 8;
    const double a = pairwise_total(n2, leaf);
    return a + pairwise_total(n - n2, leaf);
}

inline double numpy_total(std::ptrdiff_t n, const double* leaves) {
    double acc = 0.0;
    acc += pairwise_total(n, leaves);
    return acc;
}

// What the lanes of a window read: the positions of the W lanes interleaved
// as int32 (bar k of lane j at pos[k * W + j], whole series), the price change,
// leverage and costs, per lane where the per-block sums go (none: blocks ==
// 0; the same edges for every lane), and room for the window's PnL.
struct LaneInput {
    const std::int32_t* pos;
    const double* chg;
    double leverage;
    Costs costs;  // enter_at_start is not supported: a scan enters at no cost
    std::ptrdiff_t start, stop;
    BlockSums blocks[kMaxFigureLanes];
    double* room;  // (stop - start) * W doubles, 64-byte aligned: the window's PnL
};

namespace lanes {

template <class V>
[[gnu::always_inline]] inline V splat(double v) {
    return V{} + v;
}
template <class V>
[[gnu::always_inline]] inline V magnitude(V v) {
    using I = decltype(v < v);
    constexpr std::int64_t keep = 0x7fffffffffffffffLL;
    return (V)((I)v & keep);  // std::fabs: clears the sign bit, -0.0 included
}
// Whether any lane of a mask is set (two shuffles and two ors for four lanes).
template <class I>
[[gnu::always_inline]] inline bool any(I m) {
    if constexpr (sizeof(I) == 32) {
        I t = m | __builtin_shufflevector(m, m, 2, 3, 0, 1);
        t |= __builtin_shufflevector(t, t, 1, 0, 3, 2);
        return t[0] != 0;
    } else {
        std::int64_t r = 0;
        for (size_t j = 0; j < sizeof(I) / sizeof(std::int64_t); ++j) r |= m[j];
        return r != 0;
    }
}
// numpy's pairwise leaf (8 accumulators, then the tail) of len values, lane by lane.
template <class V>
[[gnu::always_inline]] inline V leaf_sum(const V* a, std::ptrdiff_t len) {
    if (len < 8) {
        V res = splat<V>(0.0);
        for (std::ptrdiff_t i = 0; i < len; ++i) res += a[i];
        return res;
    }
    V r[8];
    for (int t = 0; t < 8; ++t) r[t] = a[t];
    std::ptrdiff_t i = 8;
    for (; i < len - (len % 8); i += 8)
        for (int t = 0; t < 8; ++t) r[t] += a[i + t];
    V res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
    for (; i < len; ++i) res += a[i];
    return res;
}

// One window's bars leaf by leaf: the positions (as doubles) and the PnL of
// each leaf, the same in both passes.  Slippage and financing of +0.0 are
// left out, which leaves every bit as it is (x - +0.0 == x; financing is
// +0.0 only at a finite leverage).
template <int W>
class LeafFeed {
    using V = typename LaneTypes<W>::D;
    using N = typename LaneTypes<W>::N;

  public:
    explicit LeafFeed(const LaneInput& in) : in_(in) {
        const Costs& c = in.costs;
        for (int step = 0; step < 3; ++step) {  // as window_figures: on the change's size
            fee_[step] = c.fee(step * std::fabs(in.leverage));
            slip_[step] = c.slippage(step * std::fabs(in.leverage));
            // no slippage is +0.0 but where a change's size overflows (inf * 0 is NaN)
            slipping_ = slipping_ || !(slip_[step] == 0.0 && !std::signbit(slip_[step]));
        }
        financing_ = !(c.financing_per_bar == 0.0 && std::isfinite(in.leverage));
    }
    // Bars [first, first + len) of the window (first relative to its start):
    // pos[-1 .. len) holds the positions of bars first - 1 .. first + len
    // (pos[-1] only when first > 0), pnl[0 .. len) their PnL.
    [[gnu::always_inline]] void load(std::ptrdiff_t first, std::ptrdiff_t len, V* pos, V* pnl) const {
        if (slipping_ && financing_)
            load<true, true>(first, len, pos, pnl);
        else if (slipping_)
            load<true, false>(first, len, pos, pnl);
        else if (financing_)
            load<false, true>(first, len, pos, pnl);
        else
            load<false, false>(first, len, pos, pnl);
    }

  private:
    template <bool Slip, bool Finance>
    [[gnu::always_inline]] void load(std::ptrdiff_t first, std::ptrdiff_t len, V* pos, V* pnl) const {
        using lanes::magnitude;
        using lanes::splat;
        const std::ptrdiff_t from = first > 0 ? -1 : 0;
        const std::int32_t* p = in_.pos + (in_.start + first) * W;
        for (std::ptrdiff_t i = from; i < len; ++i) {
            N b;
            std::memcpy(&b, p + i * W, sizeof b);
            pos[i] = __builtin_convertvector(b, V);
        }
        const double* chg = in_.chg + in_.start + first;
        const V lev = splat<V>(in_.leverage), per_bar = splat<V>(in_.costs.financing_per_bar);
        const V fee0 = splat<V>(fee_[0]), fee1 = splat<V>(fee_[1]), fee2 = splat<V>(fee_[2]);
        const V slip0 = splat<V>(slip_[0]), slip1 = splat<V>(slip_[1]), slip2 = splat<V>(slip_[2]);
        std::ptrdiff_t i = 0;
        if (first == 0) pnl[i++] = splat<V>(0.0);
        for (; i < len; ++i) {
            const V before = pos[i - 1] * lev;
            const V step = magnitude(pos[i] - pos[i - 1]);
            V x = chg[i] * before - (step == 0.0 ? fee0 : (step == 1.0 ? fee1 : fee2));
            if constexpr (Slip) x = x - (step == 0.0 ? slip0 : (step == 1.0 ? slip1 : slip2));
            if constexpr (Finance) x = x - magnitude(before) * per_bar;
            pnl[i] = x;
        }
    }

    const LaneInput& in_;
    double fee_[3], slip_[3];
    bool slipping_ = false, financing_ = true;
};

}  // namespace lanes

// The figures of window [in.start, in.stop) of the W lanes into out[0..W),
// each equal to window_figures(lane's positions, chg, leverage, costs,
// start, stop, lane's blocks).
template <int W>
[[gnu::always_inline]] inline void lane_window_figures_body(const LaneInput& in, RawFigures* out) {
    using lanes::any;
    using lanes::magnitude;
    using V = typename LaneTypes<W>::D;
    using I = typename LaneTypes<W>::I;
    const std::ptrdiff_t m = in.stop - in.start;
    for (int j = 0; j < W; ++j) out[j] = RawFigures{}, out[j].bars = m;
    if (m <= 0) return;
    std::vector<std::ptrdiff_t> leaves;
    pairwise_leaves(m, leaves);
    std::vector<double> leaf_sums(leaves.size() * W);
    V* const pnl = reinterpret_cast<V*>(in.room);
    alignas(64) V pos_room[129], sq[128];
    V* pos = pos_room + 1;
    const lanes::LeafFeed<W> feed(in);
    const double leverage = in.leverage, per_bar = in.costs.financing_per_bar;
    const V lev = lanes::splat<V>(leverage);
    // p * leverage == q * leverage just where p == q, at a finite leverage other than 0.
    const bool same_by_position = std::isfinite(leverage) && leverage != 0.0;
    const std::ptrdiff_t quad_end = m - m % 4;  // the last m % 4 bars go to the first of four sums
    const V zero = lanes::splat<V>(0), one = lanes::splat<V>(1);

    // State of the pass, lane by lane (counts of positions as doubles: exact below 2^53).
    V steps = zero, changes = zero, held = zero;  // held: bars 1.. with a position
    I up{}, down{};
    V lo = zero, hi = zero, cumu = zero, peak = zero, deepest = zero, peak_at_trough = zero;
    I deepest_at{}, recovery = I{} - 1;
    V equity = one, top = one, low = one, fall = zero;
    I open{};
    V acc = zero;
    double trade_profit[W] = {}, trade_loss[W] = {};
    std::ptrdiff_t trades[W] = {}, trade_wins[W] = {}, trade_losses[W] = {};
    // The same, in vectors, where the trades are followed a vector at a time (same_by_position).
    I trades_v{}, wins_v{}, losses_v{};
    V profit_v = zero, loss_v = zero;
    const V per_bar_v = lanes::splat<V>(per_bar), fee_v = lanes::splat<V>(in.costs.fee_percent),
            slip_v = lanes::splat<V>(in.costs.slippage_percent);
    V gains[4], pains[4], down_sq[4];
    for (int q = 0; q < 4; ++q) gains[q] = pains[q] = down_sq[q] = zero;
    const BlockSums& b0 = in.blocks[0];
    V first_pos = zero, lev0 = zero;

    // Pass 1: the PnL, its running figures, the trades, leaf sums and block sums.
    std::ptrdiff_t first = 0;
    for (size_t leaf = 0; leaf < leaves.size(); ++leaf) {
        const std::ptrdiff_t len = leaves[leaf];
        V* const x_leaf = pnl + first;
        feed.load(first, len, pos, x_leaf);
        std::ptrdiff_t i = 0;
        if (first == 0) {  // the window's first bar: no PnL yet (cumu = pnl[0] = 0), the position it holds
            first_pos = pos[0];
            lev0 = pos[0] * lev;
            open = lev0 != 0.0;
            i = 1;
        }
        for (; i < len; ++i) {
            const std::ptrdiff_t k = first + i;
            const V x = x_leaf[i];
            const V p = pos[i], p_before = pos[i - 1];
            const V step = magnitude(p - p_before);
            steps += step;
            changes += step < 1.0 ? step : one;  // 0, 1 or 2 units: changed or not
            held += magnitude(p);
            up -= x > 0.0;
            down -= x < 0.0;
            lo = x < lo ? x : lo;
            hi = hi < x ? x : hi;
            cumu += x;
            peak = peak < cumu ? cumu : peak;
            const V dd = cumu - peak;
            const I deeper = dd < deepest;
            const I kk = I{} + k;
            const I back = (recovery < 0) & (deepest < 0.0) & (cumu >= peak_at_trough);
            recovery = deeper ? I{} - 1 : (back ? kk : recovery);
            deepest = deeper ? dd : deepest;
            deepest_at = deeper ? kk : deepest_at;
            peak_at_trough = deeper ? peak : peak_at_trough;
            // The compounded equity (Compounder): a ruined account stays at 0.
            V e = equity * (1.0 + x);
            e = e > 0.0 ? e : zero;
            const I higher = e > top;
            const I settle = higher & (low < top);
            const V low_before = low, top_before = top;
            low = higher ? e : (e < low ? e : low);
            top = higher ? e : top;
            equity = e;
            // The trades (TradeBook): a bar that keeps the position adds its PnL.
            const I same = same_by_position ? I(p == p_before) : I(p * lev == p_before * lev);
            acc = (same & open) ? acc + x : acc;
            if (!any(settle | ~same)) [[likely]]
                continue;
            if (same_by_position) {  // lane by lane what the loop below does, in the same order
                const V drop = low_before / top_before - 1.0;
                fall = (settle & (drop < fall)) ? drop : fall;  // std::min(fall, drop)
                const I changed = ~same;
                const V before = p_before * lev, after = p * lev;
                const V t = magnitude(after - before);
                const V earned = in.chg[in.start + k] * before - magnitude(before) * per_bar_v;
                const V cost = t * fee_v / 100 + t * slip_v / 100;  // Costs::fee(t) + Costs::slippage(t)
                const V was = magnitude(before), will = magnitude(after);
                const V leave = was + will > 0.0 ? cost * (was / (was + will)) : zero;
                V a = open ? acc + earned : acc;
                a = open ? a - leave : a;
                const I closing = changed & open;
                trades_v -= closing;
                wins_v -= closing & (a > 0.0);
                losses_v -= closing & (a < 0.0);
                profit_v = closing ? profit_v + (a < 0.0 ? zero : a) : profit_v;  // std::max(a, 0.0)
                const V lost = -a;
                loss_v = closing ? loss_v + (lost < 0.0 ? zero : lost) : loss_v;
                const I entering = after != 0.0;
                a = entering ? -(cost - leave) : (open ? zero : a);
                acc = changed ? a : acc;
                open = changed ? entering : open;
                continue;
            }
            // At a leverage of 0 or not finite, lane by lane.
            for (int j = 0; j < W; ++j) {
                if (settle[j]) fall[j] = std::min(fall[j], low_before[j] / top_before[j] - 1.0);
                if (same[j]) continue;
                const double before = p_before[j] * leverage, after = p[j] * leverage;
                const double t = std::fabs(after - before);
                const double earned = in.chg[in.start + k] * before - std::fabs(before) * per_bar;
                const double cost = in.costs.fee(t) + in.costs.slippage(t);
                double a = acc[j];
                if (open[j]) a += earned;
                const double was = std::fabs(before), will = std::fabs(after);
                const double leave = was + will > 0.0 ? cost * (was / (was + will)) : 0.0;
                if (open[j]) {
                    a -= leave;
                    ++trades[j];
                    trade_wins[j] += a > 0.0;
                    trade_losses[j] += a < 0.0;
                    trade_profit[j] += std::max(a, 0.0);
                    trade_loss[j] += std::max(-a, 0.0);
                    a = 0.0;
                    open[j] = 0;
                }
                if (after != 0.0) {
                    open[j] = -1;
                    a = -(cost - leave);
                }
                acc[j] = a;
            }
        }
        const V sum = lanes::leaf_sum(x_leaf, len);
        for (int j = 0; j < W; ++j) leaf_sums[leaf * W + j] = sum[j];
        first += len;
    }
    const V last_pos = pos[leaves.back() - 1];
    // The leaf sums are stored leaf-major; numpy_total reads one lane's in order.
    std::vector<double> own(leaves.size());
    auto lane_total = [&](int j) {
        for (size_t l = 0; l < leaves.size(); ++l) own[l] = leaf_sums[l * W + j];
        return numpy_total(m, own.data());
    };
    V mean = zero;
    for (int j = 0; j < W; ++j) mean[j] = lane_total(j) / static_cast<double>(m);

    // Pass 2, over the PnL kept in pass 1: the moments about the mean, gross
    // profit and loss and the downside sum, each in four sums by bar (the
    // last m % 4 bars into the first, as window_figures adds them); leaves
    // start at multiples of 8, so a leaf's bars are taken four at a time.
    V m3[4], m4[4];
    for (int q = 0; q < 4; ++q) m3[q] = m4[q] = zero;
    auto pass_two = [&](const V* x, V* d2_out, std::ptrdiff_t i, auto q) __attribute__((always_inline)) {
        const V v = x[i];
        const V d = mean - v;
        const V d2 = d * d;
        d2_out[i] = d2;
        m3[q] -= d2 * d;
        m4[q] += d2 * d2;
        const V gain = v < 0.0 ? zero : v;
        const V neg = -v;
        const V pain = neg < 0.0 ? zero : neg;
        gains[q] += gain;
        pains[q] += pain;
        down_sq[q] += pain * pain;
    };
    first = 0;
    for (size_t leaf = 0; leaf < leaves.size(); ++leaf) {
        const std::ptrdiff_t len = leaves[leaf];
        const V* x_leaf = pnl + first;
        std::ptrdiff_t i = 0;
        for (; i + 4 <= len && first + i + 4 <= quad_end; i += 4) {
            pass_two(x_leaf, sq, i, std::integral_constant<int, 0>{});
            pass_two(x_leaf, sq, i + 1, std::integral_constant<int, 1>{});
            pass_two(x_leaf, sq, i + 2, std::integral_constant<int, 2>{});
            pass_two(x_leaf, sq, i + 3, std::integral_constant<int, 3>{});
        }
        for (; i < len; ++i) pass_two(x_leaf, sq, i, std::integral_constant<int, 0>{});
        const V sum = lanes::leaf_sum(sq, len);
        for (int j = 0; j < W; ++j) leaf_sums[leaf * W + j] = sum[j];
        first += len;
    }
    // The per-block sums of the PnL (the same edges for every lane).
    for (std::ptrdiff_t b = 0; b < b0.blocks; ++b) {
        V sum = zero, squares = zero;
        for (std::ptrdiff_t k = b0.edges[b]; k < b0.edges[b + 1]; ++k) {
            sum += pnl[k];
            squares += pnl[k] * pnl[k];
        }
        for (int j = 0; j < W; ++j) {
            in.blocks[j].sums[b] = sum[j];
            in.blocks[j].squares[b] = squares[j];
        }
    }

    const double moved_unit = std::fabs(leverage);
    for (int j = 0; j < W; ++j) {
        RawFigures& f = out[j];
        trades[j] += trades_v[j];
        trade_wins[j] += wins_v[j];
        trade_losses[j] += losses_v[j];
        trade_profit[j] += profit_v[j];
        trade_loss[j] += loss_v[j];
        const double moved = steps[j] * moved_unit;
        f.fees = 0.0 + in.costs.fee(moved);
        f.slippage = 0.0 + in.costs.slippage(moved);
        // Bars 0 .. m - 2 with a position: those of 1 .. m - 1, less the last, with the first.
        const double carried = held[j] - std::fabs(last_pos[j]) + std::fabs(first_pos[j]);
        f.financing = carried * moved_unit * per_bar;
        if (open[j]) {  // TradeBook::finish closes the open trade
            ++trades[j];
            trade_wins[j] += acc[j] > 0.0;
            trade_losses[j] += acc[j] < 0.0;
            trade_profit[j] += std::max(acc[j], 0.0);
            trade_loss[j] += std::max(-acc[j], 0.0);
        }
        f.trades = trades[j];
        f.trade_wins = trade_wins[j];
        f.trade_losses = trade_losses[j];
        f.trade_gross_profit = trade_profit[j];
        f.trade_gross_loss = trade_loss[j];
        if (low[j] < top[j]) fall[j] = std::min(fall[j], low[j] / top[j] - 1.0);  // Compounder::finish
        f.final_equity = equity[j];
        f.mdd_compounded = fall[j];
        f.gross_profit = (gains[0][j] + gains[1][j]) + (gains[2][j] + gains[3][j]);
        f.gross_loss = (pains[0][j] + pains[1][j]) + (pains[2][j] + pains[3][j]);
        f.downside_sq = (down_sq[0][j] + down_sq[1][j]) + (down_sq[2][j] + down_sq[3][j]);
        f.changes = static_cast<std::ptrdiff_t>(changes[j]);
        f.in_market = static_cast<std::ptrdiff_t>(held[j]) + (lev0[j] != 0.0);
        f.turnover = moved;
        f.wins = static_cast<std::ptrdiff_t>(up[j]);
        f.losses = static_cast<std::ptrdiff_t>(down[j]);
        f.worst = lo[j];
        f.best = hi[j];
        f.mdd = deepest[j];
        f.final_cumu = cumu[j];
        f.mean = mean[j];
        if (m > 1) {
            f.std = std::sqrt(lane_total(j) / static_cast<double>(m - 1));
            f.m3 = ((m3[0][j] + m3[1][j]) + (m3[2][j] + m3[3][j])) / static_cast<double>(m);
            f.m4 = ((m4[0][j] + m4[1][j]) + (m4[2][j] + m4[3][j])) / static_cast<double>(m);
        }
        if (f.mdd < 0.0) {
            f.trough = deepest_at[j];
            f.recovery = recovery[j];
        } else {
            f.trough = -1;
        }
    }
}

inline void lane_window_figures_portable(const LaneInput& in, RawFigures* out) { lane_window_figures_body<4>(in, out); }
[[gnu::target("avx2")]] inline void lane_window_figures_avx2(const LaneInput& in, RawFigures* out) {
    lane_window_figures_body<4>(in, out);
}
// How many lanes the figures of a window take together.  (Eight lanes in
// one AVX-512 register measured slower with GCC's vector extensions: it
// scalarises parts of the mask arithmetic; four lanes in the AVX-512 build
// measured 17 % faster than in the AVX2 build.)
inline constexpr int figure_lanes() { return 4; }

[[gnu::target("avx2,avx512f,avx512vl,avx512dq")]] inline void lane_window_figures_avx512(const LaneInput& in,
                                                                                         RawFigures* out) {
    lane_window_figures_body<4>(in, out);
}
// The figures of figure_lanes() lanes over one window (in.pos interleaved
// that many lanes wide), in the build lane_builds.hpp chooses.
inline void lane_window_figures(const LaneInput& in, RawFigures* out) {
    using signals::LaneBuild;
    static const LaneBuild build = signals::LaneBuildChoice::get().build;
    if (build == LaneBuild::Avx512)
        lane_window_figures_avx512(in, out);
    else if (build == LaneBuild::Avx2)
        lane_window_figures_avx2(in, out);
    else
        lane_window_figures_portable(in, out);
}

}  // namespace duravuze::engine
