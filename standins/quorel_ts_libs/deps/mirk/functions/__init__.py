"""Stands in for the outside time-series library's functions."""
from . import segmenters
