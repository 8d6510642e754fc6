"""Stands in for the outside block toolkit's anomaly-detector mixin."""


class VELKAnomalyDetectorMixin:
    def anomaly_score(self, X):
        return self.wrapped_model.anomaly_score(X)
