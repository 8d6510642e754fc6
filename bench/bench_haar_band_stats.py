"""Benchmark of haar_band_stats.get_Haar_Wavelet against the plain numpy/SciPy
form of the same statistics (tests/reference/haar_band_stats.py) and against
pywt.wavedec alone, the floor every form pays.  One run; interleaved
repetitions, minimum of each; prints ratios:

  numpy/ours    how many times faster than the numpy form (goal: >= 5 at 10^5)
  ours/wavedec  our whole call over the decomposition alone (goal: <= 3)
"""
import os
import sys
import time

import numpy as np
import pywt

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "build", "python"))
sys.path.insert(0, os.path.join(ROOT, "tests"))

from reference.haar_band_stats import haar_stats  # noqa: E402
from quorel_ts_libs.velk.transformers.utils.haar_band_stats import get_Haar_Wavelet  # noqa: E402


def clock(fn, x):
    t0 = time.perf_counter()
    fn(x)
    return time.perf_counter() - t0


def series(n, seed=0):
    rng = np.random.default_rng(seed)
    t = np.arange(n)
    return np.cumsum(rng.normal(size=n)) + np.sin(2 * np.pi * t / 97.0) + 0.5 * rng.normal(size=n)


def main():
    print("%9s %10s %10s %10s %12s %13s" % ("n", "ours ms", "numpy ms", "wavedec ms", "numpy/ours", "ours/wavedec"))
    for n, reps, numpy_reps in ((10**3, 200, 20), (10**5, 60, 5), (10**6, 20, 2)):
        x = series(n, seed=n)
        for fn in (get_Haar_Wavelet, lambda s: pywt.wavedec(s, "haar"), haar_stats):
            fn(x)  # warm-up: imports, buffers
        ours, floor, ref = [], [], []
        for r in range(reps):
            ours.append(clock(get_Haar_Wavelet, x))
            floor.append(clock(lambda s: pywt.wavedec(s, "haar"), x))
            if r < numpy_reps:
                ref.append(clock(haar_stats, x))
        o, f, p = min(ours), min(floor), min(ref)
        print("%9d %10.3f %10.3f %10.3f %12.1f %13.2f" % (n, o * 1e3, p * 1e3, f * 1e3, p / o, o / f))
        sys.stdout.flush()


if __name__ == "__main__":
    main()
