// numpy_sum.hpp - float64 sums, means and variances that agree with numpy's bit
// for bit: numpy hands a reduction's inner loop one buffer of values at a time
// (np.getbufsize(), 8192 unless changed) and adds each buffer pairwise (blocks of
// up to 128 values, each summed with eight accumulators) to the running total, so
// a kernel that stands in for np.sum, np.mean or np.var must add in that order.
// No Python types here.
#pragma once
#include <algorithm>
#include <cstddef>

namespace kernels {

// numpy's pairwise summation of f(lo), ..., f(lo + n - 1) (float64 add.reduce of a
// contiguous run).
template <class F>
double pairwise(F &&f, std::ptrdiff_t lo, std::ptrdiff_t n) {
    if (n < 8) {
        double res = 0.;
        for (std::ptrdiff_t i = 0; i < n; ++i) res += f(lo + i);
        return res;
    }
    if (n <= 128) {
        double r[8];
        for (int j = 0; j < 8; ++j) r[j] = f(lo + j);
        std::ptrdiff_t i = 8;
        for (; i < n - (n % 8); i += 8)
            for (int j = 0; j < 8; ++j) r[j] += f(lo + i + j);
        double res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
        for (; i < n; ++i) res += f(lo + i);
        return res;
    }
    std::ptrdiff_t n2 = n / 2;
    n2 -= n2 % 8;
    return pairwise(f, lo, n2) + pairwise(f, lo + n2, n - n2);
}
constexpr std::ptrdiff_t kNumpyBufsize = 8192;  // np.getbufsize() by default
// np.sum of f(0..n-1), asking f for the indices in increasing order
template <class F> double np_sum(F &&f, std::ptrdiff_t n, std::ptrdiff_t bufsize = kNumpyBufsize) {
    double total = 0.0;
    bufsize = std::max<std::ptrdiff_t>(bufsize, 1);
    for (std::ptrdiff_t lo = 0; lo < n; lo += bufsize) total += pairwise(f, lo, std::min(bufsize, n - lo));
    return total;
}
inline double np_sum(const double *a, std::ptrdiff_t n) {
    return np_sum([a](std::ptrdiff_t i) { return a[i]; }, n);
}
inline double np_sum(double *a, std::ptrdiff_t n) { return np_sum(static_cast<const double *>(a), n); }
inline double np_mean(const double *a, std::ptrdiff_t n) { return np_sum(a, n) / static_cast<double>(n); }
// np.var(a) (divisor n - ddof)
inline double np_var(const double *a, std::ptrdiff_t n, double ddof = 0.0) {
    const double m = np_mean(a, n);
    double s = np_sum([a, m](std::ptrdiff_t i) { double d = a[i] - m; return d * d; }, n);
    return s / std::max(static_cast<double>(n) - ddof, 0.0);
}

}  // namespace kernels
