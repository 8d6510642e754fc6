"""The Haar band statistics in plain numpy/SciPy, step by step as they are defined:
what the native kernel of haar_band_stats is checked and timed against."""
from collections import Counter

import numpy as np
import scipy.stats
from pywt import wavedec


def band_stats(v):
    probabilities = [count / len(v) for _, count in Counter(v).most_common()]
    entropy = scipy.stats.entropy(probabilities)
    p5, p25, p75, p95, median = (np.nanpercentile(v, q) for q in (5, 25, 75, 95, 50))
    mean, std, var = np.nanmean(v), np.nanstd(v), np.nanvar(v)
    rms = np.nanmean(np.sqrt(v ** 2))
    zero_crossings = len(np.nonzero(np.diff(np.array(v) > 0))[0])
    mean_crossings = len(np.nonzero(np.diff(np.array(v) > np.nanmean(v)))[0])
    return [entropy, zero_crossings, mean_crossings, p5, p25, p75, p95, median, mean, std, var, rms]


def haar_stats(x):
    features = []
    for coeff in wavedec(x, "haar"):
        features.extend(band_stats(coeff))
    return features
