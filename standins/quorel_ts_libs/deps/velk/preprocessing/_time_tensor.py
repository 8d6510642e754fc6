"""Stands in for the modelling toolkit's windowing transformer `TimeTensorTransformer`.

It turns consecutive rows into windows: row k of the output is the `lookback_win`
rows of X that end at row k + lookback_win - 1, flattened (oldest row first), for
every window that is followed by `pred_win` further rows.  X of n rows therefore
gives n - lookback_win - pred_win + 1 windows (none when there are fewer rows).
`feature_columns` (None: every column) picks the columns that go into the windows.
With one column the windows are a read-only view of the input, not a copy.
"""
import numpy as np
from numpy.lib.stride_tricks import sliding_window_view
from sklearn.base import BaseEstimator, TransformerMixin


class TimeTensorTransformer(TransformerMixin, BaseEstimator):
    def __init__(self, feature_columns=None, lookback_win=1, pred_win=0):
        self.feature_columns = feature_columns
        self.lookback_win = lookback_win
        self.pred_win = pred_win

    def fit(self, X, y=None):
        return self

    def transform(self, X):
        X = np.asarray(X)
        if X.ndim == 1:
            X = X.reshape(-1, 1)
        if self.feature_columns is not None:
            X = X[:, self.feature_columns]
        w = int(self.lookback_win)
        count = X.shape[0] - w - int(self.pred_win) + 1
        if count <= 0:
            return np.empty((0, w * X.shape[1]))
        windows = sliding_window_view(X, w, axis=0)[:count]      # (count, columns, w)
        return windows.transpose(0, 2, 1).reshape(count, -1)
