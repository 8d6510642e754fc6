"""Steps for the Forecaster tests and benchmark.

Toolkit-style steps that take the forecaster's settings through `set_params` and
change X and y, so the forward and inverse passes do real work:

- `TargetScaler` (a TargetTransformer): standardises the target columns of X;
  its `inverse_transform` takes predictions laid out step after step (P groups of
  T target values per row) and returns one row per (prediction row, target) with
  the P steps of that target, the layout the forecaster regroups.
- `Differencer` (a DualTransformer): replaces the target columns by their first
  differences and keeps the level at every forecast origin of its last
  transform; `inverse_transform` adds the cumulated steps back to those levels.
- `LagMaker`: one row per forecast origin t (t = L - 1 .. n - P - 1 for the
  maximum lookback L and P = pred_win): the last lookback values of each feature
  column and the next P values of each look-ahead column; `fit_transform` also
  builds the targets (the target columns of rows t + 1 .. t + P, step by step).
- `Widen` (a TSColumnTransformer): X with its columns cut or extended to `width`.
- `IntervalRegressor`, `LevelModel` (a StateSpaceEstimator), `Settings` (records
  what the forecaster pushes), `RecordingModel` (records what it is given) and
  `FlatModel` (one with an `output_type`).
"""
import numpy as np
from sklearn.base import BaseEstimator, RegressorMixin, TransformerMixin

from quorel_ts_libs.deps.velk.preprocessing.transformer import DualTransformer, XYScaler
from quorel_ts_libs.deps.velk.preprocessing.ts_column_transformer import TSColumnTransformer
from quorel_ts_libs.deps.velk.preprocessing.ts_transformer import TargetTransformer
from quorel_ts_libs.deps.velk.time_series.models.base import StateSpaceEstimator
from quorel_ts_libs.deps.velk.utils.time_series_utils import get_max_lookback


def floats(X, cols):
    return np.asarray(np.asarray(X)[:, list(cols)], dtype=float)


def origins(n, lookback_win, pred_win):
    return np.arange(get_max_lookback(lookback_win) - 1, n - pred_win)


class TargetScaler(TargetTransformer):
    def __init__(self, target_columns=None):
        self.target_columns = target_columns

    def fit(self, X, y=None):
        values = floats(X, self.target_columns)
        self.mean_, self.scale_ = values.mean(axis=0), values.std(axis=0)
        self.scale_[self.scale_ == 0] = 1.0
        return self

    def transform(self, X):
        X = np.array(X, copy=True)
        X[:, self.target_columns] = (floats(X, self.target_columns) - self.mean_) / self.scale_
        return X

    def inverse_transform(self, y):
        y = np.asarray(y, dtype=float)
        rows, targets = len(y), len(self.target_columns)
        steps = y.reshape(rows, -1, targets) * self.scale_ + self.mean_
        return steps.transpose(0, 2, 1).reshape(rows * targets, -1)


class Differencer(DualTransformer):
    def __init__(self, target_columns=None, lookback_win=None, pred_win=None):
        self.target_columns = target_columns
        self.lookback_win = lookback_win
        self.pred_win = pred_win

    def transform(self, X):
        X = np.array(X, copy=True)
        values = floats(X, self.target_columns)
        X[:, self.target_columns] = np.diff(values, axis=0, prepend=values[:1])
        self.levels_ = values[origins(len(X), self.lookback_win, self.pred_win)]
        return X

    def fit_transform(self, X, y=None):
        return self.fit(X).transform(X), y

    def inverse_transform(self, y):
        y = np.asarray(y, dtype=float)
        rows, targets = len(y), len(self.target_columns)
        steps = y.reshape(rows, -1, targets).cumsum(axis=1) + self.levels_[:rows, None, :]
        return steps.reshape(rows, -1)


