"""Benchmark of outlier_probability against the plain numpy form of the same
calibration (tests/reference/outlier_probability.py).  One run; prints both
times and their ratio (numpy form time / ours: above 1 means we are faster).

n healthy (training) scores and n scores to transform, n = 10^5 and 10^6:
(a) VanillaAnomalyScore2Prob fit + transform;
(b) ConformalAnomalyScore2Prob with its default 121 levels, fit + transform;
(c) get_ad_threshold (as many levels as distinct training scores: n here).
Ours: minimum of interleaved repetitions.  The numpy form loops once per score
and once per level, each pass over whole arrays of fixed length; where a full
run would exceed a few seconds its loops are timed over a leading share and
scaled to the full count ("extrapolated").
"""
import os
import sys
import time
import warnings

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "build", "python"))
sys.path.insert(0, os.path.join(ROOT, "tests"))

from reference import outlier_probability as R  # noqa: E402
from quorel_ts_libs.deps.velk.anomaly_detection import outlier_probability as O  # noqa: E402

BUDGET = 5.0   # seconds a numpy-form loop may run before it is extrapolated


def clock(fn):
    t0 = time.perf_counter()
    fn()
    return time.perf_counter() - t0


def share(loop, items, first=200):
    """Seconds the numpy-form loop takes over all items, timed over the first ones
    while that is cheaper; returns (seconds, extrapolated)."""
    k = first
    while True:
        t = clock(lambda: loop(items[:k]))
        if k >= len(items):
            return t, False
        if t * len(items) / k <= BUDGET and t < 1.0:
            k = min(len(items), k * 8)
            continue
        return t * len(items) / k, True


def ours_min(fn, reps):
    return min(clock(fn) for _ in range(reps))


def main():
    print(__doc__.split("\n\n")[0])
    print("%-28s %9s %11s %13s %10s" % ("", "n", "ours [s]", "numpy [s]", "ratio"))
    for n in (10 ** 5, 10 ** 6):
        rng = np.random.default_rng(n)
        healthy = rng.gamma(2.0, size=n)
        scores = rng.gamma(2.0, size=n) * 1.1
        reps = 3 if n < 10 ** 6 else 2
        rows = []

        ours = ours_min(lambda: O.VanillaAnomalyScore2Prob().fit(healthy).transform(scores), reps)
        ref, ex = share(lambda part: R.vanilla_transform(healthy, part), scores)
        rows.append(("(a) Vanilla fit+transform", ours, ref, ex))

        levels = np.linspace(0, 1, 121)
        ours = ours_min(lambda: O.ConformalAnomalyScore2Prob().fit(healthy).transform(scores), reps)
        fit_t = clock(lambda: R.conformal_fit(healthy, levels))
        alphas, quantiles = R.conformal_fit(healthy, levels)
        tr_t, ex = share(lambda part: R.conformal_transform(alphas, quantiles, part), scores)
        rows.append(("(b) Conformal fit+transform", ours, fit_t + tr_t, ex))

        ours = ours_min(lambda: O.get_ad_threshold(healthy), reps)
        k_levels = np.linspace(0, 1, len(np.unique(healthy)))
        fit_t, ex1 = share(lambda part: R.conformal_fit(healthy, part), k_levels, first=20)
        alphas = list(k_levels)
        ordered = np.sort(healthy)                                  # stand-in quantiles, same sizes
        quantiles = list(ordered[np.linspace(len(ordered) - 1, 0, len(k_levels)).astype(int)])
        tr_t, ex2 = share(lambda part: R.conformal_transform(alphas, quantiles, part), healthy, first=20)
        rows.append(("(c) get_ad_threshold", ours, fit_t + tr_t, ex1 or ex2))

        for name, a, b, ex in rows:
            print("%-28s %9d %11.4f %13.2f %10.1f  %s" % (name, n, a, b, b / a, "extrapolated" if ex else ""))
            sys.stdout.flush()


if __name__ == "__main__":
    warnings.simplefilter("ignore", DeprecationWarning)
    main()
