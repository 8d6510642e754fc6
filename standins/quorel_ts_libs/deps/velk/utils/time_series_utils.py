"""Stands in for the outside modelling toolkit's time-series utilities.

Only `get_max_lookback` is here: the number of most recent rows a forecast needs
as history, for a lookback window given as one integer or as one entry per
feature column.
"""


def get_max_lookback(lookback_win):
    """Return the row count of the longest lookback in `lookback_win` (an int or a list of ints)."""
    if isinstance(lookback_win, (list, tuple)):
        return max((int(w) for w in lookback_win), default=0)
    return int(lookback_win)
