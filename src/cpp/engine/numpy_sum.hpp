// numpy's summation of a float64 array, in numpy's order, so that a mean or a
// variance computed here equals pandas' Series.mean() / Series.std() bit for
// bit.
#pragma once

#include <cstddef>

namespace duravuze::engine {

// numpy's pairwise summation of a contiguous float64 block (blocks of 128,
// eight accumulators), as np.add.reduce runs it.
inline double pairwise_sum(const double* a, std::ptrdiff_t n) {
    if (n < 8) {
        double res = 0.0;
        for (std::ptrdiff_t i = 0; i < n; ++i) res += a[i];
        return res;
    }
    if (n <= 128) {
        double r[8];
        for (int j = 0; j < 8; ++j) r[j] = a[j];
        std::ptrdiff_t i = 8;
        for (; i < n - (n % 8); i += 8) {
            for (int j = 0; j < 8; ++j) r[j] += a[i + j];
        }
        double res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
        for (; i < n; ++i) res += a[i];
        return res;
    }
    std::ptrdiff_t n2 = n / 2;
    n2 -= n2 % 8;
    return pairwise_sum(a, n2) + pairwise_sum(a + n2, n - n2);
}

// np.add.reduce over a whole contiguous 1-D array: the identity 0.0 plus
// the pairwise sum of all elements.
inline double numpy_sum(const double* a, std::ptrdiff_t n) {
    double acc = 0.0;
    acc += pairwise_sum(a, n);
    return acc;
}

}  // namespace duravuze::engine
