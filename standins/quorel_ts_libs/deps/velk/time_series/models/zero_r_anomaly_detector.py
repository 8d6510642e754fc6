"""Stands in for the outside modelling toolkit's zero-rule anomaly detector: it
calls every point normal."""
import numpy as np
from sklearn.base import BaseEstimator


class ZeroRAnomalyDetector(BaseEstimator):
    def fit(self, X, y=None):
        self.n_features_in_ = np.asarray(X).shape[1]
        return self

    def predict(self, X):
        return np.ones(len(X), dtype=int)

    def anomaly_score(self, X):
        return np.zeros(len(X))
