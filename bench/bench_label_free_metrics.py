"""Benchmark of label_free_metrics against the plain numpy form of the same
scores (tests/reference/label_free_metrics.py).  One run; prints, per curve,
number of data scores and uniform sample size, both times and their ratio
(numpy form time / ours: above 1 means we are faster).

The detector returns its single input column as the score, so the times are the
scorers' own: box volume, grid, uniform draws (the same in both forms) and the
curve.  Each figure is the minimum of interleaved repetitions, both forms drawing
from numpy's global generator seeded alike.  Where the numpy form's loop would run
for minutes, its loop is timed over a leading share of its iterations (every
iteration costs the same: whole-array passes of fixed length) and scaled to the
full count; those rows are marked "extrapolated".
"""
import time

import numpy as np

import benchkit
from reference import label_free_metrics as R
from quorel_ts_libs.deps.velk.anomaly_detection import label_free_metrics as L

BUDGET = 20.0   # seconds one numpy-form call may take before it is extrapolated


class Column:
    def fit(self, X):
        return self

    def predict(self, X):
        return X[:, 0]


def seeded(fn):
    """fn as a run whose every repetition draws from numpy's global generator seeded by its index."""
    return benchkit.Run(fn, setup=np.random.seed)


def em_numpy_estimate(clf, X, ng):
    """The numpy EM form timed over its first iterations, scaled to all distinct scores."""
    lim_inf, lim_sup = X.min(0), X.max(0)
    vs = (lim_sup - lim_inf).prod()
    t0 = time.perf_counter()
    t = R.em_grid(vs)
    unif = np.random.uniform(lim_inf, lim_sup, size=(ng, 1))
    s_X, s_unif = clf.predict(X), clf.predict(unif)
    unique = np.unique(s_X)
    fixed = time.perf_counter() - t0
    k = 200
    # k iterations, over arrays of the real sizes below
    per_iter_small = benchkit.clock(R.em_curve, unique[:k], s_unif, t, ng, vs) / k
    # an iteration also compares all n data scores: time that share separately
    u = unique[len(unique) // 2]
    per_iter = per_iter_small + benchkit.clock(lambda: [(s_X > u).sum() for _ in range(20)]) / 20
    return fixed + per_iter * len(unique)


def run_case(name, n, ng, reps):
    X = np.random.default_rng(n).normal(size=(n, 1))
    clf = Column()
    lo, hi = X.min(0), X.max(0)
    if name == "EM":
        ours = lambda: L.EM_score_parameter(lo, hi, 1, ng, 0.9)(clf, X)          # noqa: E731
        ref = lambda: R.em(clf, X, lo, hi, 1, ng, 0.9)                            # noqa: E731
    elif name == "MV":
        ours = lambda: L.MV_score_parameter(lo, hi, 1, ng, 0.9, 0.999)(clf, X)   # noqa: E731
        ref = lambda: R.mv(clf, X, lo, hi, 1, ng, 0.9, 0.999)                     # noqa: E731
    else:
        box = np.array([lo, hi])
        ours = lambda: L.AL_score_parameter(box, 1, ng, 0.9, 0.999)(clf, X)      # noqa: E731
        ref = lambda: R.al(clf, X, box, 1, ng, 0.9, 0.999)                        # noqa: E731
    estimate = em_numpy_estimate(clf, X, ng) if name == "EM" and n > 10 ** 4 else 0.0
    if estimate > BUDGET:
        return benchkit.interleaved({"ours": seeded(ours)}, reps)["ours"], estimate, "extrapolated"
    best = benchkit.interleaved({"ours": seeded(ours), "ref": seeded(ref)}, reps)
    return best["ours"], best["ref"], ""


def main():
    print(__doc__.split("\n\n")[0])
    table = benchkit.Table(("", "%-3s"), ("scores", "%9d"), ("n_gen", "%8d"), ("ours [s]", "%12.5f"),
                           ("numpy [s]", "%12.4f"), ("ratio", "%10.1f"), ("", " %s"))
    for name in ("EM", "MV", "AL"):
        for n in (10 ** 4, 10 ** 5, 10 ** 6):
            for ng in (10 ** 4, 10 ** 5):
                reps = 5 if n <= 10 ** 5 and name != "EM" else (3 if name != "EM" else 1)
                ours_t, ref_t, note = run_case(name, n, ng, reps)
                table.row(name, n, ng, ours_t, ref_t, ref_t / ours_t, note)


if __name__ == "__main__":
    main()
