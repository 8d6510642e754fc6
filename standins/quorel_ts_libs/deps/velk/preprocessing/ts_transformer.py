"""Stands in for the modelling toolkit's time-series transformers module."""
from ._time_tensor import TimeTensorTransformer  # noqa: F401