class LagMaker(TransformerMixin, BaseEstimator):
    def __init__(self, feature_columns=None, target_columns=None, lookback_win=None, pred_win=None,
                 look_ahead_columns=None):
        self.feature_columns = feature_columns
        self.target_columns = target_columns
        self.lookback_win = lookback_win
        self.pred_win = pred_win
        self.look_ahead_columns = look_ahead_columns

    def fit(self, X, y=None):
        return self

    def transform(self, X):
        X = np.asarray(X)
        at = origins(len(X), self.lookback_win, self.pred_win)
        wins = self.lookback_win if isinstance(self.lookback_win, list) else [self.lookback_win] * len(self.feature_columns)
        parts = []
        for c, w in zip(self.feature_columns, wins):
            col = floats(X, [c])[:, 0]
            parts += [col[at - k] for k in range(w - 1, -1, -1)]
        for c in self.look_ahead_columns or []:
            col = floats(X, [c])[:, 0]
            parts += [col[at + 1 + p] for p in range(self.pred_win)]
        return np.column_stack(parts) if parts else np.empty((len(at), 0))

    def fit_transform(self, X, y=None):
        Xt = self.transform(X)
        at = origins(len(X), self.lookback_win, self.pred_win)
        targets = floats(X, self.target_columns)
        y = np.concatenate([targets[at + 1 + p] for p in range(self.pred_win)], axis=1)
        return Xt, y


class Widen(TSColumnTransformer):
    def __init__(self, width=None):
        self.width = width

    def transform(self, X):
        X = np.asarray(X)
        if self.width <= X.shape[1]:
            return X[:, :self.width]
        extra = [floats(X, [0])[:, 0] * (k + 2) for k in range(self.width - X.shape[1])]
        return np.column_stack([X] + extra)


class Scale(XYScaler):
    """Multiplies X and y by `factor`; fitted and applied with both."""

    def __init__(self, factor=2.0):
        self.factor = factor

    def fit(self, X, y=None):
        self.fitted_with_ = (X, y)
        return self

    def transform(self, X, y=None):
        return np.asarray(X, dtype=float) * self.factor, None if y is None else np.asarray(y) * self.factor


class IntervalRegressor:
    """Fits the estimator the forecaster gives it; bounds are the points -/+ `half_width`."""

    def __init__(self, half_width=1.0):
        self.half_width = half_width
        self.estimator = None
        self.alphas = []

    def fit(self, X, y):
        self.fit_args_ = (X, y)
        self.estimator.fit(X, y)
        return self

    def predict(self, X, alpha):
        self.alphas.append(alpha)
        points = np.asarray(self.estimator.predict(X))
        flat = points.reshape(len(points), -1)
        return points, np.stack([flat - self.half_width, flat + self.half_width], axis=1)


class LevelModel(StateSpaceEstimator):
    """Forecasts the last training level of the target columns for pred_win steps."""

    def __init__(self, target_columns=None, pred_win=None):
        self.target_columns = target_columns
        self.pred_win = pred_win

    def fit(self, X, y=None):
        self.level_ = floats(X, self.target_columns)[-1]
        return self

    def predict(self, X, prediction_type="forecast"):
        self.seen_ = (X, prediction_type)
        return np.tile(self.level_, self.pred_win)[None, :]


class Settings(BaseEstimator):
    """A step with the parameters it is built with, recording every set_params call."""

    def __init__(self, names=(), **params):
        self.names = names
        for k, v in params.items():
            setattr(self, k, v)
        self.pushed = []

    def get_params(self, deep=True):
        return {k: getattr(self, k, None) for k in self.names}

    def set_params(self, **params):
        self.pushed.append(params)
        for k, v in params.items():
            setattr(self, k, v)
        return self

    def fit(self, X, y=None):
        return self

    def transform(self, X):
        return X


class RecordingModel(RegressorMixin, BaseEstimator):
    """A ridge model that records what it is fitted with and asked to predict."""

    def __init__(self, alpha=1.0):
        self.alpha = alpha

    def fit(self, X, y):
        self.fit_args_ = (X, y)
        X = np.column_stack([np.asarray(X, dtype=float), np.ones(len(X))])
        self.coef_ = np.linalg.lstsq(X.T @ X + self.alpha * np.eye(X.shape[1]), X.T @ np.asarray(y), rcond=None)[0]
        return self

    def predict(self, X):
        self.predict_args_ = X
        X = np.column_stack([np.asarray(X, dtype=float), np.ones(len(X))])
        return X @ self.coef_


class FlatModel(RecordingModel):
    """A RecordingModel that declares an `output_type`: its predictions are final."""

    def __init__(self, alpha=1.0, output_type="flatten"):
        super().__init__(alpha)
        self.output_type = output_type
