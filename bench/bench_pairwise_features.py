"""Benchmark of pairwise_features against the plain numpy form of the same
computations (tests/reference/pairwise_features.py) and, for the periodogram, against
astropy's fast Lomb-Scargle over the same frequencies.  One run; prints ratios
(reference time / our time, above 1 means we are faster).

(a) __fasper__ and period_ls for 100, 1000 and 10000 irregular points;
(b) astropy LombScargle(..., method="fast") with as many frequencies;
(c) all 36 features of one 1000-point series.

Our functions get one warm-up call per grid size first (it makes the FFT plan,
kept for the process).  The numpy form of the 24 harmonic features runs the
decomposition once and counts it 24 times: each of those features recomputes the
very same decomposition.
"""
import os
import sys
import time

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "build", "python"))
sys.path.insert(0, ROOT)

from tests.reference import pairwise_features as R  # noqa: E402
from quorel_ts_libs.velk.transformers.feature_engineering.timeseries import pairwise_features as P  # noqa: E402


def clock(fn, *args, **kw):
    t0 = time.perf_counter()
    fn(*args, **kw)
    return time.perf_counter() - t0


def series(n, seed=0):
    rng = np.random.default_rng(seed)
    y = np.sort(rng.uniform(0.0, 100.0, n))  # irregular time stamps
    x = np.sin(2 * np.pi * y / 7.3) + 0.4 * np.sin(2 * np.pi * y / 2.1) + 0.3 * rng.normal(size=n)
    return x, y


def part_a_b(sizes):
    from astropy.timeseries import LombScargle
    print("(a) periodogram, ours vs numpy form   (b) astropy fast Lomb-Scargle, same frequencies")
    print("%7s %10s %10s %8s | %10s %10s %8s | %10s %8s" % (
        "N", "fasper", "numpy", "ratio", "period_ls", "numpy", "ratio", "astropy", "ratio"))
    for n in sizes:
        x, y = series(n, seed=n)
        P.__fasper__(y, x, 6.0, 100.0)  # warm-up: FFT plan of this size
        ours = clock(P.__fasper__, y, x, 6.0, 100.0)
        ref = clock(R.fasper, y, x, 6.0, 100.0)
        ours_ls = clock(P.period_ls, x, y)
        ref_ls = clock(R.period_ls, x, y)
        freq = P.__fasper__(y, x, 6.0, 100.0)[0]
        ls = LombScargle(y, x)
        ls.power(freq[:100], method="fast")  # warm-up of astropy's own imports
        astro = clock(ls.power, freq, method="fast")
        print("%7d %10.4f %10.4f %8.1f | %10.4f %10.4f %8.1f | %10.4f %8.1f" % (
            n, ours, ref, ref / ours, ours_ls, ref_ls, ref_ls / ours_ls, astro, astro / ours))
        sys.stdout.flush()


def part_c(n=1000):
    x, y = series(n, seed=7)
    names = ["covariance", "correlation", "max_slope", "linear_trend", "eta_e", "period_ls", "period_prob",
             "psi_cs", "psi_eta"]
    names += ["freq%d_harmonics_%s_%d" % (p, k, h) for k in ("amplitude", "rel_phase")
              for p in (1, 2, 3) for h in range(4)]
    names += ["structure_function_index_21", "structure_function_index_31", "structure_function_index_32"]
    P.period_ls(x, y)  # warm-up: FFT plan, and the first calls of both forms' libraries
    for name in names[:5]:
        getattr(P, name)(x, y)
        getattr(R, name)(x, y)
    groups = {}
    for name in names:
        group = "harmonics" if name.startswith("freq") else "periodogram" if name in names[5:9] else \
            "structure" if name.startswith("structure") else "statistics"
        groups.setdefault(group, [0.0, 0.0, 0])
        groups[group][0] += clock(getattr(P, name), x, y)
        groups[group][2] += 1
    ref = groups
    ref["statistics"][1] = sum(clock(getattr(R, nm), x, y) for nm in names[:5])
    ref["periodogram"][1] = sum(clock(getattr(R, nm), x, y) for nm in names[5:9])
    ref["harmonics"][1] = 24 * clock(R.cal_freq_harmonics_amplitude, x, y)
    ref["structure"][1] = 3 * clock(R.structure_function, x, y)
    print("(c) all 36 features of one %d-point series" % n)
    print("%12s %4s %10s %10s %8s" % ("group", "n", "ours", "numpy", "ratio"))
    tot = [0.0, 0.0]
    for g, (o, r, k) in ref.items():
        tot[0] += o
        tot[1] += r
        print("%12s %4d %10.4f %10.4f %8.1f" % (g, k, o, r, r / o))
    print("%12s %4d %10.4f %10.4f %8.1f" % ("all", len(names), tot[0], tot[1], tot[1] / tot[0]))


if __name__ == "__main__":
    sizes = [int(s) for s in os.environ.get("BENCH_SIZES", "100,1000,10000").split(",")]
    part_a_b(sizes)
    part_c()
