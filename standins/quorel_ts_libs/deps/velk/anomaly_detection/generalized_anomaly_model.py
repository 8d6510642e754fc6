"""Stands in for the outside modelling toolkit's generalized anomaly model: fits a
base learner by the method named `fit_function` and scores with the method named
`predict_function`, times `score_sign`."""
import numpy as np
from sklearn.base import BaseEstimator


class GeneralizedAnomalyModel(BaseEstimator):
    def __init__(self, base_learner, fit_function="fit", predict_function="predict", score_sign=1):
        self.base_learner = base_learner
        self.fit_function = fit_function
        self.predict_function = predict_function
        self.score_sign = score_sign

    def fit(self, X, y=None):
        getattr(self.base_learner, self.fit_function)(X)
        return self

    def anomaly_score(self, X):
        return self.score_sign * np.asarray(getattr(self.base_learner, self.predict_function)(X))
