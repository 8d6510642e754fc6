"""Stands in for the outside modelling toolkit's base of state-space models.

Only the class matters here: a forecaster tests whether its final estimator is a
`StateSpaceEstimator`, which keeps its own state, needs no lookback window and is
asked for predictions as `predict(X, prediction_type=...)`.
"""
from sklearn.base import BaseEstimator


class StateSpaceEstimator(BaseEstimator):
    """Base of the toolkit's state-space forecasting models."""
