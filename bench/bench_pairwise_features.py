"""Benchmark of pairwise_features against the plain numpy form of the same
computations (tests/reference/pairwise_features.py) and against astropy's fast
Lomb-Scargle.  One run; every figure is the minimum of interleaved repetitions;
a ratio is the other's time over ours (above 1: we are faster).

(a) all 36 features of one 1000-point series.  Each of the 24 harmonic features
    runs the whole decomposition in the numpy form: its decomposition is timed and
    counted 24 times.  Ours gets a new series in every repetition (nothing of an
    earlier one is reused).
(b) __fasper__ at N = 100, 1000, 10000 against the numpy form, against astropy's
    fast method with the same grid and 4 spreading points (fit_mean=False: the
    same two sums), and against astropy's default fast method on the same
    frequencies.
(c) the FFT floor: the real-to-complex transforms the kernel runs (2 grids x L
    sub-grids of M points, in place, FFTW_ESTIMATE), called alone through
    ctypes, one after the other and spread over as many threads as the kernel
    may take; the ratio is __fasper__'s time over the floor's.
(d) throughput of the 36 features over 64 series of 1000 points on 1, 2 and 4
    threads.
(e) all 36 features of a new 1000-point series against one numpy-form
    periodogram (__fasper__'s numpy form) of the same series, with the process
    pinned to 1 CPU and then to 4 (each in a process of its own, so that the
    periodogram's thread budget sees those CPUs); the ratio is ours over the
    numpy form's (goal <= 0.4).  Every repetition takes a new series.

Environment: BENCH_PARTS (default "abcde"), BENCH_SIZES (default
"100,1000,10000"), BENCH_REPS (default 3; the numpy form of (a), and the numpy
form and astropy at N = 10000, run once: they take minutes).
"""
import ctypes
import ctypes.util
import os
import sys
import threading
import weakref
from concurrent.futures import ThreadPoolExecutor

import numpy as np

import benchkit
from benchkit import Run, clock
from tests.reference import pairwise_features as R
from quorel_ts_libs.velk.transformers.feature_engineering.timeseries import pairwise_features as P

REPS = int(os.environ.get("BENCH_REPS", "3"))
NAMES = (["covariance", "correlation", "max_slope", "linear_trend", "eta_e", "period_ls", "period_prob", "psi_cs",
          "psi_eta"]
         + ["freq%d_harmonics_%s_%d" % (p, k, h) for k in ("amplitude", "rel_phase") for p in (1, 2, 3)
            for h in range(4)]
         + ["structure_function_index_21", "structure_function_index_31", "structure_function_index_32"])


def series(n, seed=0):
    rng = np.random.default_rng(seed)
    y = np.sort(rng.uniform(0.0, 100.0, n))  # irregular time stamps
    x = np.sin(2 * np.pi * y / 7.3) + 0.4 * np.sin(2 * np.pi * y / 2.1) + 0.3 * rng.normal(size=n)
    return x, y


def all_features(x, y):
    return [getattr(P, name)(x, y) for name in NAMES]


def grid(n, ofac=6.0, hifac=100.0, macc=4):
    nout = int(0.5 * ofac * hifac * n)
    nfreq = 64
    while nfreq < int(ofac * hifac * n * macc):
        nfreq *= 2
    ndim = 2 * nfreq
    m = 64
    while m < nout + 1:
        m *= 2
    m = min(m, ndim)
    return nout, ndim, m, ndim // m


# ---------------------------------------------------------------- (a)

def part_a(n=1000):
    x0, y0 = series(n, seed=7)
    R.all_features(x0[:50], y0[:50])  # first calls of the libraries
    all_features(x0, y0)

    def numpy_form():  # run once: it takes minutes
        t = sum(clock(getattr(R, name), x0, y0) for name in NAMES[:9])
        t += 24 * clock(R.cal_freq_harmonics_amplitude, x0, y0)
        t += 3 * clock(R.structure_function, x0, y0)
        return t

    numpy_time = numpy_form()
    # other contents in every repetition: computed from scratch
    ours = benchkit.interleaved({"ours": Run(all_features, setup=lambda rep: (x0 + 1e-9 * (rep + 1), y0))}, REPS)
    print("(a) all 36 features of one %d-point series" % n)
    print("    ours %.3f s   numpy form %.1f s   ratio %.0f   (goal >= 60)"
          % (ours["ours"], numpy_time, numpy_time / ours["ours"]))
    sys.stdout.flush()


# ---------------------------------------------------------------- (b), (c)

class FFTFloor:
    """The kernel's transforms alone, through the same FFTW library."""
    ESTIMATE = 1 << 6

    def __init__(self):
        lib = ctypes.CDLL(ctypes.util.find_library("fftw3") or "libfftw3.so.3")
        lib.fftw_malloc.restype = ctypes.c_void_p
        lib.fftw_malloc.argtypes = [ctypes.c_size_t]
        lib.fftw_free.argtypes = [ctypes.c_void_p]
        lib.fftw_plan_dft_r2c_1d.restype = ctypes.c_void_p
        lib.fftw_plan_dft_r2c_1d.argtypes = [ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_uint]
        lib.fftw_execute_dft_r2c.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p]
        self.lib = lib

    def transforms(self, m, count, threads=1):
        """A callable that runs `count` in-place transforms of m points, spread over
        `threads` threads (started by each call); its buffers and plan made here."""
        lib = self.lib
        bufs = []
        for _ in range(threads):
            p = lib.fftw_malloc(8 * (m + 2))
            ctypes.memset(p, 0, 8 * (m + 2))
            bufs.append(p)
        plan = lib.fftw_plan_dft_r2c_1d(m, bufs[0], bufs[0], self.ESTIMATE)

        def run(t):
            for _ in range(t, count, threads):
                lib.fftw_execute_dft_r2c(plan, bufs[t], bufs[t])

        def spread():
            workers = [threading.Thread(target=run, args=(t,)) for t in range(1, threads)]
            for w in workers:
                w.start()
            run(0)
            for w in workers:
                w.join()

        weakref.finalize(spread, lambda: [lib.fftw_free(p) for p in bufs])
        return spread


