"""Stands in for the outside modelling toolkit's Gaussian graphical anomaly model:
scores each row by its squared Mahalanobis distance from the training data."""
import numpy as np
from sklearn.base import BaseEstimator


class GaussianGraphicalModel(BaseEstimator):
    def fit(self, X, y=None):
        X = np.asarray(X, dtype=float)
        self.location_ = X.mean(axis=0)
        self.precision_ = np.linalg.pinv(np.atleast_2d(np.cov(X, rowvar=False)))
        return self

    def anomaly_score(self, X):
        d = np.asarray(X, dtype=float) - self.location_
        return np.einsum("ij,jk,ik->i", d, self.precision_, d)
