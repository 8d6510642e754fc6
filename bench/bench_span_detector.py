"""WindowAD against the literal numpy/pandas form of its scoring and labelling
(tests/reference/span_detector.py), in one process, window of 50 rows.

1. The per-point loops at 10^5 points: score smoothing and reverse windowing
   (numpy's nanmean to the last bit, checked on every run), label
   smoothing, the spreading of contextual intervals, and the incremental
   thresholds by the largest score (with removal of past anomalies; the literal
   loop costs one pass over the reference per test point, so it labels the last
   1 000 points of a 10^5-point reference).
2. Whole calls at 10^5 and 10^6 points: anomaly_score with "Contextual-Anomaly"
   (batch), and predict with a global label method that smooths scores and
   labels (batch).  The final estimator is a cheap window scorer, so the time is
   the pipeline's own.

Each line prints the best of interleaved repetitions of both forms and the ratio
literal / ours (how many times faster ours is).
"""
import warnings

import numpy as np

import benchkit
import tests.reference.span_detector as ref
from quorel_ts_libs.deps.velk.preprocessing.ts_transformer import TimeTensorTransformer
from quorel_ts_libs.deps.velk.time_series.pipeline import _span_detector as mod
from quorel_ts_libs.deps.velk.time_series.pipeline._span_detector import WindowAD

W = 50
TABLE = benchkit.Table(("computation (window 50)", "%-44s"), ("points", "%9d"), ("ours s", "%11.5f"),
                       ("literal s", "%11.5f"), ("ratio", "%9.1f"), header=False)


class LastVsMean:
    """Scores a window by how far its last value is from the window's mean."""

    def fit(self, X, y=None):
        return self

    def anomaly_score(self, X):
        return np.abs(X[:, -1] - X.mean(axis=1))

    def get_params(self, deep=True):
        return {}


def data(n, seed=0):
    rng = np.random.default_rng(seed)
    X = np.cumsum(rng.normal(size=n)) * 0.1 + np.sin(np.arange(n) / 40.0)
    X[rng.integers(0, n, size=max(1, n // 2000))] += 6.0
    return X.reshape(-1, 1)


def pipeline(method, **settings):
    p = WindowAD([("windows", TimeTensorTransformer()), ("score", LastVsMean())], lookback_win=W,
                 scoring_method=method, scoring_threshold=2, **settings)
    return p.fit(data(20000, seed=1))


def agree(exact):
    """A check that the two results agree (to the last bit when exact)."""
    def check(results):
        a, b = np.asarray(results["ours"], float), np.asarray(results["literal"], float)
        if exact:
            np.testing.assert_array_equal(a.view(np.uint64), b.view(np.uint64))
        else:
            np.testing.assert_allclose(a, b, rtol=1e-12, atol=0)
    return check


def line(name, n, ours, literal, repeat, exact=False):
    """Best times of interleaved runs, the two results checked in every repetition."""
    best = benchkit.interleaved({"ours": ours, "literal": literal}, repeat, check=agree(exact))
    TABLE.row(name, n, best["ours"], best["literal"], best["literal"] / best["ours"])


def kernels(n=100_000):
    rng = np.random.default_rng(2)
    scores = rng.gamma(2.0, 1.0, size=(n, 1))
    scores[: W - 1] = np.nan
    labels = np.where(rng.random((n, 1)) < 0.02, -1, 1)
    p = WindowAD([("score", LastVsMean())], lookback_win=W)
    line("_aggregate_ad_score", n, lambda: p._aggregate_ad_score(scores),
         lambda: ref.aggregate_ad_score(scores, W), 3, exact=True)
    line("_adjust_anomaly_score (reverse windowing)", n, lambda: p._adjust_anomaly_score(scores),
         lambda: ref.adjust_anomaly_score(scores, W), 5, exact=True)
    line("_aggregate_ad_labels", n, lambda: p._aggregate_ad_labels(labels),
         lambda: ref.aggregate_ad_labels(labels, W), 3)

    table = [(int(a), int(a) + int(k), float(v)) for a, k, v in
             zip(rng.integers(0, n, n // 20), rng.integers(0, 3 * W, n // 20), rng.random(n // 20))]
    c = WindowAD([("score", LastVsMean())], lookback_win=W, scoring_method="Contextual-Anomaly")
    c.training_error_ = scores
    real = mod.contextual_score
    mod.contextual_score = lambda s, **kw: table
    try:
        line("contextual spreading (%d intervals)" % len(table), n,
             lambda: c.anomaly_score(None, prediction_type="batch")[:, 0], lambda: ref.spread_intervals(table, n), 3)
    finally:
        mod.contextual_score = real

    test_len = 1000
    inc = WindowAD([("score", LastVsMean())], lookback_win=W, scoring_method="any_label")
    inc.training_error_ = scores[:-test_len]
    test = scores[-test_len:]
    inc.anomaly_score = lambda X, prediction_type="recent": test
    X = np.zeros((test_len, 1))
    reference = np.concatenate((inc.training_error_, test))

    def literal():
        return ref.incremental_labels(reference, test, test_len, lambda part: ref.get_threshold(part, "any_label", 2),
                                      True).reshape(-1, 1)
    line("incremental thresholds (last %d points)" % test_len, n,
         lambda: inc._predict_anomaly_label(X, prediction_type="batch"), literal, 2)


def whole_calls():
    context = pipeline("Contextual-Anomaly")
    labels = pipeline("max_global_label", aggregate_ad_score=True, aggregate_ad_labels=True)
    for n, repeat in ((100_000, 3), (1_000_000, 2)):
        X = data(n)
        line("anomaly_score, Contextual-Anomaly, batch", n,
             lambda: context.anomaly_score(X, prediction_type="batch"),
             lambda: ref.anomaly_score(context, X, False, "batch"), repeat)
        line("predict, max_global_label + smoothing, batch", n,
             lambda: labels.predict(X, prediction_type="batch"), lambda: ref.predict(labels, X, "batch"), repeat)


def main():
    warnings.simplefilter("ignore", RuntimeWarning)
    TABLE.header()
    kernels()
    whole_calls()


if __name__ == "__main__":
    main()
