// kernels/lomb_scargle.hpp - numeric kernels of the time-series feature functions:
// numpy-identical float64 summation, Lagrange extirpolation onto a grid, the two
// grid transforms (FFTW) and the Lomb-Scargle power, fused.  No Python types here.
//
// Design notes
// - Sums that stand in for numpy reductions use numpy's own pairwise scheme, so a
//   mean, a variance or a sum agrees with numpy bit for bit.
// - Both extirpolation grids hold real numbers only, so each is transformed with a
//   real-to-complex FFT (half the work of the complex one) in place; the +i sign of
//   the wanted sums is the complex conjugate of FFTW's forward result.
// - Plans are made once per size (FFTW_ESTIMATE, in place) and kept for the
//   process; planning is serialised, execution is not (fftw_execute_* is re-entrant).
#pragma once
#include <fftw3.h>
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <thread>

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

// ---- extirpolation ----
// Adds y into grid cell(s) around position x (0 <= x < n, 1 <= m <= 10, n > m):
// a whole-number position gets y in its own cell, a fractional one spreads y over
// m neighbouring cells with the Lagrange weights of that window.  The arithmetic is
// done in the order the interpreter would do it, so the cells come out identical.
inline void spread(double y, double *yy, long n, double x, int m) {
    static const long nfac[11] = {0, 1, 1, 2, 6, 24, 120, 720, 5040, 40320, 362880};
    const long ix = static_cast<long>(x);
    if (x == static_cast<double>(ix)) {
        yy[ix] += y;
        return;
    }
    long ilo = static_cast<long>(x - 0.5 * m + 1.0);
    ilo = std::min(std::max(ilo, 1L), n - m);
    const long ihi = ilo + m - 1;
    double nden = static_cast<double>(nfac[m]);
    double fac = x - static_cast<double>(ilo);
    for (long j = ilo + 1; j <= ihi; ++j) fac *= x - static_cast<double>(j);
    yy[ihi] += y * fac / (nden * (x - static_cast<double>(ihi)));
    for (long j = ihi - 1; j >= ilo; --j) {
        nden = (nden / static_cast<double>(j + 1 - ilo)) * static_cast<double>(j - ihi);
        yy[j] += y * fac / (nden * (x - static_cast<double>(j)));
    }
}

// ---- in-place real-to-complex FFT of a grid of ndim cells ----
struct Grid {
    double *p = nullptr;  // ndim + 2 doubles: cells, then room for the half spectrum
    long ndim = 0;
    explicit Grid(long n) : ndim(n) {
        p = static_cast<double *>(fftw_malloc(sizeof(double) * static_cast<size_t>(n + 2)));
        if (!p) throw std::bad_alloc();
        std::memset(p, 0, sizeof(double) * static_cast<size_t>(n + 2));
    }
    ~Grid() { fftw_free(p); }
    Grid(const Grid &) = delete;
    Grid &operator=(const Grid &) = delete;
    // After transform(): sum_c cell[c] * exp(+2 pi i c k / ndim), k <= ndim / 2.
    double re(long k) const { return p[2 * k]; }
    double im(long k) const { return -p[2 * k + 1]; }
    void transform();
};

inline fftw_plan r2c_plan(long n) {
    static std::mutex mu;
    static std::map<long, fftw_plan> *plans = new std::map<long, fftw_plan>();  // kept for the process
    std::lock_guard<std::mutex> lock(mu);
    auto it = plans->find(n);
    if (it != plans->end()) return it->second;
    double *tmp = static_cast<double *>(fftw_malloc(sizeof(double) * static_cast<size_t>(n + 2)));
    if (!tmp) throw std::bad_alloc();
    fftw_plan p = fftw_plan_dft_r2c_1d(static_cast<int>(n), tmp, reinterpret_cast<fftw_complex *>(tmp),
                                       FFTW_ESTIMATE);
    fftw_free(tmp);
    if (!p) throw std::bad_alloc();
    (*plans)[n] = p;
    return p;
}

inline void Grid::transform() {
    fftw_execute_dft_r2c(r2c_plan(ndim), p, reinterpret_cast<fftw_complex *>(p));
}

// numpy's sign: -1, 0, +1, NaN for NaN.
inline double np_sign(double v) {
    if (std::isnan(v)) return v;
    return std::isgreater(v, 0.0) ? 1.0 : (std::isless(v, 0.0) ? -1.0 : 0.0);
}

// Lomb-Scargle power at frequency index k from the two transformed grids.
inline double ls_power(double r1, double i1, double r2, double i2, double n, double two_var) {
    const double hypo2 = 2.0 * std::hypot(r2, i2);
    const double hc2wt = r2 / hypo2, hs2wt = i2 / hypo2;
    const double cwt = std::sqrt(0.5 + hc2wt);
    const double swt = np_sign(hs2wt) * std::sqrt(0.5 - hc2wt);
    const double den = 0.5 * n + hc2wt * r2 + hs2wt * i2;
    const double c = cwt * r1 + swt * i1, s = cwt * i1 - swt * r1;
    const double cterm = c * c / den, sterm = s * s / (n - den);
    return (cterm + sterm) / two_var;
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

// The whole fast periodogram on validated input: t (times) and v (values) of n
// points, cell positions ck / ckk already computed and finite, 1 <= macc <= 10.
// Writes nout frequencies and powers.
struct Periodogram {
    long n = 0, nout = 0, ndim = 0;
    double ave = 0, var = 0, df = 0;
};

inline void lomb_scargle(const Periodogram &pg, const double *v, const double *ck, const double *ckk,
                         int macc, double *freq, double *power) {
    r2c_plan(pg.ndim);  // plan before any thread starts: planning may throw
    Grid g1(pg.ndim), g2(pg.ndim);
    auto fill1 = [&] {
        for (long j = 0; j < pg.n; ++j) spread(v[j] - pg.ave, g1.p, pg.ndim, ck[j], macc);
        g1.transform();
    };
    auto fill2 = [&] {
        for (long j = 0; j < pg.n; ++j) spread(1.0, g2.p, pg.ndim, ckk[j], macc);
        g2.transform();
    };
    // Large grids: the two transforms run side by side.
    if (pg.ndim >= (1L << 20) && std::thread::hardware_concurrency() > 1) {
        std::thread other(fill2);
        fill1();
        other.join();
    } else {
        fill1();
        fill2();
    }
    const double nn = static_cast<double>(pg.n), two_var = 2.0 * pg.var;
    for (long k = 1; k <= pg.nout; ++k) {
        freq[k - 1] = pg.df * (static_cast<double>(k - 1) + 1.0);
        power[k - 1] = ls_power(g1.re(k), g1.im(k), g2.re(k), g2.im(k), nn, two_var);
    }
}

}  // namespace kernels
