"""Forecaster.predict against the same prediction written in plain Python/numpy
(tests/reference/forecaster.py) over the same fitted steps.

- "sliding" over 10^5 new rows (history of 8 rows in front), pred_win 12, two
  targets, a linear model behind a lag maker; with a target scaler in front (its
  predictions are regrouped block by block on the way back) and without one.
- "forecast" from the stored history for pred_win k = 1, 24, 240, with and without
  a look-ahead column whose future values are given: over the same realistic steps,
  and over almost free steps (a target scaler, a window that keeps the last
  history row, a persistence model), where the time is mostly the forecaster's own.

Both forms are checked to give the same array first.  Times are the minimum of
interleaved repetitions; speed-up = plain / ours (above 1: ours is faster).
"""
import numpy as np
from sklearn.base import BaseEstimator, TransformerMixin
from sklearn.linear_model import LinearRegression

import benchkit
from fakes.forecaster_steps import LagMaker, TargetScaler
from quorel_ts_libs.deps.velk.time_series.pipeline._forecaster import Forecaster
from reference import forecaster as ref


def series(n, seed=0):
    rng = np.random.default_rng(seed)
    t = np.arange(n)
    return np.column_stack([10 + np.sin(t / 50) + 0.1 * rng.normal(size=n), 5 + np.cos(t / 70),
                            rng.normal(size=n), (t % 7).astype(float)])


class LastRow(TransformerMixin, BaseEstimator):
    """One row per forecast: the targets of the last history row."""

    def __init__(self, target_columns=None, pred_win=None):
        self.target_columns = target_columns
        self.pred_win = pred_win

    def fit(self, X, y=None):
        return self

    def transform(self, X):
        return np.asarray(X[-self.pred_win - 1:-self.pred_win, self.target_columns], dtype=float)


class Persistence(BaseEstimator):
    """Repeats the last values for every step."""

    def __init__(self, pred_win=None):
        self.pred_win = pred_win

    def fit(self, X, y=None):
        return self

    def predict(self, X):
        return np.tile(X, self.pred_win)


def forecaster(scaled, lookback_win, pred_win, look_ahead, minimal=False):
    steps = [("scale", TargetScaler())] if scaled else []
    steps += [("last", LastRow()), ("model", Persistence())] if minimal else \
        [("lags", LagMaker()), ("model", LinearRegression())]
    return Forecaster(steps, feature_columns=[0, 1, 2], target_columns=[0, 1], lookback_win=lookback_win,
                      pred_win=pred_win, store_lookback_history=True, look_ahead_columns=look_ahead)


def report(table, name, f, kwargs, repeat, number=1):
    a, b = f.predict(**kwargs), ref.predict(f, **kwargs)
    assert np.array_equal(a, b), "the two forms disagree"
    best = benchkit.interleaved({"ours": benchkit.Run(lambda: f.predict(**kwargs), number=number),
                                 "plain": benchkit.Run(lambda: ref.predict(f, **kwargs), number=number)}, repeat)
    table.row(name, best["ours"] * 1e6, best["plain"] * 1e6, best["plain"] / best["ours"])


def main():
    X = series(102_000)
    table = benchkit.Table(("case", "%-50s"), ("ours", "%12.1fus"), ("plain", "%12.1fus"), ("speed-up", "%9.2f"))
    for scaled in (True, False):
        f = forecaster(scaled, 8, 12, []).fit(X[:2000])
        name = "sliding 1e5 rows, %s" % ("scaler+lags+linear" if scaled else "lags+linear")
        report(table, name, f, dict(X=X[2000:], prediction_type="sliding"), repeat=7)
    for minimal in (False, True):
        for k in (1, 24, 240):
            for look_ahead in ([], [3]):
                f = forecaster(True, 24, k, look_ahead, minimal).fit(X[:3000])
                kwargs = {"supporting_features": (np.arange(k) % 7).astype(float)} if look_ahead else {}
                name = "forecast k=%d, %s, %s" % (k, "look-ahead" if look_ahead else "no look-ahead",
                                                  "free steps" if minimal else "scaler+lags+linear")
                report(table, name, f, kwargs, repeat=15, number=50)


if __name__ == "__main__":
    main()
