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
import warnings

import numpy as np

import benchkit
from benchkit import clock
from reference import outlier_probability as R
from quorel_ts_libs.deps.velk.anomaly_detection import outlier_probability as O

BUDGET = 5.0   # seconds a numpy-form loop may run before it is extrapolated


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
    return benchkit.interleaved({"ours": fn}, reps)["ours"]


def main():
    print(__doc__.split("\n\n")[0])
    table = benchkit.Table(("", "%-28s"), ("n", "%9d"), ("ours [s]", "%11.4f"), ("numpy [s]", "%13.2f"),
                           ("ratio", "%10.1f"), ("", " %s"))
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
            table.row(name, n, a, b, b / a, "extrapolated" if ex else "")


if __name__ == "__main__":
    warnings.simplefilter("ignore", DeprecationWarning)
    main()
