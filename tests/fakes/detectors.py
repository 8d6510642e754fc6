"""Recording fake steps for the WindowAD tests.

`Windows` turns rows into one row per full window of `lookback_win` rows (the
window's values, oldest first); `SumScorer` scores a window by the sum of its
values and predicts -1 above `cut`.  Both record what they receive.
"""
import numpy as np
from sklearn.base import BaseEstimator, TransformerMixin


class Windows(TransformerMixin, BaseEstimator):
    def __init__(self, lookback_win=3):
        self.lookback_win = lookback_win

    def fit(self, X, y=None):
        self.fit_args_ = (X, y)
        return self

    def transform(self, X):
        self.seen_ = getattr(self, "seen_", []) + [np.array(X, copy=True)]
        w = self.lookback_win
        return np.array([X[i:i + w].ravel() for i in range(len(X) - w + 1)]).reshape(-1, w * X.shape[1])


class TakesLookback(Windows):
    """Its transform declares `lookback_win` only."""

    def transform(self, X, lookback_win=None):
        self.kwargs_ = {"lookback_win": lookback_win}
        return super().transform(X)


class TakesBoth(Windows):
    """Its transform declares both keywords and returns an (X, extra) pair."""

    def transform(self, X, is_lookback_appended=False, lookback_win=None):
        self.kwargs_ = {"is_lookback_appended": is_lookback_appended, "lookback_win": lookback_win}
        return super().transform(X), "extra"


class SumScorer(BaseEstimator):
    def __init__(self, cut=0.0):
        self.cut = cut

    def fit(self, *args, **kwargs):
        self.fit_args_ = (args, kwargs)
        return self

    def anomaly_score(self, X):
        return np.asarray(X, dtype=float).sum(axis=1)

    def predict(self, X):
        return np.where(self.anomaly_score(X) > self.cut, -1, 1)


class FixedScores(BaseEstimator):
    """Scores every input with the same given array, whatever its rows."""

    def __init__(self, scores=None, training_error=None):
        self.scores = scores
        self.training_error = training_error

    def fit(self, X, y=None):
        return self

    def decision_function(self, X):
        return np.array(self.scores, dtype=float)
