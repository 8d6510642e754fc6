"""Stands in for the outside modelling toolkit's X-and-y transformers.

Only the classes matter here; a forecaster drives them as follows:
- an `XYScaler` has no `fit_transform`: it is fitted with `fit(X, y)` and applied
  with `transform(X, y)`, which returns an (X, y) pair or X alone;
- a `DualTransformer` changes both X and y; `inverse_transform(y)` maps predicted
  targets back.
The bodies here do nothing to the data: subclasses bring the transformations.
"""
from sklearn.base import BaseEstimator, TransformerMixin


class XYScaler(BaseEstimator):
    """Scales X and y together; fitted and applied with both."""

    def fit(self, X, y=None):
        return self

    def transform(self, X, y=None):
        return X, y


class DualTransformer(TransformerMixin, BaseEstimator):
    """Transforms X and y; `inverse_transform` undoes its change of the targets."""

    def fit(self, X, y=None):
        return self

    def transform(self, X):
        return X

    def inverse_transform(self, y):
        return y
