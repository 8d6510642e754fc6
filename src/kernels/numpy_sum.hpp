// numpy_sum.hpp - float64 sums, means and variances that agree with numpy's bit
// for bit: numpy hands a reduction's inner loop one buffer of values at a time
// (np.getbufsize(), 8192 unless changed) and adds each buffer pairwise (blocks of
// up to 128 values, each summed with eight accumulators) to the running total, so
// a kernel that stands in for np.sum, np.mean or np.var must add in that order.
// No Python types here.
#pragma once
#include <algorithm>
#include <cstddef>
#include <type_traits>

namespace kernels {

// numpy's pairwise summation of f(lo), ..., f(lo + n - 1) (float64 add.reduce of a
// contiguous run).  f may give a double, or a value that adds several runs side by
// side, each lane with the very additions of the scalar sum (T() is zero, + adds).
template <class F>
auto pairwise(F &&f, std::ptrdiff_t lo, std::ptrdiff_t n) -> std::decay_t<decltype(f(lo))> {
    using T = std::decay_t<decltype(f(lo))>;
    if (n < 8) {
        T res = T();
        for (std::ptrdiff_t i = 0; i < n; ++i) res = res + f(lo + i);
        return res;
    }
    if (n <= 128) {
        // eight accumulators written out, so that they stay in registers whatever T is
        T r0 = f(lo), r1 = f(lo + 1), r2 = f(lo + 2), r3 = f(lo + 3), r4 = f(lo + 4), r5 = f(lo + 5),
          r6 = f(lo + 6), r7 = f(lo + 7);
        std::ptrdiff_t i = 8;
        for (; i < n - (n % 8); i += 8) {
            const std::ptrdiff_t k = lo + i;
            r0 = r0 + f(k), r1 = r1 + f(k + 1), r2 = r2 + f(k + 2), r3 = r3 + f(k + 3);
            r4 = r4 + f(k + 4), r5 = r5 + f(k + 5), r6 = r6 + f(k + 6), r7 = r7 + f(k + 7);
        }
        T res = ((r0 + r1) + (r2 + r3)) + ((r4 + r5) + (r6 + r7));
        for (; i < n; ++i) res = res + f(lo + i);
        return res;
    }
    std::ptrdiff_t n2 = n / 2;
    n2 -= n2 % 8;
    return pairwise(f, lo, n2) + pairwise(f, lo + n2, n - n2);
}
constexpr std::ptrdiff_t kNumpyBufsize = 8192;  // np.getbufsize() by default
// np.sum of f(0..n-1), asking f for the indices in increasing order
template <class F> auto np_sum(F &&f, std::ptrdiff_t n, std::ptrdiff_t bufsize = kNumpyBufsize) {
    using T = std::decay_t<decltype(f(n))>;
    T total = T();
    bufsize = std::max<std::ptrdiff_t>(bufsize, 1);
    for (std::ptrdiff_t lo = 0; lo < n; lo += bufsize) total = total + pairwise(f, lo, std::min(bufsize, n - lo));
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
