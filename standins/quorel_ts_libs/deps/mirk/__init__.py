"""Stands in for the outside time-series library `quorel_ts_libs.deps.mirk`
(only its regression segmenter)."""
from . import functions
