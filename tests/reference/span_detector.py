"""Literal numpy/pandas form of WindowAD's scoring and labelling.

Each function takes a fitted WindowAD `p` (its steps, settings and fitted
attributes) and does step by step what the pipeline does, with numpy and pandas
only: the native module is checked against these forms and timed against them.
"""
import inspect

import numpy as np
import pandas as pd

from quorel_ts_libs.deps.velk.pipeline.anomaly_pipeline import AnomalyPipeline
from quorel_ts_libs.deps.velk.time_series.utils import anomaly as toolkit

WINDOW_METHODS = {"Chi-Square": "chi_square_score", "Q-Score": "q_score", "Sliding-Window": "window_score",
                  "Adaptive-Sliding-Window": "adaptive_window_score"}
OTSU = ["otsu", "otsu_label", "otsu_oneshot_label", "otsu_global_label"]
GROUPS = [
    (["contamination", "contamination_oneshot_label", "contamination_label"], "_contamination_threshold"),
    (["adaptivecontamination", "adaptivecontamination_label", "adaptivecontamination_oneshot_label"],
     "_adaptive_contamination_threshold"),
    (["qfunction", "qfunction_oneshot_label", "qfunction_label"], "_qfunction_threshold"),
    (["medianabsolutedev", "medianabsolutedev_label", "medianabsolutedev_oneshot_label"],
     "_medianabsolutedev_threshold"),
    (["std", "std_oneshot_label", "std_label"], "_std_threshold"),
    (["max", "max_oneshot_label", "max_label"], "_max_threshold"),
]


# ---- kernels ---------------------------------------------------------------------
def aggregate_ad_score(anomaly_score, lookback_win):
    rows = [np.nanmean(anomaly_score[i:i + lookback_win], axis=0) for i in range(anomaly_score.shape[0])]
    return np.array(rows).reshape(-1, anomaly_score.shape[1])


def adjust_anomaly_score(scores, lookback_win):
    window_size = lookback_win
    n = scores.shape[0]
    unwindowed_length = (window_size - 1) + n
    mat = np.full(shape=(unwindowed_length, window_size), fill_value=np.nan)
    mat[:n, 0] = scores[:, 0]
    for w in range(1, window_size):
        mat[:, w] = np.roll(mat[:, 0], w)
    return np.nanmean(mat, axis=1)[window_size - 1:]


def aggregate_ad_labels(ad_labels, lookback_win):
    if not np.any(ad_labels == -1):
        return ad_labels
    start_idx = np.where(ad_labels == -1)[0][0]
    cutoff = int(lookback_win / 2)
    new_labels = []
    for i in range(len(ad_labels)):
        if i >= start_idx:
            count = np.sum(ad_labels[i:i + lookback_win] == -1)
            new_labels.append(-1 if count >= cutoff else 1)
        else:
            new_labels.append(1)
    return np.array(new_labels, dtype=int).reshape(-1, 1)


def spread_intervals(result, n):
    table = pd.DataFrame(result)
    frame = pd.DataFrame(0, index=range(n), columns=["Score"], dtype="float")
    for row in table.itertuples(index=False):
        frame.loc[row[0]:row[1], "Score"] = row[2]
    return frame["Score"].values


def get_threshold(anomaly_scores, scoring_method, scoring_threshold):
    pipe = AnomalyPipeline()
    x = anomaly_scores[~np.isnan(anomaly_scores)]
    threshold = np.max(x)
    if scoring_method == "kmean_global_label":
        threshold = pipe._kmean_threshold(x)
    if scoring_method in OTSU:
        threshold = pipe._otsu_threshold(x)
    if scoring_method == "conformal_anomaly_label":
        threshold = pipe._conformal_anomaly_threshold(x, scoring_threshold)
    else:
        for names, method in GROUPS:
            if scoring_method in names:
                threshold = getattr(pipe, method)(x, scoring_threshold)
                break
    return threshold


def incremental_labels(reference, scores, test_len, threshold_of, remove_past):
    labels = np.ones(test_len, dtype=int)
    flags = [True] * len(reference)
    for i in range(test_len):
        bound = len(reference) - test_len + i + 1
        part = reference[:bound]
        if remove_past:
            part = part[flags[:bound]]
        if threshold_of(part) <= scores[i]:
            labels[i] = -1
            flags[bound - 1] = False
    return labels


# ---- whole calls -------------------------------------------------------------------
def _transform(p, X, appended, lookback):
    Xt = X.copy()
    for _, step in p.steps[:-1]:
        params = inspect.signature(step.transform).parameters
        kw = {}
        if "is_lookback_appended" in params:
            kw["is_lookback_appended"] = appended
        if "lookback_win" in params:
            kw["lookback_win"] = lookback
        res = step.transform(Xt, **kw)
        Xt = res[0] if isinstance(res, tuple) else res
    return Xt


