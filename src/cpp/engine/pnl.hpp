// The PnL bookkeeping of Duravuze.diagram's result-file processing, shared by
// the backtest and the figures:
//
//   new_pos[i]    = pos[i] * leverage              (a NaN position counts as flat)
//   new_trades[0] = 0,  new_trades[i] = |new_pos[i] - new_pos[i-1]|
//   new_pnl[0]    = 0,  new_pnl[i]    = price_chg[i] * new_pos[i-1] - new_trades[i] * 0.06 / 100
//   new_cumu      = running sum of new_pnl
//
// in that floating-point operation order.  The costs are data (Costs): the
// fee in percent of notional per unit of position change (0.06 above),
// slippage in the same form, booked apart, and financing per bar of the
// absolute position held over the bar; with no slippage and no financing
// the two extra terms subtract 0.0, which leaves every bit as it was.
// Plain C++ over raw buffers: the callers run it without the interpreter lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <vector>

namespace duravuze::engine {

inline constexpr double kFeePercent = 0.06;

struct Costs {
    double fee_percent = kFeePercent;  // per unit of position change, in % of notional
    double slippage_percent = 0.0;     // the same form, booked apart
    double financing_per_bar = 0.0;    // per unit of position held over a bar (annual rate / bars a year)
    bool enter_at_start = false;       // charge the first bar for entering the position it holds

    // The cost of a position change of `t` units: fee and slippage, each as the bookkeeping computes it.
    double fee(double t) const { return t * fee_percent / 100; }
    double slippage(double t) const { return t * slippage_percent / 100; }
};

// A position series as read: float64 (NaN is flat) or int8.
struct PositionView {
    const double* f64 = nullptr;
    const int8_t* i8 = nullptr;
    std::ptrdiff_t size = 0;
};

// Scratch space reused across calls of a thread: fresh large buffers would
// cost a page fault per 4 KiB on every call.  Slots 0 to 2; a call uses each
// slot for one buffer, and runs no Python code while it holds them.
inline std::vector<double>* scratch_buffers() {
    thread_local std::vector<double> buffers[3];
    return buffers;
}

inline double* scratch(size_t slot, std::ptrdiff_t m) {
    std::vector<double>& b = scratch_buffers()[slot];
    if (b.size() < static_cast<size_t>(m)) b.resize(static_cast<size_t>(m));
    return b.data();
}

// Gives the calling thread's scratch space back (after a scan of many bars).
inline void release_scratch() {
    for (int slot = 0; slot < 3; ++slot) std::vector<double>().swap(scratch_buffers()[slot]);
}

// Leveraged positions of bars [start, start + m) into `lev`, NaN as flat.
template <class T>
void leveraged(const T* pos, double leverage, std::ptrdiff_t start, std::ptrdiff_t m, double* lev) {
    for (std::ptrdiff_t k = 0; k < m; ++k) {
        double p = static_cast<double>(pos[start + k]);
        if constexpr (std::is_floating_point_v<T>) p = p != p ? 0.0 : p;
        lev[k] = p * leverage;
    }
}

inline void leveraged(const PositionView& pos, double leverage, std::ptrdiff_t start, std::ptrdiff_t m, double* lev) {
    if (pos.i8)
        leveraged(pos.i8, leverage, start, m, lev);
    else
        leveraged(pos.f64, leverage, start, m, lev);
}

}  // namespace duravuze::engine
