"""Stands in for the outside modelling toolkit's target transformer (imported from
its time-series transformers module, `ts_transformer`).

`TargetTransformer` is the base of the transformers that change the target
columns; a forecaster undoes them through `inverse_transform(y)`, which returns a
numpy array holding, for each predicted row, one row per target column with one
value per predicted step.  Subclasses bring the transformations.
"""
import numpy as np
from sklearn.base import BaseEstimator, TransformerMixin


class TargetTransformer(TransformerMixin, BaseEstimator):
    """Transforms target columns; `inverse_transform` maps predictions back."""

    def fit(self, X, y=None):
        return self

    def transform(self, X):
        return X

    def inverse_transform(self, y):
        return np.asarray(y)
