"""Plain numpy form of the score calibration: one whole-array comparison (or
quantile) per score and per level.  The native module is checked against it and
measured against it (bench/bench_outlier_probability.py)."""
import numpy as np


def vanilla_transform(s_healthy, anomaly_score, conformal=True):
    out = []
    for s in list(anomaly_score):
        count = np.sum(s_healthy <= s)
        n = s_healthy.shape[0]
        out.append(count / (n + 1) if conformal else count / n)
    return np.array(out)


def conformal_percentile(scores, percentile):
    scores = np.array(scores)
    n = len(scores)
    fraction = percentile / 100
    level = np.ceil((n + 1) * fraction) / n
    level = np.minimum(level, 1)
    return np.quantile(scores, level, method="higher")


def conformal_fit(s_healthy, outlier_levels):
    return list(outlier_levels), [conformal_percentile(s_healthy, 100 * (1 - a)) for a in outlier_levels]


def conformal_transform(alpha_list, quantile_list, anomaly_score):
    out = []
    for s in list(anomaly_score):
        flags = np.array(s > np.array(quantile_list))
        flags[-1] = 1
        out.append(np.min(np.array(alpha_list)[flags == 1]))
    return np.array(out)


def get_ad_threshold(train_score, prob=0.99):
    k = len(np.unique(np.array(train_score)))
    alpha_list, quantile_list = conformal_fit(train_score, np.linspace(0, 1, k))
    probabilities = 1 - conformal_transform(alpha_list, quantile_list, train_score)
    if len(np.where(probabilities > prob)[0]) != 0:
        return np.min(train_score[probabilities >= prob])
    return np.max(train_score)
