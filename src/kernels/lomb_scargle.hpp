// kernels/lomb_scargle.hpp - the fast Lomb-Scargle periodogram: Lagrange
// extirpolation onto a grid, the two grid transforms (FFTW) and the power, fused.
// No Python types here.
//
// Design notes
// - Reductions that stand in for numpy's are those of numpy_like.hpp.
// - Both extirpolation grids hold real numbers only, so each is transformed with
//   real-to-complex FFTs (half the work of complex ones); the +i sign of the
//   wanted sums is the complex conjugate of FFTW's forward result.
// - Only the lowest nout of ndim frequencies are wanted (about 1/16 of them), and
//   a grid holds only macc cells per point: the transform is split into L = ndim / M
//   interleaved sub-grids of M points each (PrunedTransform), which keeps memory
//   at O(nout) instead of O(ndim).  Sub-grids are transformed in place (out of
//   place costs FFTW half as much again at these sizes).
// - Twiddles exp(2 pi i r k / ndim) are products of two small tables computed
//   directly (k = kh * B + kl), so no error builds up along k or r.
// - Large grids run on several threads within one call: T sub-grids are
//   transformed at once, one per thread, then the same threads add them to the
//   sums, each over its own range of frequencies, in the order of r.  The result
//   is the same bit for bit whatever T, and so are the floating-point exceptions
//   the caller sees: the helpers' are raised again on its thread.  T comes out of
//   a process-wide budget (the CPUs the process may run on, callers in the kernel
//   included), so series already computed on threads get no more threads.
// - Buffers (sub-grids, sums) are kept for the next call up to a bound (kept_bytes)
//   instead of being faulted in again each time; new large ones ask for huge
//   pages.  Each thread clears the sums of its own frequencies.
// - Plans are made once per size (FFTW_ESTIMATE, in place) and kept for the
//   process; the caller makes them (one at a time), the loops only execute them.
#pragma once
#include "kernels/numpy_like.hpp"

#include <fftw3.h>
#ifdef __linux__
#include <sched.h>
#include <sys/mman.h>
#endif

#include <algorithm>
#include <atomic>
#include <cfenv>
#include <cmath>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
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

// ---- buffers ----
// Zeroed doubles aligned for FFTW's SIMD code (64 bytes, more than any of its
// kernels asks); grows, never shrinks.  Fresh zero pages, faulted in by whichever
// thread first writes them; on Linux a large block asks for huge pages, which
// make that far cheaper.
class Doubles {
public:
    Doubles() = default;
    Doubles(const Doubles &) = delete;
    Doubles &operator=(const Doubles &) = delete;
    ~Doubles() { release(); }
    double *get() const { return p_; }
    size_t size() const { return n_; }
    void reserve(size_t n) {
        if (n <= n_) return;
        release();
#ifdef __linux__
        const size_t huge = size_t(2) << 20;
        if (n * sizeof(double) >= huge) {
            const size_t bytes = n * sizeof(double) + huge;
            void *raw = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (raw == MAP_FAILED) throw std::bad_alloc();
            raw_ = raw;
            mapped_ = bytes;
            const auto at = (reinterpret_cast<std::uintptr_t>(raw) + huge - 1) & ~std::uintptr_t(huge - 1);
            madvise(reinterpret_cast<void *>(at), n * sizeof(double), MADV_HUGEPAGE);  // a hint: may be refused
            p_ = reinterpret_cast<double *>(at);
            n_ = n;
            return;
        }
#endif
        raw_ = std::calloc(n + 8, sizeof(double));
        if (!raw_) throw std::bad_alloc();
        p_ = reinterpret_cast<double *>((reinterpret_cast<std::uintptr_t>(raw_) + 63) & ~std::uintptr_t(63));
        n_ = n;
    }
private:
    void release() {
#ifdef __linux__
        if (mapped_) munmap(raw_, mapped_);
        else
#endif
            std::free(raw_);
        raw_ = nullptr;
        p_ = nullptr;
        n_ = mapped_ = 0;
    }
    void *raw_ = nullptr;
    double *p_ = nullptr;
    size_t n_ = 0, mapped_ = 0;
};

