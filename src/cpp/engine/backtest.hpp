// The backtest kernel: per-bar PnL and cumulative PnL of a whole position
// series, as Duravuze.diagram's result-file processing computes them
// (pnl.hpp).
#pragma once

#include <cmath>
#include <cstddef>

#include "engine/pnl.hpp"

namespace duravuze::engine {

// PnL and cumulative PnL of the n bars of `pos` into `pnl` and `cumu`.
inline void backtest(const PositionView& pos, const double* price_chg, double leverage, const Costs& costs, double* pnl,
                     double* cumu) {
    const std::ptrdiff_t n = pos.size;
    if (n == 0) return;
    double* lev = scratch(0, n);
    leveraged(pos, leverage, 0, n, lev);
    const double entry = std::fabs(lev[0]);
    pnl[0] = costs.enter_at_start ? 0.0 - costs.fee(entry) - costs.slippage(entry) : 0.0;
    for (std::ptrdiff_t k = 1; k < n; ++k) {
        double t = std::fabs(lev[k] - lev[k - 1]);
        pnl[k] = price_chg[k] * lev[k - 1] - costs.fee(t) - costs.slippage(t) -
                 std::fabs(lev[k - 1]) * costs.financing_per_bar;
    }
    double acc = pnl[0];
    cumu[0] = acc;
    for (std::ptrdiff_t k = 1; k < n; ++k) {
        acc += pnl[k];
        cumu[k] = acc;
    }
}

}  // namespace duravuze::engine
