"""Shared helpers of the WindowAD tests."""
import numpy as np

from fakes.detectors import SumScorer, Windows
from quorel_ts_libs.deps.velk.time_series.pipeline._span_detector import WindowAD


class NumpyProxy:
    """numpy behind another object: the pipeline then takes its interpreter-level
    forms instead of the native loops, which must give the same results."""

    def __getattr__(self, name):
        return getattr(np, name)


def make(lookback_win=3, **settings):
    """A pipeline of a 3-row windowing step and a scorer summing each window."""
    return WindowAD([("windows", Windows()), ("scorer", SumScorer())], lookback_win=lookback_win, **settings)


def series(n=60, spike_at=40):
    """A smooth signal with one spike."""
    X = np.sin(np.arange(n, dtype=float) / 5.0).reshape(-1, 1)
    X[spike_at] += 4.0
    return X


def labeller(training, test, lookback_win=3, scoring_method="any_label", **settings):
    """A pipeline whose training scores are `training` and whose anomaly_score
    returns `test` (one score per row of the X it labels)."""
    p = WindowAD([("scorer", SumScorer())], lookback_win=lookback_win, scoring_method=scoring_method, **settings)
    p.training_error_ = np.asarray(training, dtype=float).reshape(-1, 1)
    p.anomaly_score = lambda X, prediction_type="recent", return_threshold=False: np.array(test, dtype=float)
    return p


def labels_of(p, n):
    return p._predict_anomaly_label(np.zeros((n, 1)), prediction_type="batch").ravel().tolist()


def method_of(lookback_win):
    """An unfitted pipeline, for the methods that need only `lookback_win`."""
    return WindowAD([("scorer", SumScorer())], lookback_win=lookback_win)