// One thread's sub-grid buffers, one per grid, transformed in place: M cells, then
// room for the half spectrum.  `dirty` until cleared for the next sub-grid.
struct SubgridBuffers {
    Doubles grid[2];
    bool dirty[2] = {false, false};
    void reserve(long M) {
        for (int i = 0; i < 2; ++i) {
            if (grid[i].size() < static_cast<size_t>(M + 2)) dirty[i] = false;  // fresh zeros
            grid[i].reserve(static_cast<size_t>(M + 2));
        }
    }
    size_t bytes() const { return sizeof(double) * (grid[0].size() + grid[1].size()); }
};
// One call's sums of both grids, interleaved (re, im) for k = 0..nout; each
// thread clears the range of k it adds to.
struct Sums {
    Doubles w[2];
    void reserve(long nout) {
        for (auto &v : w) v.reserve(static_cast<size_t>(2 * (nout + 1)));
    }
    size_t bytes() const { return sizeof(double) * (w[0].size() + w[1].size()); }
};

// Objects kept between calls, up to `keep` bytes in all; beyond, they are freed.
template <class T> class Pool {
public:
    explicit Pool(size_t keep) : keep_(keep) {}
    std::unique_ptr<T> take() {
        std::lock_guard<std::mutex> lock(mu_);
        if (free_.empty()) return std::make_unique<T>();
        std::unique_ptr<T> t = std::move(free_.back());
        free_.pop_back();
        held_ -= t->bytes();
        return t;
    }
    void give(std::unique_ptr<T> t) {
        std::lock_guard<std::mutex> lock(mu_);
        if (held_ + t->bytes() > keep_) return;  // freed here
        held_ += t->bytes();
        free_.push_back(std::move(t));
    }
private:
    std::mutex mu_;
    std::vector<std::unique_ptr<T>> free_;
    size_t held_ = 0, keep_;
};
inline constexpr size_t kept_bytes = size_t(320) << 20;  // at most this much stays with idle periodograms
inline Pool<SubgridBuffers> &subgrid_pool() {
    static auto *pool = new Pool<SubgridBuffers>(kept_bytes / 2);  // kept for the process
    return *pool;
}
inline Pool<Sums> &sums_pool() {
    static auto *pool = new Pool<Sums>(kept_bytes / 2);
    return *pool;
}

// ---- threads ----
// CPUs this process may run on.
inline int usable_cpus() {
#ifdef __linux__
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
#endif
    return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}
// Threads busy in periodograms across the process, callers included: a call
// takes helpers only while the total stays within the usable CPUs.
class ThreadBudget {
public:
    // The caller counts itself; returns how many helpers it may start (<= want).
    static int enter(int want) {
        static const int cpus = usable_cpus();
        std::atomic<int> &busy = count();
        int now = busy.fetch_add(1) + 1, got;
        do {
            got = std::max(0, std::min(want, cpus - now));
        } while (got > 0 && !busy.compare_exchange_weak(now, now + got));
        return got;
    }
    static void leave(int helpers) { count().fetch_sub(1 + helpers); }
private:
    static std::atomic<int> &count() {
        static std::atomic<int> busy{0};
        return busy;
    }
};

// All threads of a call wait here until each has arrived.
class Barrier {
public:
    explicit Barrier(int n) : n_(n) {}
    void resize(int n) { n_ = n; }  // before anyone waits
    void wait() {
        std::unique_lock<std::mutex> lock(mu_);
        const long gen = gen_;
        if (++arrived_ == n_) {
            arrived_ = 0;
            ++gen_;
            cv_.notify_all();
        } else {
            cv_.wait(lock, [&] { return gen_ != gen; });
        }
    }
private:
    std::mutex mu_;
    std::condition_variable cv_;
    int n_, arrived_ = 0;
    long gen_ = 0;
};

// ---- plans ----
// The in-place plan for n points, made once per size (FFTW_ESTIMATE) and kept for
// the process.  FFTW's planner is not re-entrant: callers make plans one at a
// time (the module does it while holding the interpreter lock); executing a plan
// on other buffers of the same alignment is re-entrant.
inline fftw_plan r2c_plan(long n) {
    static std::map<long, fftw_plan> *plans = new std::map<long, fftw_plan>();  // kept for the process
    auto it = plans->find(n);
    if (it != plans->end()) return it->second;
    if (n < 2 || n > (1L << 30)) throw std::bad_alloc();  // FFTW sizes are int; no such grid fits anyway
    Doubles tmp;
    tmp.reserve(static_cast<size_t>(n + 2));
    fftw_plan p = fftw_plan_dft_r2c_1d(static_cast<int>(n), tmp.get(), reinterpret_cast<fftw_complex *>(tmp.get()),
                                       FFTW_ESTIMATE);
    if (!p) throw std::bad_alloc();
    (*plans)[n] = p;
    return p;
}

