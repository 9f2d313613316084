// The moving averages of Duravuze.formula over raw doubles.
//
// Each kernel repeats, operation for operation, the pandas computation that
// defined the average before it was native, so the results are the same
// bits: rolling(window, min_periods=window).mean() and .sum() (Kahan-
// compensated adds and removes with separate compensations, the run of equal
// values, the sign clamp of the mean) and ewm(span=window, adjust=False,
// min_periods=window).mean().  pandas reads an infinite value as NaN in
// these windows; so do the kernels.  Plain C++: the module runs them without
// the interpreter lock.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

namespace duravuze::averages {

// A float64 series read in place, strides and all.
struct Series {
    const char* base;
    std::ptrdiff_t stride;  // bytes
    std::ptrdiff_t n;
    double operator()(std::ptrdiff_t j) const {
        double v;
        std::memcpy(&v, base + j * stride, sizeof v);
        return v;
    }
};

inline double prepped(double v) { return std::isinf(v) ? std::numeric_limits<double>::quiet_NaN() : v; }

// A Kahan-compensated window sum with pandas' bookkeeping (the count of
// negative values only where the mean reads it).
template <bool kCountNegatives>
struct WindowSum {
    double sum = 0.0, add_comp = 0.0, remove_comp = 0.0, prev = 0.0;
    int64_t nobs = 0, neg = 0, same = 0;

    void reset(double first) {
        sum = add_comp = remove_comp = 0.0;
        nobs = neg = same = 0;
        prev = first;
    }
    void add(double v) {
        if (v != v) return;
        ++nobs;
        const double y = v - add_comp;
        const double t = sum + y;
        add_comp = t - sum - y;
        sum = t;
        if constexpr (kCountNegatives) neg += std::signbit(v) ? 1 : 0;
        if (v == prev)
            ++same;
        else
            same = 1;
        prev = v;
    }
    void remove(double v) {
        if (v != v) return;
        --nobs;
        const double y = -v - remove_comp;
        const double t = sum + y;
        remove_comp = t - sum - y;
        sum = t;
        if constexpr (kCountNegatives) neg -= std::signbit(v) ? 1 : 0;
    }
    double mean(int64_t minp) const {
        static_assert(kCountNegatives, "the mean reads the count of negative values");
        if (nobs < minp || nobs <= 0) return std::numeric_limits<double>::quiet_NaN();
        if (same >= nobs) return prev;
        const double result = sum / static_cast<double>(nobs);
        if (neg == 0 && result < 0) return 0.0;
        if (neg == nobs && result > 0) return 0.0;
        return result;
    }
    double total(int64_t minp) const {
        if (nobs < minp) return std::numeric_limits<double>::quiet_NaN();
        if (same >= nobs) return prev * static_cast<double>(nobs);
        return sum;
    }
};

// Slides a window of `window` rows over value(0..n-1), in pandas' order:
// the first row starts the sums, each later row removes the row that left
// and adds the new one (a window of 1 starts afresh on every row), and
// emit(i) reads the sums of the window ending at row i.  `Sums` is one
// WindowSum or several slid together.  Inlined into the kernel, so that the
// sums stay in registers (a call would leave them in memory that each store
// of a result might alias: twice the time).
template <class Sums, class Value, class Emit>
[[gnu::always_inline]] inline void slide(Sums& sums, std::ptrdiff_t n, std::ptrdiff_t window, Value value, Emit emit) {
    if (window == 1) {
        for (std::ptrdiff_t i = 0; i < n; ++i) {
            sums.reset(value(i));
            sums.add(value(i));
            emit(i);
        }
        return;
    }
    sums.reset(value(0));
    for (std::ptrdiff_t i = 0; i < window; ++i) {
        sums.add(value(i));
        emit(i);
    }
    for (std::ptrdiff_t i = window; i < n; ++i) {
        sums.remove(value(i - window));
        sums.add(value(i));
        emit(i);
    }
}

// The sums of x[j] and j * x[j] of the weighted average, slid in one pass.
struct PairSum {
    WindowSum<false> plain, weighted;
    struct Pair {
        double x, jx;
    };
    void reset(Pair v) {
        plain.reset(v.x);
        weighted.reset(v.jx);
    }
    void add(Pair v) {
        plain.add(v.x);
        weighted.add(v.jx);
    }
    void remove(Pair v) {
        plain.remove(v.x);
        weighted.remove(v.jx);
    }
};

// The kernels below take 1 <= window <= x.n and write x.n values to `o`.

inline void rolling_mean(const Series& x, std::ptrdiff_t window, double* o) {
    WindowSum<true> sums;
    slide(
        sums, x.n, window, [&](std::ptrdiff_t j) { return prepped(x(j)); },
        [&](std::ptrdiff_t i) { o[i] = sums.mean(window); });
}

// sum_{k<w} (w - k) x[t-k] = (w - t) * S_t + R_t, with S and R the rolling
// sums of x[j] and j * x[j] over the window ending at t.
inline void rolling_wma(const Series& x, std::ptrdiff_t window, double* o) {
    const double w = static_cast<double>(window);
    const double denominator = static_cast<double>(static_cast<int64_t>(window) * (window + 1)) / 2.0;
    PairSum sums;
    slide(
        sums, x.n, window,
        [&](std::ptrdiff_t j) {
            const double v = x(j);
            return PairSum::Pair{prepped(v), prepped(v * static_cast<double>(j))};
        },
        [&](std::ptrdiff_t i) {
            const double numerator =
                (w - static_cast<double>(i)) * sums.plain.total(window) + sums.weighted.total(window);
            o[i] = numerator / denominator;
        });
}

inline void rolling_ema(const Series& x, std::ptrdiff_t window, double* o) {
    const double com = (static_cast<double>(window) - 1.0) / 2.0;
    const double alpha = 1.0 / (1.0 + com);
    const double old_factor = 1.0 - alpha;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Right after an observation the divisor is old_factor + alpha; when
    // that is exactly 1.0 the division changes no bit and is skipped.
    const bool unit_step = old_factor + alpha == 1.0;
    double weighted = prepped(x(0));
    double old_wt = 1.0;
    std::ptrdiff_t nobs = weighted == weighted ? 1 : 0;
    o[0] = nobs >= window ? weighted : nan;
    for (std::ptrdiff_t i = 1; i < x.n; ++i) {
        const double cur = prepped(x(i));
        const bool observed = cur == cur;
        nobs += observed ? 1 : 0;
        if (weighted == weighted) {
            old_wt *= old_factor;  // a NaN row ages the average too (weights by position)
            if (observed) {
                if (weighted != cur) {
                    weighted = old_wt * weighted + alpha * cur;
                    if (!(unit_step && old_wt == old_factor)) weighted /= (old_wt + alpha);
                }
                old_wt = 1.0;
            }
        } else if (observed) {
            weighted = cur;
        }
        o[i] = nobs >= window ? weighted : nan;
    }
}

}  // namespace duravuze::averages
