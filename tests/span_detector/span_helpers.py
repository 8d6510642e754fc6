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