// Lomb-Scargle power at frequency index k from the two transformed grids, given
// also |W2| (the kernel takes sqrt(r2^2 + i2^2): its parts are at most a few n,
// far from overflow; other callers hypot).
inline double ls_power(double r1, double i1, double r2, double i2, double abs2, double n, double two_var) {
    const double hypo2 = 2.0 * abs2;
    const double hc2wt = r2 / hypo2, hs2wt = i2 / hypo2;
    const double cwt = std::sqrt(0.5 + hc2wt);
    const double swt = np_sign(hs2wt) * std::sqrt(0.5 - hc2wt);
    const double den = 0.5 * n + hc2wt * r2 + hs2wt * i2;
    const double c = cwt * r1 + swt * i1, s = cwt * i1 - swt * r1;
    const double cterm = c * c / den, sterm = s * s / (n - den);
    return (cterm + sterm) / two_var;
}

// ---- the pruned transform ----
// Sum_c cell[c] * exp(+2 pi i c k / ndim) for k = 1..nout of a grid of ndim cells
// given as its (cell, share) additions, without building the grid: with
// ndim = L * M (M a power of two above nout), cell c = L q + r gives
//   W[k] = sum_r exp(2 pi i r k / ndim) * Y_r[k],  Y_r = transform of cells r, r + L, ...
// so L transforms of M points replace one of ndim points.  Shares of one cell are
// added in the given order.
struct Share { long cell; double v; };

// Size of the sub-grids.
inline long subgrid_size(long ndim, long nout) {
    long M = 64;
    while (M < nout + 1) M *= 2;
    return std::min(M, ndim);
}
// ---- the combining loop: sums[k] += twiddle(r, k) * Y_r[k] ----
// Operands of one sub-grid r: sums w0, w1 and transforms y0, y1 (interleaved re,
// im), twiddle tables lo (for k mod B) and hi (for k / B), B, M.
struct Combine {
    double *w0, *w1;
    const double *y0, *y1, *lo, *hi;
    long B, M;
};
// Two complex numbers (re, im, re, im) at a time in vector registers (GCC's vector
// extension: 4 lanes with AVX2, two SSE2 halves otherwise).  Every lane does the
// scalar form's operations in the scalar form's order, so the sums are the same.
// Macros, not functions: a function taking or giving such a vector would have an
// ABI of its own without AVX.
typedef double v4d __attribute__((vector_size(32)));
typedef long long v4i __attribute__((vector_size(32)));
#define LS_LOAD(v, p) std::memcpy(&(v), (p), sizeof(v4d))
#define LS_STORE(p, v) std::memcpy((p), &(v), sizeof(v4d))
// out = x * y per complex pair of lanes, x = (a, b), y = (c, d): (a c - b d, a d + b c)
#define LS_CMUL(out, x, y)                                                                           \
    do {                                                                                             \
        const v4d re_ = __builtin_shuffle((x), v4i{0, 0, 2, 2}), im_ = __builtin_shuffle((x), v4i{1, 1, 3, 3}); \
        (out) = re_ * (y) + im_ * __builtin_shuffle((y), v4i{1, 0, 3, 2}) * v4d{-1.0, 1.0, -1.0, 1.0};   \
    } while (0)
// w[0..3] += p * y
#define LS_VMAC(w, p, y)        \
    do {                        \
        v4d acc_, prod_;        \
        LS_LOAD(acc_, w);       \
        LS_CMUL(prod_, p, y);   \
        acc_ += prod_;          \
        LS_STORE(w, acc_);      \
    } while (0)
