"""Stands in for the outside block toolkit's transformer blocks: `Flatten`, which
turns each sample (window) of a batch into one flat row."""
import numpy as np
from sklearn.base import BaseEstimator, TransformerMixin


class Flatten(TransformerMixin, BaseEstimator):
    def fit(self, X, y=None):
        return self

    def transform(self, X):
        X = np.asarray(X)
        return X.reshape(X.shape[0], -1)
