"""Stands in for the outside feature-engineering utilities of the modelling toolkit.

Only the array check that the feature functions call is here.  It is looked up on
this module's importers at every call, so tests may replace it.
"""
import numpy as np


def check_single_dimensional_array(x):
    """Return `x` as a one-dimensional numpy array of the same points in the same order.

    Lists, tuples, pandas series and numpy arrays are accepted; a two-dimensional
    array with a single row or column is flattened.  Anything else raises ValueError.
    The dtype is kept as given.
    """
    arr = np.asarray(x)
    if arr.ndim == 2 and 1 in arr.shape:
        arr = arr.reshape(-1)
    if arr.ndim != 1:
        raise ValueError("expected a one-dimensional array, got an array of shape %s" % (arr.shape,))
    return arr