// w += p * y, scalar: (pr yr - pi yi, pr yi + pi yr)
inline __attribute__((always_inline)) void cmac(double *w, double pr, double pi, double yr, double yi) {
    w[0] += pr * yr - pi * yi;
    w[1] += pr * yi + pi * yr;
}
template <bool Y0, bool Y1>
inline __attribute__((always_inline)) void combine_range(const Combine &c, long k0, long k1) {
    double *w0 = c.w0, *w1 = c.w1;
    const double *y0 = c.y0, *y1 = c.y1;
    const long half = c.M / 2, M = c.M;
    const v4d conj{1.0, -1.0, 1.0, -1.0};
    for (long k = k0; k < k1;) {
        const long kh = k / c.B, end = std::min(k1, (kh + 1) * c.B), mid = std::min(end, half + 1);
        const double hr = c.hi[2 * kh], hm = c.hi[2 * kh + 1];
        [[maybe_unused]] const v4d h{hr, hm, hr, hm};  // (GCC cannot see the uses in the shuffles)
        const double *l = c.lo - 2 * kh * c.B;  // l[2 k] = lo[2 (k mod B)]
        // Y[k] = conj(forward[k]) up to M / 2, forward[M - k] above (the input is real)
        for (; k + 2 <= mid; k += 2) {
            [[maybe_unused]] v4d lk, p, y;
            LS_LOAD(lk, l + 2 * k);
            LS_CMUL(p, h, lk);
            if (Y0) {
                LS_LOAD(y, y0 + 2 * k);
                y *= conj;
                LS_VMAC(w0 + 2 * k, p, y);
            }
            if (Y1) {
                LS_LOAD(y, y1 + 2 * k);
                y *= conj;
                LS_VMAC(w1 + 2 * k, p, y);
            }
        }
        for (; k < mid; ++k) {
            const double pr = hr * l[2 * k] - hm * l[2 * k + 1], pi = hr * l[2 * k + 1] + hm * l[2 * k];
            if (Y0) cmac(w0 + 2 * k, pr, pi, y0[2 * k], -y0[2 * k + 1]);
            if (Y1) cmac(w1 + 2 * k, pr, pi, y1[2 * k], -y1[2 * k + 1]);
        }
        for (; k + 2 <= end; k += 2) {
            [[maybe_unused]] v4d lk, p, y;
            LS_LOAD(lk, l + 2 * k);
            LS_CMUL(p, h, lk);
            const long m = 2 * (M - k - 1);  // cells M - k - 1, M - k: the pair reversed
            if (Y0) {
                LS_LOAD(y, y0 + m);
                y = __builtin_shuffle(y, v4i{2, 3, 0, 1});
                LS_VMAC(w0 + 2 * k, p, y);
            }
            if (Y1) {
                LS_LOAD(y, y1 + m);
                y = __builtin_shuffle(y, v4i{2, 3, 0, 1});
                LS_VMAC(w1 + 2 * k, p, y);
            }
        }
        for (; k < end; ++k) {
            const double pr = hr * l[2 * k] - hm * l[2 * k + 1], pi = hr * l[2 * k + 1] + hm * l[2 * k];
            const long m = 2 * (M - k);
            if (Y0) cmac(w0 + 2 * k, pr, pi, y0[m], y0[m + 1]);
            if (Y1) cmac(w1 + 2 * k, pr, pi, y1[m], y1[m + 1]);
        }
    }
}
#if defined(__GNUC__) && defined(__x86_64__)
template <bool Y0, bool Y1> __attribute__((target("avx2"))) void combine_avx2(const Combine &c, long k0, long k1) {
    combine_range<Y0, Y1>(c, k0, k1);
}
#endif
template <bool Y0, bool Y1> void combine(const Combine &c, long k0, long k1) {
#if defined(__GNUC__) && defined(__x86_64__)
    static const bool avx2 = __builtin_cpu_supports("avx2");
    if (avx2) return combine_avx2<Y0, Y1>(c, k0, k1);
#endif
    combine_range<Y0, Y1>(c, k0, k1);
}
#undef LS_LOAD
#undef LS_STORE
#undef LS_CMUL
#undef LS_VMAC

// Sub-grids at least this large are worth threads.
inline constexpr long threaded_subgrid = 1L << 15;

