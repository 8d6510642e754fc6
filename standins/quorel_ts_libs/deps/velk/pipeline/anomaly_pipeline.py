"""Stands in for the modelling toolkit's anomaly pipeline `AnomalyPipeline`.

Only its threshold methods are here.  Each takes x, a one-dimensional array of
anomaly scores without NaN, and most take `t`, the caller's `scoring_threshold`:
a percentage for the rules that cut off a share of the scores, a number of
deviations for the rules built on a spread.  Each returns one threshold; a score
at or above it counts as anomalous.
"""
import numpy as np
from scipy.stats import norm


class AnomalyPipeline:
    def _kmean_threshold(self, x):
        """Midpoint between the centres of a two-means split of the scores."""
        lo, hi = float(np.min(x)), float(np.max(x))
        for _ in range(50):
            cut = (lo + hi) / 2
            low, high = x[x < cut], x[x >= cut]
            new = (low.mean() if low.size else lo, high.mean() if high.size else hi)
            if new == (lo, hi):
                break
            lo, hi = new
        return (lo + hi) / 2

    def _otsu_threshold(self, x, bins=64):
        """The histogram cut that maximises the variance between the two classes."""
        counts, edges = np.histogram(x, bins=bins)
        centres = (edges[:-1] + edges[1:]) / 2
        w0 = np.cumsum(counts)
        w1 = w0[-1] - w0
        m0 = np.cumsum(counts * centres) / np.maximum(w0, 1)
        m1 = (np.sum(counts * centres) - np.cumsum(counts * centres)) / np.maximum(w1, 1)
        between = w0 * w1 * (m0 - m1) ** 2
        return edges[1:][int(np.argmax(between))]

    def _conformal_anomaly_threshold(self, x, t):
        """Conformal quantile at level 1 - t/100 (finite-sample corrected)."""
        n = x.size
        level = min(1.0, np.ceil((n + 1) * (1 - t / 100.0)) / n)
        return np.quantile(x, level)

    def _contamination_threshold(self, x, t):
        """The score above which t percent of the scores lie."""
        return np.percentile(x, 100 - t)

    def _adaptive_contamination_threshold(self, x, t):
        """As the contamination rule, over the most recent half of the scores."""
        return np.percentile(x[-max(1, x.size // 2):], 100 - t)

    def _qfunction_threshold(self, x, t):
        """Mean plus the normal deviate whose upper tail holds t percent."""
        return np.mean(x) + norm.isf(t / 100.0) * np.std(x)

    def _medianabsolutedev_threshold(self, x, t):
        """Median plus t scaled median absolute deviations."""
        med = np.median(x)
        return med + t * 1.4826 * np.median(np.abs(x - med))

    def _std_threshold(self, x, t):
        """Mean plus t standard deviations."""
        return np.mean(x) + t * np.std(x)

    def _max_threshold(self, x, t):
        """The largest score raised by t percent of its size."""
        top = np.max(x)
        return top + abs(top) * t / 100.0
