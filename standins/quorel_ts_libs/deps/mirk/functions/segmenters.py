"""Stands in for the outside time-series library's segmenters."""
import numpy as np


def regression(series, max_error, skip, use_relative=False):
    """Cut `series` into pieces that one straight line each fits within `max_error`
    (a fraction of the piece's value range when `use_relative`), growing each
    piece `skip` points at a time.  Returns the (start, stop) index pairs."""
    y = np.asarray(series, dtype=float).ravel()
    step = max(int(skip), 1)
    pieces, start = [], 0
    while start < len(y):
        stop = min(start + step, len(y))
        while stop < len(y) and _fits(y[start:min(stop + step, len(y))], max_error, use_relative):
            stop = min(stop + step, len(y))
        pieces.append((start, stop))
        start = stop
    return pieces


def _fits(piece, max_error, use_relative):
    if len(piece) < 3:
        return True
    x = np.arange(len(piece))
    residual = np.abs(piece - np.polyval(np.polyfit(x, piece, 1), x)).max()
    scale = np.ptp(piece) if use_relative else 1.0
    return residual <= max_error * scale
