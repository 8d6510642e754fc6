"""A regressor that records what it was given, for the ensemble tests.

`Recorder` predicts mean(y) + offset for every row (n_outputs columns when that
is more than 1, column k adding k); `seen_` lists ("fit" | "predict", X) in call
order, X as received.  fail="fit" makes fit raise RuntimeError("fit failed").
"""
import numpy as np
from sklearn.base import BaseEstimator, RegressorMixin


class Recorder(RegressorMixin, BaseEstimator):
    def __init__(self, offset=0.0, n_outputs=1, fail=None):
        self.offset = offset
        self.n_outputs = n_outputs
        self.fail = fail

    def _seen(self, what, X):
        if not hasattr(self, "seen_"):
            self.seen_ = []
        self.seen_.append((what, X))

    def fit(self, X, y):
        if self.fail == "fit":
            raise RuntimeError("fit failed")
        self._seen("fit", X)
        self.mean_ = float(np.mean(y))
        return self

    def predict(self, X):
        self._seen("predict", X)
        out = np.full(X.shape[0], self.mean_ + self.offset)
        if self.n_outputs == 1:
            return out
        return np.column_stack([out + k for k in range(self.n_outputs)])
