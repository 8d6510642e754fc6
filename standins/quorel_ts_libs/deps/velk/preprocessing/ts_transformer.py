"""Stands in for the modelling toolkit's time-series transformers module."""
from ._target_transformer import TargetTransformer  # noqa: F401
from ._time_tensor import TimeTensorTransformer  # noqa: F401
