"""Stands in for the modelling toolkit's window-scoring functions.

The four window functions take scores (one per window, a column or flat), the
observation window w and the scoring threshold t (a percentage), and return
(scored series, thresholds): the scored series keeps the shape of the input and
its order (its last value belongs to the last score); the thresholds are flat,
one per value.  `contextual_score` returns the intervals of consecutive scores
above the (100 - t)-th percentile as (first position, last position, mean score)
tuples, positions counting the scores from 0; intervals closer than w positions
are merged.
"""
import numpy as np
import pandas as pd
from scipy.stats import chi2


def _series(scores):
    return pd.Series(np.asarray(scores, dtype=float).reshape(-1))


def _aligned(scores, scored):
    return scored.to_numpy().reshape(np.shape(scores))


def _percentile_so_far(scored, t):
    """Threshold of each value: the (100 - t)-th percentile of the values up to it."""
    return scored.expanding(min_periods=1).quantile(1 - t / 100.0).to_numpy()


def chi_square_score(scores, w, t):
    """Sum of the squared standard scores over the last w values, against chi-square."""
    s = _series(scores)
    z2 = ((s - s.mean()) / (s.std() or 1.0)) ** 2
    scored = z2.rolling(w, min_periods=1).sum()
    dof = s.notna().astype(float).rolling(w, min_periods=1).sum().clip(lower=1)
    return _aligned(scores, scored), chi2.isf(t / 100.0, dof.to_numpy())


def q_score(scores, w, t):
    """Mean of the last w values."""
    scored = _series(scores).rolling(w, min_periods=1).mean()
    return _aligned(scores, scored), _percentile_so_far(scored, t)


def window_score(scores, w, t):
    """Distance of each value from the median of the w values before it."""
    s = _series(scores)
    scored = (s - s.shift(1).rolling(w, min_periods=1).median()).abs().fillna(0.0)
    return _aligned(scores, scored), _percentile_so_far(scored, t)


def adaptive_window_score(scores, w, t):
    """Exponentially weighted mean with a span of w values."""
    scored = _series(scores).ewm(span=w, ignore_na=True).mean()
    return _aligned(scores, scored), _percentile_so_far(scored, t)


def contextual_score(scores, scoring_threshold=10, observation_window=10):
    s = np.asarray(scores, dtype=float).reshape(-1)
    if s.size == 0 or np.all(np.isnan(s)):
        return []
    above = s > np.nanpercentile(s, 100 - scoring_threshold)
    edges = np.diff(np.concatenate(([0], above.astype(np.int8), [0])))
    starts, ends = np.flatnonzero(edges == 1), np.flatnonzero(edges == -1) - 1
    if starts.size == 0:
        return []
    # runs whose gap to the previous one is at most the window join it
    new = np.r_[True, starts[1:] - ends[:-1] > observation_window]
    first, last = starts[new], ends[np.r_[new[1:], True]]
    sums = np.r_[0.0, np.cumsum(np.nan_to_num(s))]
    counts = np.r_[0, np.cumsum(~np.isnan(s))]
    means = (sums[last + 1] - sums[first]) / np.maximum(counts[last + 1] - counts[first], 1)
    return list(zip(first.tolist(), last.tolist(), means.tolist()))
