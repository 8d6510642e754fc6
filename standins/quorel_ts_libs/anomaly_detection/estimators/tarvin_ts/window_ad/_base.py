"""Stands in for the outside bases of the package's windowed anomaly pipelines.
`ExtendedBase` keeps its steps and every setting it is given, under their names."""
from sklearn.base import BaseEstimator


class Base(BaseEstimator):
    def get_pipeline_name(self):
        raise NotImplementedError("a windowed pipeline names itself")


class ExtendedBase(Base):
    def __init__(self, steps, **settings):
        self.steps = steps
        for name, value in settings.items():
            setattr(self, name, value)
