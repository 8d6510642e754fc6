"""Recording fake steps for TSPipeline tests.

`StepForecaster` predicts `horizon` rows of `n_targets` columns; each value is
100 * call number + row + 0.1 * column, so the rows fed back can be told apart.
Fitting records the input and sets `target_columns` to the first `n_targets`
positions.  Every predict call is recorded (a copy of X and of supporting_features).
"""
import numpy as np
from sklearn.base import BaseEstimator, TransformerMixin


class StepForecaster(BaseEstimator):
    def __init__(self, horizon=1, n_targets=1):
        self.horizon = horizon
        self.n_targets = n_targets

    def fit(self, X, y=None):
        self.fit_X_ = np.array(X, copy=True)
        self.target_columns = list(range(self.n_targets))  # what Score.get_target_columns reads
        self.calls_ = []
        return self

    def predict(self, X, supporting_features=None):
        self.calls_.append((None if X is None else np.array(X, copy=True),
                            None if supporting_features is None else np.array(supporting_features, copy=True)))
        c = len(self.calls_)
        rows = np.arange(self.horizon, dtype=float)[:, None]
        cols = 0.1 * np.arange(self.n_targets, dtype=float)[None, :]
        return 100.0 * c + rows + cols


class Passthrough(TransformerMixin, BaseEstimator):
    """A transformer that keeps None (prediction from the fitted state) as None."""

    def fit(self, X, y=None):
        return self

    def transform(self, X):
        return X


class IndexRecorder(Passthrough):
    """Records the column lists a pipeline pushes into its steps."""

    def _adjust_indices(self, target_columns=None, feature_columns=None):
        self.adjusted_ = (target_columns, feature_columns)
        return "ignored"


class Ensembler(StepForecaster):
    """A final estimator whose type name holds "Ensembler"."""

    def __init__(self, horizon=1, n_targets=1, is_future_exogenous_pipeline_=False):
        super().__init__(horizon, n_targets)
        self.is_future_exogenous_pipeline_ = is_future_exogenous_pipeline_


class LagMeanForecaster(BaseEstimator):
    """A forecaster whose every value depends on what it is fed: row h of a
    prediction is 0.9 * the mean of the last `n_lags` target rows seen (the end of
    the training data, then X) + 0.1 * (h + 1), plus a seventh of the sum of row
    h's exogenous values (`supporting_features`) when it was fitted with
    exogenous columns.  The first `n_targets` input columns are the targets."""

    def __init__(self, n_lags=8, horizon=1, n_targets=1):
        self.n_lags = n_lags
        self.horizon = horizon
        self.n_targets = n_targets

    def fit(self, X, y=None):
        X = np.asarray(X, dtype=float)
        self.tail_ = X[-self.n_lags:, :self.n_targets].copy()
        self.exogenous_ = X.shape[1] > self.n_targets
        self.target_columns = list(range(self.n_targets))
        return self

    def predict(self, X=None, supporting_features=None):
        seen = self.tail_ if X is None else np.concatenate([self.tail_, np.asarray(X, dtype=float)[:, :self.n_targets]])
        out = 0.9 * seen[-self.n_lags:].mean(axis=0) + 0.1 * np.arange(1.0, self.horizon + 1)[:, None]
        if self.exogenous_:
            out = out + np.asarray(supporting_features, dtype=float)[:self.horizon].sum(axis=1, keepdims=True) / 7
        return out
