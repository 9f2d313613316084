// The probability of backtest overfitting by combinatorially symmetric
// cross-validation, from per-block sums of the runs' bar PnL (no bars x runs
// matrix).  For each way of choosing half the blocks as in sample, in the
// order of Python's itertools.combinations: the run with the best in-sample
// per-bar Sharpe ratio (mean / std, one degree of freedom; the first on a
// tie; no variance is never best) is ranked among all runs by its
// out-of-sample Sharpe ratio (1 = worst, ties averaged, no variance as the
// worst), w = rank / (runs + 1), logit = ln(w / (1 - w)).  Out-of-sample
// sums are the totals less the in-sample sums.  Plain C++ over raw buffers:
// combinations are shared out over the process's thread pool.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "runtime/thread_pool.hpp"

namespace duravuze::engine {

inline constexpr int kMaxBlocks = 24;  // C(24, 12) = 2,704,156 combinations

struct PboInput {
    const double* sums = nullptr;     // blocks x runs, row-major
    const double* squares = nullptr;  // blocks x runs
    const double* counts = nullptr;   // bars per block
    int blocks = 0;
    std::ptrdiff_t runs = 0;
};

struct PboOutput {
    double* logits = nullptr;  // one per combination
    double* is_sharpe = nullptr;
    double* oos_sharpe = nullptr;
    std::int64_t* selected = nullptr;
};

// The combinations of `blocks` choose `blocks / 2`, lexicographic, as block masks.
inline std::vector<std::uint32_t> half_combinations(int blocks) {
    std::vector<std::uint32_t> out;
    const int half = blocks / 2;
    std::vector<int> pick(half);
    for (int k = 0; k < half; ++k) pick[k] = k;
    for (;;) {
        std::uint32_t mask = 0;
        for (int k : pick) mask |= 1u << k;
        out.push_back(mask);
        int k = half - 1;
        while (k >= 0 && pick[k] == blocks - half + k) --k;
        if (k < 0) break;
        ++pick[k];
        for (int j = k + 1; j < half; ++j) pick[j] = pick[j - 1] + 1;
    }
    return out;
}

namespace pbo_detail {

// mean / std from sums; NaN where the variance is not positive.
inline double sharpe(double s, double q, double n) {
    const double mean = s / n;
    const double var = (q - s * mean) / (n - 1.0);
    return var > 0.0 ? mean / std::sqrt(var) : std::numeric_limits<double>::quiet_NaN();
}

// One combination: `is` and `oos` are scratch of `runs` doubles.
inline void evaluate(const PboInput& in, const double* total_s, const double* total_q, double total_n,
                     std::uint32_t mask, std::ptrdiff_t c, const PboOutput& out, double* is, double* oos) {
    const std::ptrdiff_t r = in.runs;
    double n_in = 0.0;
    const double* rows_s[kMaxBlocks / 2];
    const double* rows_q[kMaxBlocks / 2];
    int rows = 0;
    for (int b = 0; b < in.blocks; ++b) {
        if (mask & (1u << b)) {
            rows_s[rows] = in.sums + b * r;
            rows_q[rows] = in.squares + b * r;
            n_in += in.counts[b];
            ++rows;
        }
    }
    const double n_out = total_n - n_in;
    for (std::ptrdiff_t j = 0; j < r; ++j) {
        double s = 0.0, q = 0.0;
        for (int k = 0; k < rows; ++k) {
            s += rows_s[k][j];
            q += rows_q[k][j];
        }
        is[j] = sharpe(s, q, n_in);
        oos[j] = sharpe(total_s[j] - s, total_q[j] - q, n_out);
    }
    std::ptrdiff_t best = -1;
    for (std::ptrdiff_t j = 0; j < r; ++j)
        if (is[j] == is[j] && (best < 0 || is[j] > is[best])) best = j;
    if (best < 0) best = 0;  // no run varies in sample: the first
    const double mine = oos[best];
    const double key = mine == mine ? mine : -std::numeric_limits<double>::infinity();
    std::ptrdiff_t below = 0, ties = 0;
    for (std::ptrdiff_t j = 0; j < r; ++j) {
        const double v = oos[j] == oos[j] ? oos[j] : -std::numeric_limits<double>::infinity();
        below += v < key;
        ties += v == key;
    }
    const double rank = static_cast<double>(below) + (static_cast<double>(ties) + 1.0) / 2.0;
    const double w = rank / (static_cast<double>(r) + 1.0);
    out.logits[c] = std::log(w / (1.0 - w));
    out.is_sharpe[c] = is[best];
    out.oos_sharpe[c] = mine;
    out.selected[c] = best;
}

}  // namespace pbo_detail

// Every combination of `masks` into `out` (arrays of masks.size()), on
// `pool` (ThreadPool::get(), which the caller looks up with the interpreter
// lock held) or on the calling thread alone where it is null.
inline void probability_of_overfitting(const PboInput& in, const std::vector<std::uint32_t>& masks,
                                       const PboOutput& out, ThreadPool* pool) {
    const std::ptrdiff_t r = in.runs;
    std::vector<double> total_s(r, 0.0), total_q(r, 0.0);
    double total_n = 0.0;
    for (int b = 0; b < in.blocks; ++b) {
        for (std::ptrdiff_t j = 0; j < r; ++j) {
            total_s[j] += in.sums[b * r + j];
            total_q[j] += in.squares[b * r + j];
        }
        total_n += in.counts[b];
    }
    const std::ptrdiff_t count = static_cast<std::ptrdiff_t>(masks.size());
    const int tasks = pool ? std::max(1, std::min<int>(pool->threads(), static_cast<int>(count))) : 1;
    std::vector<double> scratch(static_cast<size_t>(2 * tasks * r));  // allocated here: tasks must not throw
    auto task = [&](int t) noexcept {
        double* is = scratch.data() + 2 * t * r;
        for (std::ptrdiff_t c = t; c < count; c += tasks)
            pbo_detail::evaluate(in, total_s.data(), total_q.data(), total_n, masks[c], c, out, is, is + r);
    };
    if (pool && tasks > 1)
        pool->run(tasks, task);
    else
        task(0);
}

}  // namespace duravuze::engine
