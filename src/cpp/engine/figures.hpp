// The raw figures of a window of bars, in one more pass over the PnL: what
// the research statistics (Sharpe ratio, drawdown, recovery, hit rate, ...)
// are built from.  The PnL restarts at the window's first bar, as the
// result-file processing of a window does (pnl.hpp).  The mean and the
// standard deviation use numpy's pairwise summation, so they equal pandas'
// Series.mean() / Series.std() bit for bit.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>

#include "engine/numpy_sum.hpp"
#include "engine/pnl.hpp"

namespace duravuze::engine {

struct RawFigures {
    static constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    std::ptrdiff_t bars = 0;
    double mean = nan, std = nan;
    double mdd = nan;               // deepest drawdown of the cumulative PnL (<= 0)
    std::ptrdiff_t trough = -1;     // bar of the deepest drawdown, -1 without one
    std::ptrdiff_t recovery = -1;   // first bar after it back at the peak, -1 if none
    std::ptrdiff_t changes = 0;     // bars where the position changes
    double turnover = 0.0;          // sum of |leveraged position change|
    std::ptrdiff_t in_market = 0;   // bars with a position
    std::ptrdiff_t wins = 0, losses = 0;
    double gross_profit = 0.0, gross_loss = 0.0;
    double worst = nan, best = nan;
    double downside_sq = 0.0;       // sum of the squared losses
    double final_cumu = 0.0;
};

// Sum of the positive values, of the magnitudes of the negative ones and of
// their squares, in four independent lanes (the order of the additions
// differs from a running sum only in the last bits).
inline void gain_pain_sums(const double* x, std::ptrdiff_t m, double& gains, double& pains, double& down_sq) {
    double g[4] = {}, p[4] = {}, d[4] = {};
    std::ptrdiff_t k = 0;
    for (; k + 4 <= m; k += 4) {
        for (int j = 0; j < 4; ++j) {
            const double v = x[k + j];
            const double gain = std::max(v, 0.0), pain = std::max(-v, 0.0);
            g[j] += gain;
            p[j] += pain;
            d[j] += pain * pain;
        }
    }
    for (; k < m; ++k) {
        const double v = x[k];
        const double gain = std::max(v, 0.0), pain = std::max(-v, 0.0);
        g[0] += gain;
        p[0] += pain;
        d[0] += pain * pain;
    }
    gains = (g[0] + g[1]) + (g[2] + g[3]);
    pains = (p[0] + p[1]) + (p[2] + p[3]);
    down_sq = (d[0] + d[1]) + (d[2] + d[3]);
}

// The figures of bars [start, stop), 0 <= start <= stop <= pos.size.
inline RawFigures window_figures(const PositionView& pos, const double* price_chg, double leverage,
                                 std::ptrdiff_t start, std::ptrdiff_t stop) {
    RawFigures f;
    const std::ptrdiff_t m = stop - start;
    f.bars = m;
    if (m <= 0) return f;
    double* lev = scratch(0, m);
    double* pnl = scratch(1, m);
    double* work = scratch(2, m);
    leveraged(pos, leverage, start, m, lev);
    const double* chg = price_chg + start;
    // 1. The PnL of each bar: no running sums, so the loop vectorises.
    //    With int8 positions a change's fee takes one of three values,
    //    computed once with the same operations as for each bar.
    pnl[0] = 0.0;
    std::ptrdiff_t changes = 0, held = lev[0] != 0.0;
    double moved = 0.0;
    if (pos.i8) {
        const int8_t* p = pos.i8 + start;
        double fee[3];
        for (int step = 0; step < 3; ++step) fee[step] = (step * leverage) * kFeePercent / 100;
        std::ptrdiff_t steps = 0;
        for (std::ptrdiff_t k = 1; k < m; ++k) {
            const int step = std::abs(p[k] - p[k - 1]);
            pnl[k] = chg[k] * lev[k - 1] - fee[step];
            steps += step;
            changes += step != 0;
            held += p[k] != 0;
        }
        moved = static_cast<double>(steps) * std::fabs(leverage);
    } else {
        for (std::ptrdiff_t k = 1; k < m; ++k) {
            const double t = std::fabs(lev[k] - lev[k - 1]);
            pnl[k] = chg[k] * lev[k - 1] - t * kFeePercent / 100;
            moved += t;
            changes += t != 0.0;
            held += lev[k] != 0.0;
        }
    }
    // 2. The cumulative PnL, a running sum as pandas' cumsum is, its
    //    deepest drawdown, and the bar-by-bar extremes and counts.
    double cumu = 0.0, peak = 0.0, deepest = 0.0, peak_at_trough = 0.0, lo = 0.0, hi = 0.0;
    std::ptrdiff_t up = 0, down = 0, deepest_at = 0;
    work[0] = 0.0;
    for (std::ptrdiff_t k = 1; k < m; ++k) {
        const double x = pnl[k];
        up += x > 0.0;
        down += x < 0.0;
        lo = std::min(lo, x);
        hi = std::max(hi, x);
        cumu += x;
        work[k] = cumu;
        peak = std::max(peak, cumu);
        const double dd = cumu - peak;
        if (dd < deepest) {
            deepest = dd;
            deepest_at = k;
            peak_at_trough = peak;
        }
    }
    // 3. Gross profit and loss and the downside sum, in independent lanes.
    gain_pain_sums(pnl, m, f.gross_profit, f.gross_loss, f.downside_sq);
    f.changes = changes;
    f.in_market = held;
    f.turnover = moved;
    f.wins = up;
    f.losses = down;
    f.worst = lo;
    f.best = hi;
    f.mdd = deepest;
    f.trough = deepest_at;
    f.final_cumu = cumu;
    f.mean = numpy_sum(pnl, m) / static_cast<double>(m);
    if (m > 1) {
        double* sq = lev;  // the leveraged positions are no longer needed
        for (std::ptrdiff_t k = 0; k < m; ++k) {
            const double d = f.mean - pnl[k];
            sq[k] = d * d;
        }
        f.std = std::sqrt(numpy_sum(sq, m) / static_cast<double>(m - 1));
    }
    if (f.mdd < 0.0) {
        for (std::ptrdiff_t k = f.trough + 1; k < m; ++k) {
            if (work[k] >= peak_at_trough) {
                f.recovery = k;
                break;
            }
        }
    } else {
        f.trough = -1;
    }
    return f;
}

}  // namespace duravuze::engine
