"""Stands in for the outside modelling toolkit's noise augmentor: adds Gaussian
noise of scale `noise_level`."""
import numpy as np
from sklearn.base import BaseEstimator, TransformerMixin


class Noise(TransformerMixin, BaseEstimator):
    def __init__(self, noise_level=0.1, random_state=None):
        self.noise_level = noise_level
        self.random_state = random_state

    def fit(self, X, y=None):
        return self

    def transform(self, X):
        X = np.asarray(X, dtype=float)
        return X + np.random.default_rng(self.random_state).normal(scale=self.noise_level, size=X.shape)
