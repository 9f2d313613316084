// The raw figures of a window of bars, in one more pass over the PnL: what
// the research statistics (Sharpe ratio, drawdown, recovery, hit rate,
// trades, ...) are built from.  The PnL restarts at the window's first bar,
// as the result-file processing of a window does (pnl.hpp).  The mean and
// the standard deviation use numpy's pairwise summation, so they equal
// pandas' Series.mean() / Series.std() bit for bit.
//
// Trades are holding periods: maximal runs of bars with the same non-zero
// position.  A trade earns the bars it is held over and pays its share of
// the position changes that open and close it (a change's cost split in
// proportion to the positions left and entered: a flip from long to short
// pays each side one unit), so the trades' PnL adds up to the window's.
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
    double fees = 0.0, slippage = 0.0, financing = 0.0;  // costs paid, each summed over the bars
    double final_equity = 1.0;      // product of (1 + PnL): the compounded growth of 1
    double mdd_compounded = 0.0;    // deepest fall of the compounded equity from its peak (>= -1)
    std::ptrdiff_t trades = 0;      // holding periods
    std::ptrdiff_t trade_wins = 0, trade_losses = 0;
    double trade_gross_profit = 0.0, trade_gross_loss = 0.0;
    double m3 = nan, m4 = nan;      // third and fourth central moments of the PnL (population)
};

// Where a window's per-block sums go: `blocks` contiguous blocks of the
// window starting at offsets edges[0] = 0 < edges[1] < ... < edges[blocks] =
// bars; sums and squares of the PnL per block.
struct BlockSums {
    const std::int64_t* edges = nullptr;
    std::ptrdiff_t blocks = 0;
    double* sums = nullptr;
    double* squares = nullptr;
};

// The trades of a window, bar by bar: see the header.  A bar without a
// position change adds its PnL to the open trade; only the bars that change
// the position split their cost.
class TradeBook {
  public:
    void start(double held) { open_ = held != 0.0; }
    void hold(double pnl) {
        if (open_) acc_ += pnl;
    }
    // A bar whose close changes the position from `before` to `after`: its
    // PnL is `earned` less `cost` (fee and slippage of the change).
    void change(double earned, double cost, double before, double after) {
        if (open_) acc_ += earned;
        const double a = std::fabs(before), b = std::fabs(after);
        const double leave = a + b > 0.0 ? cost * (a / (a + b)) : 0.0;
        if (open_) {
            acc_ -= leave;
            close();
        }
        if (after != 0.0) {
            open_ = true;
            acc_ = -(cost - leave);
        }
    }
    void finish(RawFigures& f) {
        if (open_) close();
        f.trades = trades_;
        f.trade_wins = wins_;
        f.trade_losses = losses_;
        f.trade_gross_profit = profit_;
        f.trade_gross_loss = loss_;
    }

  private:
    void close() {
        ++trades_;
        wins_ += acc_ > 0.0;
        losses_ += acc_ < 0.0;
        profit_ += std::max(acc_, 0.0);
        loss_ += std::max(-acc_, 0.0);
        acc_ = 0.0;
        open_ = false;
    }
    bool open_ = false;
    double acc_ = 0.0, profit_ = 0.0, loss_ = 0.0;
    std::ptrdiff_t trades_ = 0, wins_ = 0, losses_ = 0;
};

// The compounded equity (the growth of 1, the PnL reinvested) and its
// deepest fall from a peak, with one division per peak rather than per bar:
// the lowest equity since the last peak is kept, and its fall taken when a
// new peak ends that stretch (or at the end).
class Compounder {
  public:
    void add(double x) {
        if (!(equity_ > 0.0)) return;  // a ruined account stays at 0
        equity_ *= 1.0 + x;
        if (!(equity_ > 0.0)) equity_ = 0.0;
        if (equity_ > top_) {
            settle();
            top_ = low_ = equity_;
        } else if (equity_ < low_) {
            low_ = equity_;
        }
    }
    void finish(RawFigures& f) {
        settle();
        f.final_equity = equity_;
        f.mdd_compounded = fall_;
    }