class PrunedTransform {
public:
    // shares[i]: grid i's additions; sums receives W[k] of both grids.
    PrunedTransform(const std::vector<Share> *const shares[2], long ndim, long nout, fftw_plan plan, Sums &sums)
        : ndim_(ndim), nout_(nout), M_(subgrid_size(ndim, nout)), L_(ndim / M_), plan_(plan), sums_(sums) {
        while ((1L << shift_) < L_) ++shift_;
        for (int i = 0; i < 2; ++i) bucket(*shares[i], i);
        B_ = 1;
        while (B_ * B_ < nout_ + 1) B_ *= 2;
        twiddles();
        sums_.reserve(nout_);
    }
    // Runs on the calling thread and up to `helpers` more (fewer when the system
    // will not start them); then each thread calls finish(sums, k0, k1) for its own
    // range of k within 1..nout.
    template <class Finish> void run(int helpers, Finish &&finish) {
        const int want = 1 + std::max(0, std::min<int>(helpers, static_cast<int>(L_) - 1));
        std::vector<std::unique_ptr<SubgridBuffers>> bufs(want);
        for (auto &b : bufs) {
            b = subgrid_pool().take();
            b->reserve(M_);
        }
        std::vector<char> live(static_cast<size_t>(2 * want));
        Crew crew;
        std::atomic<int> helper_flags{0};
        std::vector<std::thread> threads;
        threads.reserve(static_cast<size_t>(want - 1));  // so that only starting a thread can fail below
        try {
            for (int t = 1; t < want; ++t)
                threads.emplace_back([&, t] {
                    std::feclearexcept(FE_ALL_EXCEPT);
                    thread_work(t, crew.wait_start(), bufs, live, crew.barrier, finish);
                    helper_flags.fetch_or(std::fetestexcept(FE_DIVBYZERO | FE_OVERFLOW | FE_UNDERFLOW | FE_INVALID));
                });
        } catch (const std::system_error &) {
        }
        const int T = crew.start(static_cast<int>(threads.size()) + 1);
        thread_work(0, T, bufs, live, crew.barrier, finish);
        for (auto &th : threads) th.join();
        // The helpers' floating-point exceptions become the caller's, as if it had
        // computed their frequencies itself.
        if (const int f = helper_flags.load()) std::feraiseexcept(f);
        for (auto &b : bufs) subgrid_pool().give(std::move(b));
    }

private:
    // shares by residue r = cell mod L, keeping their order
    void bucket(const std::vector<Share> &shares, int i) {
        start_[i].assign(static_cast<size_t>(L_ + 1), 0);
        for (const Share &s : shares) ++start_[i][(s.cell & (L_ - 1)) + 1];
        for (long r = 0; r < L_; ++r) start_[i][r + 1] += start_[i][r];
        by_r_[i].resize(shares.size());
        std::vector<long> pos(start_[i].begin(), start_[i].end() - 1);
        for (const Share &s : shares) by_r_[i][pos[s.cell & (L_ - 1)]++] = s;
    }
    // exp(2 pi i r k / ndim) = hi[r][kh] * lo[r][kl] with k = kh * B + kl; angles
    // from the exact integer (r k) mod ndim.
    void twiddles() {
        const long nhi = nout_ / B_ + 1;
        lo_.resize(static_cast<size_t>(2 * L_ * B_));
        hi_.resize(static_cast<size_t>(2 * L_ * nhi));
        const double step = 2.0 * M_PI / static_cast<double>(ndim_);
        auto put = [&](double *at, long rk) {
            const double a = step * static_cast<double>(rk & (ndim_ - 1));
            at[0] = std::cos(a);
            at[1] = std::sin(a);
        };
        for (long r = 0; r < L_; ++r) {
            for (long kl = 0; kl < B_; ++kl) put(&lo_[2 * (r * B_ + kl)], r * kl);
            for (long kh = 0; kh < nhi; ++kh) put(&hi_[2 * (r * nhi + kh)], r * kh * B_);
        }
    }
    // Transforms sub-grid r of grid i in its buffer; false when it has no share.
    bool transform(long r, int i, SubgridBuffers &b) {
        const long lo = start_[i][r], hi = start_[i][r + 1];
        if (lo == hi) return false;
        double *g = b.grid[i].get();
        if (b.dirty[i]) std::memset(g, 0, sizeof(double) * static_cast<size_t>(M_ + 2));
        for (long j = lo; j < hi; ++j) g[by_r_[i][j].cell >> shift_] += by_r_[i][j].v;
        fftw_execute_dft_r2c(plan_, g, reinterpret_cast<fftw_complex *>(g));
        b.dirty[i] = true;
        return true;
    }
    // Adds the transforms of sub-grid r (y0, y1; a null one adds nothing) times
    // their twiddles to the sums over k in [k0, k1).
    void add(long r, const double *y0, const double *y1, long k0, long k1) const {
        const long nhi = nout_ / B_ + 1;
        const Combine c{sums_.w[0].get(), sums_.w[1].get(), y0, y1, &lo_[2 * r * B_], &hi_[2 * r * nhi], B_, M_};
        if (y0 && y1) combine<true, true>(c, k0, k1);
        else if (y0) combine<true, false>(c, k0, k1);
        else if (y1) combine<false, true>(c, k0, k1);
    }
    // The threads of one call: helpers wait until the caller knows how many started.
    struct Crew {
        std::mutex mu;
        std::condition_variable cv;
        int T = 0;
        Barrier barrier{1};
        int wait_start() {
            std::unique_lock<std::mutex> lock(mu);
            cv.wait(lock, [&] { return T != 0; });
            return T;
        }
        int start(int n) {
            {
                std::lock_guard<std::mutex> lock(mu);
                barrier.resize(n);
                T = n;
            }
            cv.notify_all();
            return n;
        }
    };
    // Thread t of T: rounds of T sub-grids, transformed one per thread, then added
    // by every thread over its own slice of k, in the order of r.
    template <class Finish>
    void thread_work(int t, int T, std::vector<std::unique_ptr<SubgridBuffers>> &bufs, std::vector<char> &live,
                     Barrier &barrier, Finish &finish) {
        const long chunk = ((nout_ + T - 1) / T + 7) / 8 * 8;  // whole cache lines of sums per thread
        const long k0 = std::min(nout_ + 1, 1 + t * chunk), k1 = std::min(nout_ + 1, 1 + (t + 1) * chunk);
        for (auto &w : sums_.w) std::fill(w.get() + 2 * k0, w.get() + 2 * k1, 0.0);
        for (long base = 0; base < L_; base += T) {
            if (base + t < L_)
                for (int i = 0; i < 2; ++i) live[2 * t + i] = transform(base + t, i, *bufs[t]);
            if (T > 1) barrier.wait();
            for (long r = base; r < std::min(base + T, L_); ++r)
                add(r, live[2 * (r - base)] ? bufs[r - base]->grid[0].get() : nullptr,
                    live[2 * (r - base) + 1] ? bufs[r - base]->grid[1].get() : nullptr, k0, k1);
            if (T > 1) barrier.wait();
        }
        finish(static_cast<const Sums &>(sums_), k0, k1);
    }

