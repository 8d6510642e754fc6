// kernels/lomb_scargle.hpp - the fast Lomb-Scargle periodogram: Lagrange
// extirpolation onto a grid, the two grid transforms (FFTW) and the power, fused.
// No Python types here.
//
// Design notes
// - Reductions that stand in for numpy's are those of numpy_like.hpp.
// - Both extirpolation grids hold real numbers only, so each is transformed with
//   real-to-complex FFTs (half the work of complex ones) in place; the +i sign of
//   the wanted sums is the complex conjugate of FFTW's forward result.
// - Only the lowest nout of ndim frequencies are wanted (about 1/16 of them), and
//   a grid holds only macc cells per point: the transform is split into ndim / M
//   interleaved sub-grids of M points each (pruned_transform), which keeps memory
//   at O(nout) instead of O(ndim) and the transforms in cache.
// - Plans are made once per size (FFTW_ESTIMATE, in place) and kept for the
//   process; the caller makes them (one at a time), the loops only execute them.
#pragma once
#include "kernels/numpy_like.hpp"

#include <fftw3.h>
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <map>
#include <new>
#include <vector>

namespace kernels {

// ---- extirpolation ----
// Spreads y around position x (0 <= x < n, 1 <= m <= 10, n > m), handing each
// (cell, share) to add(): a whole-number position gives y to its own cell, a
// fractional one spreads y over m neighbouring cells with the Lagrange weights of
// that window.  The arithmetic is done in the order the interpreter would do it,
// so the shares come out identical.
template <class Add>
inline void spread_to(double y, long n, double x, int m, Add &&add) {
    static const long nfac[11] = {0, 1, 1, 2, 6, 24, 120, 720, 5040, 40320, 362880};
    const long ix = static_cast<long>(x);
    if (x == static_cast<double>(ix)) {
        add(ix, y);
        return;
    }
    long ilo = static_cast<long>(x - 0.5 * m + 1.0);
    ilo = std::min(std::max(ilo, 1L), n - m);
    const long ihi = ilo + m - 1;
    double nden = static_cast<double>(nfac[m]);
    double fac = x - static_cast<double>(ilo);
    for (long j = ilo + 1; j <= ihi; ++j) fac *= x - static_cast<double>(j);
    add(ihi, y * fac / (nden * (x - static_cast<double>(ihi))));
    for (long j = ihi - 1; j >= ilo; --j) {
        nden = (nden / static_cast<double>(j + 1 - ilo)) * static_cast<double>(j - ihi);
        add(j, y * fac / (nden * (x - static_cast<double>(j))));
    }
}
inline void spread(double y, double *yy, long n, double x, int m) {
    spread_to(y, n, x, m, [yy](long c, double v) { yy[c] += v; });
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
    void transform(fftw_plan plan);  // plan: r2c_plan(ndim)
};

// The in-place plan for n points, made once per size (FFTW_ESTIMATE) and kept for
// the process.  FFTW's planner is not re-entrant: callers make plans one at a time
// (the module does it while holding the interpreter lock); executing a plan is.
inline fftw_plan r2c_plan(long n) {
    static std::map<long, fftw_plan> *plans = new std::map<long, fftw_plan>();  // kept for the process
    auto it = plans->find(n);
    if (it != plans->end()) return it->second;
    if (n < 2 || n > (1L << 30)) throw std::bad_alloc();  // FFTW sizes are int; no such grid fits anyway
    double *tmp = static_cast<double *>(fftw_malloc(sizeof(double) * static_cast<size_t>(n + 2)));
    if (!tmp) throw std::bad_alloc();
    fftw_plan p = fftw_plan_dft_r2c_1d(static_cast<int>(n), tmp, reinterpret_cast<fftw_complex *>(tmp),
                                       FFTW_ESTIMATE);
    fftw_free(tmp);
    if (!p) throw std::bad_alloc();
    (*plans)[n] = p;
    return p;
}

inline void Grid::transform(fftw_plan plan) {
    fftw_execute_dft_r2c(plan, p, reinterpret_cast<fftw_complex *>(p));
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

// Sum_c cell[c] * exp(+2 pi i c k / ndim) for k = 1..nout of a grid of ndim cells
// given as its (cell, share) additions, without building the grid: with
// ndim = L * M (M a power of two above nout), cell c = L q + r gives
//   W[k] = sum_r exp(2 pi i r k / ndim) * Y_r[k],  Y_r = transform of cells r, r + L, ...
// so L transforms of M points replace one of ndim points, and nothing of ndim
// cells is ever allocated.  Shares of one cell are added in the given order.
struct Share { long cell; double v; };

// Size of the sub-grids.
inline long subgrid_size(long ndim, long nout) {
    long M = 64;
    while (M < nout + 1) M *= 2;
    return std::min(M, ndim);
}

// Both grids at once, so the twiddles exp(2 pi i r k / ndim) are stepped once for
// the two: shares[i] are grid i's additions, out[i] receives its W[k] as
// interleaved (re, im) pairs for k = 0..nout; b holds exp(2 pi i k / ndim) likewise.
inline void pruned_transform(const std::vector<Share> *const shares[2], long ndim, long nout, fftw_plan plan,
                             const double *b, double *const out[2]) {
    const long M = subgrid_size(ndim, nout);
    const long L = ndim / M;
    int sh = 0;
    while ((1L << sh) < L) ++sh;
    // shares by residue r, keeping their order
    std::vector<long> start[2];
    std::vector<Share> by_r[2];
    for (int i = 0; i < 2; ++i) {
        start[i].assign(L + 1, 0);
        for (const Share &s : *shares[i]) ++start[i][(s.cell & (L - 1)) + 1];
        for (long r = 0; r < L; ++r) start[i][r + 1] += start[i][r];
        by_r[i].resize(shares[i]->size());
        std::vector<long> pos(start[i].begin(), start[i].end() - 1);
        for (const Share &s : *shares[i]) by_r[i][pos[s.cell & (L - 1)]++] = s;
    }
    Grid g0(M), g1(M);
    Grid *g[2] = {&g0, &g1};
    std::vector<double> tw(2 * (nout + 1));  // b^r
    for (long k = 0; k <= nout; ++k) { tw[2 * k] = 1.0; tw[2 * k + 1] = 0.0; }
    for (int i = 0; i < 2; ++i) std::fill(out[i], out[i] + 2 * (nout + 1), 0.0);
    const long half = M / 2;
    double *a0 = out[0], *a1 = out[1], *p = tw.data();
    for (long r = 0; r < L; ++r) {
        bool live[2];
        for (int i = 0; i < 2; ++i) {
            live[i] = start[i][r + 1] > start[i][r];
            if (!live[i]) continue;
            std::memset(g[i]->p, 0, sizeof(double) * static_cast<size_t>(M + 2));
            for (long j = start[i][r]; j < start[i][r + 1]; ++j) g[i]->p[by_r[i][j].cell >> sh] += by_r[i][j].v;
            g[i]->transform(plan);
        }
        const bool step = r + 1 < L;
        const double *y0 = g0.p, *y1 = g1.p;
        for (long k = 1; k <= nout; ++k) {
            // Y[k] = conj(forward[k]); above M / 2 it is forward[M - k] (real input)
            const long kk = k <= half ? k : M - k;
            const double sgn = k <= half ? -1.0 : 1.0;
            const double pr = p[2 * k], pi = p[2 * k + 1];
            if (live[0]) {
                const double yr = y0[2 * kk], yi = sgn * y0[2 * kk + 1];
                a0[2 * k] += pr * yr - pi * yi;
                a0[2 * k + 1] += pr * yi + pi * yr;
            }
            if (live[1]) {
                const double yr = y1[2 * kk], yi = sgn * y1[2 * kk + 1];
                a1[2 * k] += pr * yr - pi * yi;
                a1[2 * k + 1] += pr * yi + pi * yr;
            }
            if (step) {
                p[2 * k] = pr * b[2 * k] - pi * b[2 * k + 1];
                p[2 * k + 1] = pr * b[2 * k + 1] + pi * b[2 * k];
            }
        }
    }
}

// The whole fast periodogram on validated input: t (times) and v (values) of n
// points, cell positions ck / ckk already computed and finite, 1 <= macc <= 10.
// Writes nout frequencies and powers.
struct Periodogram {
    long n = 0, nout = 0, ndim = 0;
    double ave = 0, var = 0, df = 0;
};

inline void lomb_scargle(const Periodogram &pg, const double *v, const double *ck, const double *ckk,
                         int macc, fftw_plan plan, double *freq, double *power) {
    const long nout = pg.nout, ndim = pg.ndim;
    std::vector<double> b(2 * (nout + 1));
    const double step = 2.0 * M_PI / static_cast<double>(ndim);
    for (long k = 0; k <= nout; ++k) {
        b[2 * k] = std::cos(step * static_cast<double>(k));
        b[2 * k + 1] = std::sin(step * static_cast<double>(k));
    }
    std::vector<Share> sh1, sh2;
    sh1.reserve(static_cast<size_t>(pg.n) * macc);
    sh2.reserve(static_cast<size_t>(pg.n) * macc);
    for (long j = 0; j < pg.n; ++j) {
        spread_to(v[j] - pg.ave, ndim, ck[j], macc, [&sh1](long c, double x) { sh1.push_back({c, x}); });
        spread_to(1.0, ndim, ckk[j], macc, [&sh2](long c, double x) { sh2.push_back({c, x}); });
    }
    std::vector<double> w1(2 * (nout + 1)), w2(2 * (nout + 1));
    const std::vector<Share> *shares[2] = {&sh1, &sh2};
    double *const out[2] = {w1.data(), w2.data()};
    pruned_transform(shares, ndim, nout, plan, b.data(), out);
    const double nn = static_cast<double>(pg.n), two_var = 2.0 * pg.var;
    for (long k = 1; k <= nout; ++k) {
        freq[k - 1] = pg.df * (static_cast<double>(k - 1) + 1.0);
        power[k - 1] = ls_power(w1[2 * k], w1[2 * k + 1], w2[2 * k], w2[2 * k + 1], nn, two_var);
    }
}

}  // namespace kernels