  private:
    void settle() {
        if (low_ < top_) fall_ = std::min(fall_, low_ / top_ - 1.0);
    }
    double equity_ = 1.0, top_ = 1.0, low_ = 1.0, fall_ = 0.0;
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

// The figures of bars [start, stop), 0 <= start <= stop <= pos.size, with
// the per-block sums of the window's PnL into `blocks` if it has any.
inline RawFigures window_figures(const PositionView& pos, const double* price_chg, double leverage, const Costs& costs,
                                 std::ptrdiff_t start, std::ptrdiff_t stop, const BlockSums& blocks = {}) {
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
    const double entry = std::fabs(lev[0]);
    pnl[0] = costs.enter_at_start ? 0.0 - costs.fee(entry) - costs.slippage(entry) : 0.0;
    double fees = costs.enter_at_start ? costs.fee(entry) : 0.0;
    double slips = costs.enter_at_start ? costs.slippage(entry) : 0.0;
    double financing = 0.0;
    std::ptrdiff_t changes = 0, held = lev[0] != 0.0;
    double moved = 0.0;
    const double per_bar = costs.financing_per_bar;
    if (pos.i8) {
        const int8_t* p = pos.i8 + start;
        double fee[3], slip[3];  // the costs of a change of 0, 1 and 2 units: on its size, whatever the leverage's sign
        for (int step = 0; step < 3; ++step) {
            fee[step] = costs.fee(step * std::fabs(leverage));
            slip[step] = costs.slippage(step * std::fabs(leverage));
        }
        std::ptrdiff_t steps = 0, carried = 0;
        for (std::ptrdiff_t k = 1; k < m; ++k) {
            const int step = std::abs(p[k] - p[k - 1]);
            pnl[k] = chg[k] * lev[k - 1] - fee[step] - slip[step] - std::fabs(lev[k - 1]) * per_bar;
            steps += step;
            changes += step != 0;
            held += p[k] != 0;
            carried += p[k - 1] != 0;
        }
        moved = static_cast<double>(steps) * std::fabs(leverage);
        fees += costs.fee(moved);
        slips += costs.slippage(moved);
        financing = static_cast<double>(carried) * std::fabs(leverage) * per_bar;
    } else {
        for (std::ptrdiff_t k = 1; k < m; ++k) {
            const double t = std::fabs(lev[k] - lev[k - 1]);
            const double carry = std::fabs(lev[k - 1]) * per_bar;
            pnl[k] = chg[k] * lev[k - 1] - costs.fee(t) - costs.slippage(t) - carry;
            moved += t;
            changes += t != 0.0;
            held += lev[k] != 0.0;
            financing += carry;
        }
        fees += costs.fee(moved);
        slips += costs.slippage(moved);
    }
    f.fees = fees;
    f.slippage = slips;
    f.financing = financing;
    // 2. The cumulative PnL, a running sum as pandas' cumsum is, its
    //    deepest drawdown, the compounded equity and its deepest fall, and
    //    the bar-by-bar extremes and counts; the trades.
    double cumu = pnl[0], peak = 0.0, deepest = 0.0, peak_at_trough = 0.0, lo = 0.0, hi = 0.0;
    Compounder compounded;
    compounded.add(pnl[0]);
    std::ptrdiff_t up = 0, down = 0, deepest_at = 0;
    if (cumu < 0.0) deepest = cumu;  // an entry paid at the first bar
    work[0] = cumu;
    TradeBook book;
    book.start(lev[0]);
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
        compounded.add(x);
        if (lev[k] == lev[k - 1]) {
            book.hold(x);
        } else {
            const double t = std::fabs(lev[k] - lev[k - 1]);
            book.change(chg[k] * lev[k - 1] - std::fabs(lev[k - 1]) * per_bar, costs.fee(t) + costs.slippage(t),
                        lev[k - 1], lev[k]);
        }
    }
    book.finish(f);
    compounded.finish(f);
    // 3. Gross profit and loss and the downside sum, in independent lanes.
    gain_pain_sums(pnl, m, f.gross_profit, f.gross_loss, f.downside_sq);
    f.changes = changes;
    f.in_market = held;
    f.turnover = moved;
    f.wins = up;
    f.losses = down;
    f.worst = costs.enter_at_start ? std::min(lo, pnl[0]) : lo;
    f.best = hi;
    f.mdd = deepest;
    f.trough = deepest_at;
    f.final_cumu = cumu;
    f.mean = numpy_sum(pnl, m) / static_cast<double>(m);
    if (m > 1) {
        double* sq = lev;  // the leveraged positions are no longer needed
        double m3[4] = {}, m4[4] = {};
        std::ptrdiff_t k = 0;
        for (; k + 4 <= m; k += 4) {
            for (int j = 0; j < 4; ++j) {
                const double d = f.mean - pnl[k + j];
                const double d2 = d * d;
                sq[k + j] = d2;
                m3[j] -= d2 * d;  // d is mean - pnl: its cube has the other sign
                m4[j] += d2 * d2;
            }
        }
        for (; k < m; ++k) {
            const double d = f.mean - pnl[k];
            const double d2 = d * d;
            sq[k] = d2;
            m3[0] -= d2 * d;
            m4[0] += d2 * d2;
        }
        f.std = std::sqrt(numpy_sum(sq, m) / static_cast<double>(m - 1));
        f.m3 = ((m3[0] + m3[1]) + (m3[2] + m3[3])) / static_cast<double>(m);
        f.m4 = ((m4[0] + m4[1]) + (m4[2] + m4[3])) / static_cast<double>(m);
    }
    for (std::ptrdiff_t b = 0; b < blocks.blocks; ++b) {
        double sum = 0.0, squares = 0.0;
        for (std::ptrdiff_t k = blocks.edges[b]; k < blocks.edges[b + 1]; ++k) {
            sum += pnl[k];
            squares += pnl[k] * pnl[k];
        }
        blocks.sums[b] = sum;
        blocks.squares[b] = squares;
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
