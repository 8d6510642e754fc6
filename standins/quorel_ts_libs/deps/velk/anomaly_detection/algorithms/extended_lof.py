"""Stands in for the outside modelling toolkit's extended local outlier factor:
scikit-learn's, with `fit_predict_score`."""
from sklearn.neighbors import LocalOutlierFactor


class ExtendedLocalOutlierFactor(LocalOutlierFactor):
    def fit_predict_score(self, X):
        return self.fit(X).negative_outlier_factor_
