"""Stands in for the outside time-series imputer `TSImputer`.

Only what the package's native modules rely on:
- `fit_transform(X)` fills the gaps (NaN cells) of a table: forward fill down
  each column, then backward fill for the gaps before a column's first value;
- `get_X(X, order=k)` builds the lagged view of a table: for t = k-1, ..., n-1,
  row t - k + 1 of the view holds the rows t, t-1, ..., t-k+1 side by side, so
  the view has n - k + 1 rows and k times the columns;
- `get_TS(Z, order=k)` folds such a view back into the table of n rows (the
  newest row of each view row, and the oldest view row's lags for the first k-1).
An order below 1 is taken as 1: the view is a copy of the table itself.
"""
import numpy as np
import pandas as pd
from sklearn.base import BaseEstimator, TransformerMixin


def _lags(order):
    return max(int(order), 1)


class TSImputer(TransformerMixin, BaseEstimator):
    def fit(self, X, y=None):
        return self

    def transform(self, X):
        return pd.DataFrame(np.asarray(X, dtype=float)).ffill().bfill().to_numpy()

    def get_X(self, X, order=-1):
        X = np.asarray(X, dtype=float)
        k, n = _lags(order), len(X)
        return np.hstack([X[k - 1 - j:n - j] for j in range(k)])

    def get_TS(self, X, order=-1):
        Z = np.asarray(X, dtype=float)
        k = _lags(order)
        c = Z.shape[1] // k
        first = [Z[:1, (k - 1 - j) * c:(k - j) * c] for j in range(k - 1)]
        return np.vstack(first + [Z[:, :c]])
