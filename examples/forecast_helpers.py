"""Steps for the forecasting example (and the benchmark): plain scikit-learn
estimators that follow the conventions of a TSPipeline's steps.

- `fill_gaps`: for a FunctionTransformer step; carries the last value forward over
  missing ones and keeps None (prediction from the fitted state) as None.
- `LagForecaster`: a direct multi-step forecaster.  The first `n_targets` columns
  of its input are the targets, any further ones exogenous.  It learns, with a
  scikit-learn regressor, the next `horizon` rows of the targets from the last
  `n_lags` rows of the targets and the exogenous values of those `horizon` rows.
  `predict(X=None, supporting_features=None)` returns `horizon` rows: from the end
  of the training data when X is None, else from the training data followed by X
  (the rows observed or predicted since), with `supporting_features` holding the
  exogenous values of the rows to predict.
"""
import numpy as np
import pandas as pd
from sklearn.base import BaseEstimator, RegressorMixin, clone
from sklearn.linear_model import Ridge


def fill_gaps(X):
    if X is None:
        return None
    return pd.DataFrame(X).ffill().bfill().to_numpy()


class LagForecaster(RegressorMixin, BaseEstimator):
    def __init__(self, regressor=None, n_lags=12, horizon=1, n_targets=1):
        self.regressor = regressor
        self.n_lags = n_lags
        self.horizon = horizon
        self.n_targets = n_targets

    def _features(self, history, exog):
        return np.concatenate([history.ravel(), exog.ravel()])

    def fit(self, X, y=None):
        X = np.asarray(X, dtype=float)
        targets, exog = X[:, :self.n_targets], X[:, self.n_targets:]
        starts = range(self.n_lags, X.shape[0] - self.horizon + 1)
        if len(starts) < 2:
            raise ValueError("LagForecaster needs at least n_lags + horizon + 1 rows, got %d" % X.shape[0])
        F = np.array([self._features(targets[t - self.n_lags:t], exog[t:t + self.horizon]) for t in starts])
        Y = np.array([targets[t:t + self.horizon].ravel() for t in starts])
        self.regressor_ = clone(self.regressor if self.regressor is not None else Ridge()).fit(F, Y)
        self.history_ = targets[-self.n_lags:].copy()
        self.n_exogenous_ = exog.shape[1]
        self.target_columns = list(range(self.n_targets))
        return self

    def predict(self, X=None, supporting_features=None):
        history = self.history_
        if X is not None:
            history = np.vstack((history, np.asarray(X, dtype=float)[:, :self.n_targets]))[-self.n_lags:]
        if self.n_exogenous_:
            if supporting_features is None:
                raise ValueError("exogenous values of the %d rows to predict are needed" % self.horizon)
            exog = np.asarray(supporting_features, dtype=float)[:self.horizon]
        else:
            exog = np.empty((0,))
        f = self._features(history, exog)[None, :]
        return self.regressor_.predict(f).reshape(self.horizon, self.n_targets)
