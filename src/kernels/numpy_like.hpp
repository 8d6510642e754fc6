// kernels/numpy_like.hpp - float64 loops that give what numpy's own give: its
// pairwise summation (so a sum, a mean or a variance agrees bit for bit), its
// floored remainder, its NaN-propagating max, min, argmax and sign, and the
// floating-point exception flags its loops report.  No Python types here.
#pragma once
#include <algorithm>
#include <cfenv>
#include <cmath>
#include <cstddef>

namespace kernels {

// ---- numpy's pairwise summation (float64 add.reduce of a contiguous run) ----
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
// np.sum of f(0..n-1)
template <class F> double np_sum(F &&f, std::ptrdiff_t n) { return 0.0 + pairwise(f, 0, n); }
inline double np_sum(const double *a, std::ptrdiff_t n) {
    return np_sum([a](std::ptrdiff_t i) { return a[i]; }, n);
}
inline double np_mean(const double *a, std::ptrdiff_t n) { return np_sum(a, n) / static_cast<double>(n); }
// np.var(a) (divisor n - ddof)
inline double np_var(const double *a, std::ptrdiff_t n, double ddof = 0.0) {
    const double m = np_mean(a, n);
    double s = np_sum([a, m](std::ptrdiff_t i) { double d = a[i] - m; return d * d; }, n);
    return s / std::max(static_cast<double>(n) - ddof, 0.0);
}

// ---- elementwise and reductions ----
// numpy's floored remainder of float64.
inline double np_mod(double a, double b) {
    double m = std::fmod(a, b);
    if (b == 0.0) return m;
    if (m != 0.0) {
        if (std::isless(b, 0.0) != std::isless(m, 0.0)) m += b;
    } else {
        m = std::copysign(0.0, b);
    }
    return m;
}
// numpy's sign: -1, 0, +1, NaN for NaN.
inline double np_sign(double v) {
    if (std::isnan(v)) return v;
    return std::isgreater(v, 0.0) ? 1.0 : (std::isless(v, 0.0) ? -1.0 : 0.0);
}
// numpy's max / min of a float64 run (n >= 1): NaN wins.
template <class Beats> double np_extreme(const double *a, long n, Beats beats) {
    double r = a[0];
    for (long i = 0; i < n; ++i) {
        if (std::isnan(a[i])) return a[i];
        if (beats(a[i], r)) r = a[i];
    }
    return r;
}
inline double np_max(const double *a, long n) {
    return np_extreme(a, n, [](double v, double r) { return std::isgreater(v, r); });
}
inline double np_min(const double *a, long n) {
    return np_extreme(a, n, [](double v, double r) { return std::isless(v, r); });
}
// Index of numpy's argmax: the first NaN if any, else the first largest.
inline long np_argmax(const double *a, long n) {
    long best = 0;
    for (long i = 0; i < n; ++i) {
        if (std::isnan(a[i])) return i;
        if (std::isgreater(a[i], a[best])) best = i;
    }
    return best;
}

// ---- floating-point exceptions, by numpy's kinds ----
struct FpKind {
    int flag;
    const char *kind, *text;  // np.geterr() key, and the words of numpy's message
    long bit;                 // what numpy passes to an error callback
};
inline constexpr FpKind fp_kinds[] = {{FE_DIVBYZERO, "divide", "divide by zero", 1},
                                      {FE_OVERFLOW, "over", "overflow", 2},
                                      {FE_UNDERFLOW, "under", "underflow", 4},
                                      {FE_INVALID, "invalid", "invalid value", 8}};

// The exceptions a section of native code raised: construct before the section
// (it clears the flags), take() after it.  The flags are per thread.
class FpFlags {
public:
    FpFlags() { std::feclearexcept(FE_ALL_EXCEPT); }
    int take() {
        const int f = std::fetestexcept(FE_DIVBYZERO | FE_OVERFLOW | FE_UNDERFLOW | FE_INVALID);
        std::feclearexcept(FE_ALL_EXCEPT);
        return f;
    }
};

}  // namespace kernels
