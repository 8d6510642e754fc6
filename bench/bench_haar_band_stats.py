"""Benchmark of haar_band_stats.get_Haar_Wavelet against the plain numpy/SciPy
form of the same statistics (tests/reference/haar_band_stats.py) and against
pywt.wavedec alone, the floor every form pays.  One run; interleaved
repetitions, minimum of each; prints ratios:

  numpy/ours    how many times faster than the numpy form (goal: >= 5 at 10^5)
  ours/wavedec  our whole call over the decomposition alone (goal: <= 3)
"""
import numpy as np
import pywt

import benchkit
from reference.haar_band_stats import haar_stats
from quorel_ts_libs.velk.transformers.utils.haar_band_stats import get_Haar_Wavelet


def series(n, seed=0):
    rng = np.random.default_rng(seed)
    t = np.arange(n)
    return np.cumsum(rng.normal(size=n)) + np.sin(2 * np.pi * t / 97.0) + 0.5 * rng.normal(size=n)


def main():
    table = benchkit.Table(("n", "%9d"), ("ours ms", "%10.3f"), ("numpy ms", "%10.3f"), ("wavedec ms", "%10.3f"),
                           ("numpy/ours", "%12.1f"), ("ours/wavedec", "%13.2f"))
    for n, reps, numpy_reps in ((10**3, 200, 20), (10**5, 60, 5), (10**6, 20, 2)):
        x = series(n, seed=n)
        for fn in (get_Haar_Wavelet, lambda s: pywt.wavedec(s, "haar"), haar_stats):
            fn(x)  # warm-up: imports, buffers
        best = benchkit.interleaved({"ours": lambda: get_Haar_Wavelet(x), "wavedec": lambda: pywt.wavedec(x, "haar"),
                                     "numpy": benchkit.Run(lambda: haar_stats(x), reps=numpy_reps)}, reps)
        o, f, p = best["ours"], best["wavedec"], best["numpy"]
        table.row(n, o * 1e3, p * 1e3, f * 1e3, p / o, o / f)


if __name__ == "__main__":
    main()
