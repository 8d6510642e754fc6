// kernels/numpy_like.hpp - float64 loops that give what numpy's own give: its
// summation (numpy_sum.hpp: a sum, a mean or a variance agrees bit for bit), its
// floored remainder, its NaN-propagating max, min, argmax and sign, and the
// floating-point exception flags its loops report.  No Python types here.
#pragma once
#include "kernels/numpy_sum.hpp"

#include <algorithm>
#include <cfenv>
#include <cmath>
#include <cstddef>

namespace kernels {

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
// The C library's pow, as numpy's float64 scalar power calls it.  The exponent goes
// through a volatile so that the compiler cannot turn pow(a, 2.0) into a * a, which
// differs from pow in the last bit for some a.
inline double libm_pow(double a, double b) {
    const volatile double e = b;
    return std::pow(a, e);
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

// np.mean and np.var (divisor n) of a float64 run as numpy adds them with a buffer
// of `bufsize` values (np.getbufsize()).
inline double np_mean_buffered(const double *a, std::ptrdiff_t n, std::ptrdiff_t bufsize) {
    return np_sum([a](std::ptrdiff_t i) { return a[i]; }, n, bufsize) / static_cast<double>(n);
}
inline double np_var_buffered(const double *a, std::ptrdiff_t n, std::ptrdiff_t bufsize) {
    const double m = np_mean_buffered(a, n, bufsize);
    return np_sum([a, m](std::ptrdiff_t i) { double d = a[i] - m; return d * d; }, n, bufsize) /
           static_cast<double>(n);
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