def _post_process(p, scores, return_threshold):
    if p.scoring_method in WINDOW_METHODS:
        res = getattr(toolkit, WINDOW_METHODS[p.scoring_method])(scores, p.observation_window, p.scoring_threshold)
        return res if return_threshold else res[0]
    if p.scoring_method == "Contextual-Anomaly":
        return toolkit.contextual_score(scores, scoring_threshold=p.scoring_threshold,
                                        observation_window=p.observation_window)
    raise Exception("Wrong option for scoring method")


def anomaly_score(p, X, return_threshold=False, prediction_type="recent"):
    if prediction_type not in ["batch", "training", "sliding", "recent"]:
        raise Exception("Not supported...")
    if X is not None:
        lookback, appended, X_shape = 0, False, X.shape
        if p.store_lookback_history and prediction_type not in ("training", "batch"):
            before = X.shape
            if p.lookback_win > 1:
                X = np.concatenate((p.lookback_data_X_, X))
            appended, lookback = True, X.shape[0] - before[0]
        raw = p.anomaly_function(_transform(p, X.copy(), appended, lookback))
        n = X.shape[0]
    else:
        raw = p.training_error_.copy()
        X_shape = p.training_error_.shape
        n = len(raw)
    method, scores, threshold = p.scoring_method, raw, None
    if method not in ["iid", "Contextual-Anomaly"] and "_label" not in method:
        if prediction_type in ("recent", "sliding") and X is not None:
            scores = np.concatenate((p.training_error_, raw.reshape(-1, 1)))
        scores = _post_process(p, scores, return_threshold)
    elif method == "Contextual-Anomaly":
        scores = spread_intervals(_post_process(p, raw, return_threshold), n)
    elif "_label" in method and raw.ndim == 1:
        scores = raw.reshape(-1, 1)
    split = bool(return_threshold) and method in WINDOW_METHODS
    if split:
        scores, threshold = scores[0], scores[1]
    if prediction_type in ("batch", "training"):
        if scores.ndim == 1:
            scores = scores.reshape(-1, 1)
        if split:
            threshold = threshold.reshape(-1, 1)
        if scores.shape[0] != X_shape[0]:
            block = np.full((X_shape[0] - scores.shape[0], scores.shape[1]), np.nan)
            scores = np.concatenate((block, scores))
            if split:
                threshold = np.concatenate((block, threshold))
    start = {"recent": -1, "sliding": -X_shape[0]}.get(prediction_type, 0)
    if not return_threshold:
        return scores[start:]
    if method == "Contextual-Anomaly":
        return scores[start:], np.zeros(scores.shape)
    if split:
        return scores[start:], threshold[start:]
    return scores[start:], scores[start:]


def predict_anomaly_label(p, X, prediction_type):
    test_len = len(X)
    scores = anomaly_score(p, X, prediction_type=prediction_type)
    if test_len > len(scores):
        raise Exception("Wrong value")
    if scores.ndim == 1:
        scores = scores.reshape(-1, 1)
    if p.aggregate_ad_score:
        scores = aggregate_ad_score(scores, p.lookback_win)
    labels = np.ones(test_len, dtype=int)

    def threshold_of(part):
        return get_threshold(part, p.scoring_method, p.scoring_threshold)

    if p.scoring_noise_adjustment is None or np.nanmax(scores) > p.scoring_noise_adjustment:
        name = p.scoring_method
        if "_global" in name or "_oneshot" in name or "conformal_anomaly" in name:
            base = np.concatenate((p.training_error_, scores)) if "_global" in name else p.training_error_
            threshold = threshold_of(base)
            for i in range(test_len):
                if threshold <= scores[i]:
                    labels[i] = -1
        else:
            reference = np.concatenate((p.training_error_, scores))
            if p.reverse_windowing:
                reference = adjust_anomaly_score(reference, p.lookback_win)
            labels = incremental_labels(reference, scores, test_len, threshold_of, p.remove_past_ad_score)
    labels = labels.reshape(-1, 1)
    if p.aggregate_ad_labels and p.lookback_win > 1:
        labels = aggregate_ad_labels(labels, p.lookback_win)
    return labels


def predict(p, X, prediction_type="recent"):
    """The label methods, and the score-based modes (not "iid")."""
    if "_label" in p.scoring_method:
        return predict_anomaly_label(p, X, prediction_type)
    S, T = anomaly_score(p, X, return_threshold=True, prediction_type=prediction_type)
    if p.scoring_method == "Contextual-Anomaly":
        T = 0
    if prediction_type == "sliding" and S.shape != np.shape(T) and S.ndim == 2 and S.shape[1] == 1:
        S = S.reshape(-1)
    S[S > T] = -1
    S[S != -1] = 1
    return S
