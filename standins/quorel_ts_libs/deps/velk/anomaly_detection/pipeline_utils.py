"""Stands in for the outside modelling toolkit's extreme-outlier cross validator:
over `n_splits` folds, the mean of each fold's `quantile` of the row norms."""
import numpy as np
from sklearn.base import BaseEstimator


class ExtremeOutlier(BaseEstimator):
    def __init__(self, n_splits=3, quantile=0.99):
        self.n_splits = n_splits
        self.quantile = quantile

    def fit(self, X, y=None):
        norms = np.linalg.norm(np.asarray(X, dtype=float), axis=1)
        self.threshold_ = float(np.mean([np.quantile(f, self.quantile)
                                         for f in np.array_split(norms, self.n_splits)]))
        return self
