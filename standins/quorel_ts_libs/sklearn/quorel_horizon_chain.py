"""Stands in for the outside package pipeline class `QuorelTSPipeline`.

A scikit-learn Pipeline subclass: indexing with -1 gives the last step's
estimator and `steps` is the list of (name, estimator) pairs.
"""
from sklearn.pipeline import Pipeline


class QuorelTSPipeline(Pipeline):
    pass
