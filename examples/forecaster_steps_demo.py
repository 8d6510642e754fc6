"""A Forecaster with a transformer step of your own: the step contract, short.

A Forecaster's steps before the last may change the targets as well as the
inputs, and get the forecaster's settings pushed into them:

- at `fit`, each step's `fit_transform(X, y)` returns the pair (X, y) the next
  step is fitted on (X alone leaves y as it was); here `Lags` turns the series
  into one row of lags per forecast origin and, as targets, the `pred_win`
  values that follow it;
- at `predict`, the forecaster calls `transform(X)` alone (no y) on the last
  `lookback_win` rows followed by `pred_win` rows of zeros, and the final
  estimator predicts from the one row it returns;
- the settings (`feature_columns`, `target_columns`, `lookback_win`,
  `pred_win`, `time_column`, `id_column`, `look_ahead_columns`) reach a step
  through its `set_params`, at every `fit`, for the names its `get_params()`
  lists: declare them as constructor parameters, read them in `fit` and
  `transform`, and leave them unset on the step.

The data: 120 days of a series with a weekly cycle; the forecaster learns the
next 7 days from the last 14 and forecasts the week after the data from the
history it stored, then again with a 21-day lookback set on the forecaster.

Run: PYTHONPATH=build/python /usr/bin/python3 examples/forecaster_steps_demo.py
"""
import pathlib
import sys

BUILD = pathlib.Path(__file__).resolve().parent.parent / "build" / "python"
if str(BUILD) not in sys.path:
    sys.path.append(str(BUILD))

import numpy as np  # noqa: E402
from sklearn.base import BaseEstimator, TransformerMixin  # noqa: E402
from sklearn.linear_model import Ridge  # noqa: E402

from quorel_ts_libs.deps.velk.time_series.pipeline._forecaster import Forecaster  # noqa: E402

DAYS, WEEK = 120, 7


class Lags(TransformerMixin, BaseEstimator):
    """One row per origin t: the last `lookback_win` values of the feature columns up
    to row t; `fit_transform` adds the targets, the next `pred_win` target values."""

    def __init__(self, feature_columns=None, target_columns=None, lookback_win=None, pred_win=None):
        self.feature_columns = feature_columns      # all four arrive from the forecaster
        self.target_columns = target_columns
        self.lookback_win = lookback_win
        self.pred_win = pred_win

    def _origins(self, X):
        return range(self.lookback_win - 1, len(X) - self.pred_win)

    def fit(self, X, y=None):
        return self

    def transform(self, X):
        X = np.asarray(X[:, self.feature_columns], dtype=float)
        return np.array([X[t - self.lookback_win + 1:t + 1].ravel() for t in self._origins(X)])

    def fit_transform(self, X, y=None):
        targets = np.asarray(X[:, self.target_columns], dtype=float)
        y = np.array([targets[t + 1:t + 1 + self.pred_win].ravel() for t in self._origins(X)])
        return self.transform(X), y


def main():
    rng = np.random.default_rng(0)
    days = np.arange(DAYS + WEEK)
    series = (10 + 3 * np.sin(2 * np.pi * days / WEEK) + 0.3 * rng.normal(size=days.size)).reshape(-1, 1)
    history, truth = series[:DAYS], series[DAYS:, 0]

    forecaster = Forecaster([("lags", Lags()), ("model", Ridge(alpha=1.0))], feature_columns=[0],
                            target_columns=[0], lookback_win=14, pred_win=WEEK, store_lookback_history=True)
    for lookback in (14, 21):
        forecaster.set_params(lookback_win=lookback)
        forecaster.fit(history)
        step = forecaster.steps[0][1]
        forecast = forecaster.predict()[:, 0]          # from the stored history: no X needed
        print("lookback %d: pushed into the step lookback_win=%s pred_win=%s; %d days forecast"
              % (lookback, step.lookback_win, step.pred_win, len(forecast)))
        print("  forecast %s" % " ".join("%5.2f" % v for v in forecast))
        print("  actual   %s" % " ".join("%5.2f" % v for v in truth))
        print("  mean absolute error %.3f" % np.abs(forecast - truth).mean())


if __name__ == "__main__":
    main()
