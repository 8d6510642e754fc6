"""Stands in for the outside modelling toolkit's time-series column transformer.

Only the class matters here: after a forecaster has fitted a `TSColumnTransformer`,
it tells the later steps about the columns it added.  Subclasses bring the columns.
"""
from sklearn.base import BaseEstimator, TransformerMixin


class TSColumnTransformer(TransformerMixin, BaseEstimator):
    """Applies transformations to columns of a time series, appending their results."""

    def fit(self, X, y=None):
        return self

    def transform(self, X):
        return X