def part_b_c(sizes):
    from astropy.timeseries import LombScargle
    floor = FFTFloor()
    threads = min(4, len(benchkit.cpus()))
    print("(b) __fasper__: ratios of the numpy form and astropy (same grid, 4 spreading points; default fast) to ours")
    print("(c) FFT floor: the kernel's 2L transforms alone, serial and on %d threads; __fasper__ / floor" % threads)
    table = benchkit.Table(("N", "%7d"), ("ours", "%9.4f"), "|", ("numpy", "%9.3f"), ("ratio", "%6.1f"), "|",
                           ("same grid", "%9.4f"), ("ratio", "%6.1f"), "|", ("default", "%9.4f"), ("ratio", "%6.1f"),
                           "|", ("floor", "%9.4f"), ("floor/T", "%9.4f"), ("x1", "%6.2f"), ("xT", "%6.2f"))
    for n in sizes:
        x, y = series(n, seed=n)
        nout, ndim, m, subgrids = grid(n)
        freq = P.__fasper__(y, x, 6.0, 100.0)[0]  # also makes the FFT plan of this size
        same = LombScargle(y, x, fit_mean=False)
        same_kw = dict(trig_sum_kwds=dict(oversampling=(ndim - 0.5) / nout, Mfft=4))
        default = LombScargle(y, x)
        same.power(freq[:200], method="fast")  # astropy's own first-call imports
        slow = 1 if n >= 10000 else REPS
        b = benchkit.interleaved({
            "ours": lambda: P.__fasper__(y, x, 6.0, 100.0),
            "numpy": Run(lambda: R.fasper(y, x, 6.0, 100.0), reps=slow),
            "same": Run(lambda: same.power(freq, method="fast", method_kwds=same_kw), reps=slow),
            "default": Run(lambda: default.power(freq, method="fast"), reps=slow),
            "floor": floor.transforms(m, 2 * subgrids),
            "floorT": floor.transforms(m, 2 * subgrids, threads),
        }, REPS)
        table.row(n, b["ours"], b["numpy"], b["numpy"] / b["ours"], b["same"], b["same"] / b["ours"], b["default"],
                  b["default"] / b["ours"], b["floor"], b["floorT"], b["ours"] / b["floor"], b["ours"] / b["floorT"])


# ---------------------------------------------------------------- (d)

def part_d(count=64, n=1000):
    def features(xy):
        return all_features(*xy)

    print("(d) 36 features of %d series of %d points, by threads" % (count, n))
    base = None
    for threads in (1, 2, 4):
        def new_series(rep):
            return [series(n, seed=1000 * rep + 100 * threads + i) for i in range(count)],

        with ThreadPoolExecutor(threads) as pool:
            best = benchkit.interleaved({"pool": Run(lambda data: list(pool.map(features, data)),
                                                     setup=new_series)}, 2)["pool"]
        base = base or best
        print("    %d thread(s): %.2f s, %.1f series/s, speed-up %.2f" % (threads, best, count / best, base / best))
        sys.stdout.flush()


# ---------------------------------------------------------------- (e)

def share_of_one_periodogram(n=1000):
    """Runs pinned: min time of the 36 features over min time of R.fasper, new series each time."""
    all_features(*series(n, seed=3))

    def new_series(rep):  # the same series for both: the numpy form keeps nothing
        return series(n, seed=5000 + rep)

    best = benchkit.interleaved({"ours": Run(all_features, setup=new_series),
                                 "numpy": Run(lambda x, y: R.fasper(y, x, 6.0, 100.0), setup=new_series)}, REPS)
    return best["ours"], best["numpy"]


def part_e():
    cpus = benchkit.cpus()
    print("(e) all 36 features of a new %d-point series over one numpy-form periodogram of it (goal <= 0.4)" % 1000)
    for count in (1, 4):
        if count > len(cpus):
            continue
        pinned = cpus[-count:]
        ours, numpy_form = (float(v) for v in benchkit.run_pinned(pinned).split())
        print("    %d CPU(s) (%s): 36 features %.3f s, numpy-form periodogram %.3f s, ratio %.3f"
              % (count, ",".join(str(c) for c in pinned), ours, numpy_form, ours / numpy_form))
        sys.stdout.flush()


if __name__ == "__main__":
    if benchkit.pinned_args() is not None:
        print("%.6f %.6f" % share_of_one_periodogram())
        sys.exit(0)
    print("cpus usable: %d, load average: %s" % (len(benchkit.cpus()), os.getloadavg()))
    parts = os.environ.get("BENCH_PARTS", "abcde")
    if "a" in parts:
        part_a()
    if "b" in parts or "c" in parts:
        part_b_c([int(s) for s in os.environ.get("BENCH_SIZES", "100,1000,10000").split(",")])
    if "d" in parts:
        part_d()
    if "e" in parts:
        part_e()
