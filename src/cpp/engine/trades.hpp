// The holding periods of a position series (Duravuze.research.trades): a
// holding period is a maximal run of bars with the same non-zero position.
// Each one's PnL path starts at minus its share of the entering change's
// costs (when it is entered by a change), then adds what each bar earns,
//
//   earned[k] = price_chg[k] * lev[k-1] - |lev[k-1]| * financing_per_bar
//
// up to the bar at which it is left, that bar less the leaving share of its
// change's costs.  A change's costs are shared by the position left and the
// position entered in proportion to their sizes:
//
//   leave[k] = cost[k] * (|lev[k-1]| / (|lev[k-1]| + |lev[k]|)),  enter[k] = cost[k] - leave[k]
//
// All in the operation order of the array arithmetic it replaces, bit for
// bit, in one pass and without per-bar arrays.  Plain C++ over raw buffers.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/pnl.hpp"

namespace duravuze::engine {

struct TradeList {
    std::vector<std::int64_t> entry, exit, bars;
    std::vector<std::int8_t> side;  // 1 long, -1 short
    std::vector<double> ret, mae, mfe;
};

class TradeBars {
  public:
    TradeBars(const PositionView& pos, const double* chg, double leverage, const Costs& costs)
        : pos_(pos), chg_(chg), leverage_(leverage), costs_(costs) {}

    std::ptrdiff_t size() const { return pos_.size; }
    double held(std::ptrdiff_t k) const {
        if (pos_.i8) return static_cast<double>(pos_.i8[k]);
        const double p = pos_.f64[k];
        return p != p ? 0.0 : p;
    }
    double lev(std::ptrdiff_t k) const { return held(k) * leverage_; }
    double earned(std::ptrdiff_t k) const {
        const double before = lev(k - 1);
        return chg_[k] * before - std::fabs(before) * costs_.financing_per_bar;
    }
    // The share of bar k's change that the position left (`leaving`) or entered pays.
    double share(std::ptrdiff_t k, bool leaving) const {
        const double a = lev(k - 1), b = lev(k);
        const double moved = std::fabs(b - a);
        const double cost = costs_.fee(moved) + costs_.slippage(moved);
        const double before = std::fabs(a), both = before + std::fabs(b);
        const double leave = both > 0 ? cost * (before / both) : 0.0;
        return leaving ? leave : cost - leave;
    }

  private:
    PositionView pos_;
    const double* chg_;
    double leverage_;
    Costs costs_;
};

inline TradeList trade_list(const TradeBars& bars) {
    TradeList out;
    const std::ptrdiff_t n = bars.size();
    std::ptrdiff_t a = 0;
    while (a < n) {
        const double h = bars.held(a);
        std::ptrdiff_t b = a;
        while (b + 1 < n && bars.held(b + 1) == h) ++b;
        if (h != 0) {
            const bool entered = a > 0;  // a change at a (runs are maximal): its entering share is paid
            const std::ptrdiff_t exit_bar = b + 1 < n ? b + 1 : n - 1;
            double sum = entered ? -bars.share(a, false) : 0.0;
            double low = sum, high = sum;
            bool nan = sum != sum;
            for (std::ptrdiff_t j = a + 1; j <= exit_bar; ++j) {
                double x = bars.earned(j);
                if (j == exit_bar && b + 1 < n) x -= bars.share(b + 1, true);
                sum += x;
                nan = nan || sum != sum;
                low = sum < low ? sum : low;
                high = sum > high ? sum : high;
            }
            out.entry.push_back(a);
            out.exit.push_back(exit_bar);
            out.bars.push_back(b - a + 1);
            out.side.push_back(h > 0 ? 1 : -1);
            out.ret.push_back(sum);
            out.mae.push_back(!nan && low < 0.0 ? low : 0.0);
            out.mfe.push_back(!nan && high > 0.0 ? high : 0.0);
        }
        a = b + 1;
    }
    return out;
}

}  // namespace duravuze::engine