    long ndim_, nout_, M_, L_, B_ = 1;
    int shift_ = 0;
    fftw_plan plan_;
    Sums &sums_;
    std::vector<long> start_[2];
    std::vector<Share> by_r_[2];
    std::vector<double> lo_, hi_;
};

// The whole fast periodogram on validated input: t (times) and v (values) of n
// points, cell positions ck / ckk already computed and finite, 1 <= macc <= 10.
// Writes nout frequencies and powers.
struct Periodogram {
    long n = 0, nout = 0, ndim = 0;
    double ave = 0, var = 0, df = 0;
};

// Large grids take up to max_helpers threads besides the caller's.
inline void lomb_scargle(const Periodogram &pg, const double *v, const double *ck, const double *ckk,
                         int macc, fftw_plan plan, double *freq, double *power, int max_helpers = 3) {
    const long nout = pg.nout, ndim = pg.ndim;
    std::vector<Share> sh1, sh2;
    sh1.reserve(static_cast<size_t>(pg.n) * macc);
    sh2.reserve(static_cast<size_t>(pg.n) * macc);
    for (long j = 0; j < pg.n; ++j) {
        spread_to(v[j] - pg.ave, ndim, ck[j], macc, [&sh1](long c, double x) { sh1.push_back({c, x}); });
        spread_to(1.0, ndim, ckk[j], macc, [&sh2](long c, double x) { sh2.push_back({c, x}); });
    }
    std::unique_ptr<Sums> sums = sums_pool().take();
    const std::vector<Share> *shares[2] = {&sh1, &sh2};
    PrunedTransform pt(shares, ndim, nout, plan, *sums);
    const double nn = static_cast<double>(pg.n), two_var = 2.0 * pg.var, df = pg.df;
    auto finish = [&](const Sums &s, long k0, long k1) {
        const double *w1 = s.w[0].get(), *w2 = s.w[1].get();
        for (long k = k0; k < k1; ++k) {
            freq[k - 1] = df * (static_cast<double>(k - 1) + 1.0);
            const double r2 = w2[2 * k], i2 = w2[2 * k + 1];
            power[k - 1] = ls_power(w1[2 * k], w1[2 * k + 1], r2, i2, std::sqrt(r2 * r2 + i2 * i2), nn, two_var);
        }
    };
    const bool large = subgrid_size(ndim, nout) >= threaded_subgrid;
    const int helpers = ThreadBudget::enter(large ? max_helpers : 0);
    try {
        pt.run(helpers, finish);
    } catch (...) {
        ThreadBudget::leave(helpers);
        throw;
    }
    ThreadBudget::leave(helpers);
    sums_pool().give(std::move(sums));
}

}  // namespace kernels
