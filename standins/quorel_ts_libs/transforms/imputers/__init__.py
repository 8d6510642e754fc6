"""Stands in for the outside imputer factories of the package's transforms.

`previous(default_value=...)` makes an imputer whose `transform` fills each
missing value (NaN) of a 2-D numeric array with the last valid value above it in
the same column, and with `default_value` where a column has no earlier value.
The imputer pickles with whatever holds it.
"""
import numpy as np


class PreviousImputer:
    def __init__(self, default_value=None):
        self.default_value = default_value

    def fit(self, X, y=None):
        return self

    def transform(self, X):
        X = np.array(X, dtype=float, copy=True)
        if X.ndim != 2:
            raise ValueError("expected a 2-D array, got %d dimension(s)" % X.ndim)
        fill = np.nan if self.default_value is None else float(self.default_value)
        for j in range(X.shape[1]):
            last = fill
            col = X[:, j]
            for i in range(col.shape[0]):
                if np.isnan(col[i]):
                    col[i] = last
                else:
                    last = col[i]
        return X

    def fit_transform(self, X, y=None):
        return self.fit(X).transform(X)


def previous(default_value=None):
    return PreviousImputer(default_value=default_value)
