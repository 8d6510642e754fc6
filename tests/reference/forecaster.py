"""Plain Python/numpy form of the Forecaster's array work and prediction paths,
written from the algorithm's description: the reference the native module must
match (tests) and the form it is timed against (bench).

Each function takes a fitted Forecaster `f` and reads its settings, fitted state
and steps, calling the steps exactly as the forecaster does.  The forecaster's
own methods are never called here.
"""
import numpy as np
import pandas as pd

from quorel_ts_libs.deps.velk.preprocessing.transformer import DualTransformer
from quorel_ts_libs.deps.velk.preprocessing.ts_transformer import TargetTransformer
from quorel_ts_libs.deps.velk.time_series.models.base import StateSpaceEstimator
from quorel_ts_libs.deps.velk.utils.time_series_utils import get_max_lookback

TOO_SHORT = "lookback window cannot be greater than the data-set size."


def check_X(f, X):
    if isinstance(X, (np.ndarray, np.generic)):
        X = X.copy()
        if X.dtype != "object":
            X = X.astype(object)
        cols = list(set(f.feature_columns + f.target_columns))
        X[:, cols] = X[:, cols].astype(float)
    return X


def add_lookback_history(f, X):
    m = get_max_lookback(f.lookback_win)
    if X is None:
        return f.lookback_data_X.copy() if m > 0 else None
    return np.concatenate([f.lookback_data_X, X]) if m > 0 else X


def add_exogenous(f, X, exogenous):
    if len(exogenous.shape) == 1:
        exogenous = exogenous.reshape(-1, 1)
    assert f.pred_win == len(exogenous), "number of rows in exogenous cols should match with pred win."
    assert len(f.look_ahead_columns) == exogenous.shape[1], "exogenous cols not in proper format."
    block = np.full((f.pred_win, X.shape[1]), np.nan)
    for i, c in enumerate(f.look_ahead_columns):
        block[:, c] = exogenous[:, i]
    return np.vstack((X, block))


def forward(f, X, y=None):
    for _, t in f.steps[:-1]:
        result = t.transform(X)
        X, y = (result[0], result[1]) if isinstance(result, tuple) else (result, y)
    return X, y


def regroup(y, n):
    return np.array([np.transpose(y[b * n:b * n + n]).flatten() for b in range(int(len(y) / n))])


def inverse(f, y):
    for _, t in reversed(f.steps[:-1]):
        if isinstance(t, TargetTransformer):
            if f.pred_win == 1:
                y = t.inverse_transform(y).reshape(-1, len(f.target_columns))
            else:
                y = regroup(t.inverse_transform(y), len(f.target_columns))
        elif isinstance(t, DualTransformer):
            y = t.inverse_transform(y)
    return y


def rows_for(f, X, prediction_type, supporting_features=None, look_ahead=True):
    if f.store_lookback_history and prediction_type != "training":
        X = add_lookback_history(f, X)
    if prediction_type == "forecast":
        m = get_max_lookback(f.lookback_win)
        if X.shape[0] - m < 0:
            raise Exception(TOO_SHORT)
        if look_ahead and f.look_ahead_columns:
            future = supporting_features if supporting_features is not None else f.look_ahead_mean
            X = add_exogenous(f, X, future)
            X = X[max(X.shape[0] - (m + f.pred_win), 0):]
            X[pd.isnull(X)] = 0.0
        else:
            X = X[X.shape[0] - m:]
            if f.pred_win > 0:
                X = np.concatenate((X, np.full((f.pred_win, X.shape[1]), 0.0)))
    elif prediction_type == "rolling" and f.pred_win > 0:
        X = np.concatenate((X, np.full((f.pred_win, X.shape[1]), 0.0)))
    return X


def predict(f, X=None, supporting_features=None, prediction_type="forecast"):
    if isinstance(supporting_features, np.matrix):
        supporting_features = np.squeeze(np.asarray(supporting_features))
    if X is not None:
        X = check_X(f, X)
    final = f.steps[-1][1]
    if isinstance(final, StateSpaceEstimator):
        y_pred = inverse(f, final.predict(forward(f, X)[0], prediction_type=prediction_type))
    else:
        Xt = forward(f, rows_for(f, X, prediction_type, supporting_features))[0]
        if f.pred_interval_regressor:
            y_pred, _ = f.pred_interval_regressor.predict(Xt, alpha=0.05)
        else:
            y_pred = final.predict(Xt)
        y_pred = y_pred.reshape(Xt.shape[0], -1)
        if "output_type" not in final.get_params():
            y_pred = inverse(f, y_pred)
    if prediction_type in ("forecast", "rolling"):
        y_pred = y_pred.reshape(-1, len(f.target_columns))
    return y_pred


def predict_interval(f, X, prediction_type="forecast"):
    X = check_X(f, X)
    Xt, _ = forward(f, rows_for(f, X, prediction_type, look_ahead=False))
    y_pred, y_pis = f.pred_interval_regressor.predict(Xt, alpha=0.05)
    parts = [y_pred, y_pis[:, 0], y_pis[:, 1]]
    parts = [p.reshape(Xt.shape[0], -1) for p in parts]
    if "output_type" not in f.steps[-1][1].get_params():
        parts = [inverse(f, p) for p in parts]
    if prediction_type == "forecast":
        parts = [p.reshape(-1, len(f.target_columns)) for p in parts]
    return np.hstack([parts[1], parts[0], parts[2]])


def ground_truth(f, X):
    new_X = X[:, f.target_columns].copy()
    n = new_X.shape[0]
    return np.hstack([new_X[i:n + 1 + i - f.pred_win] for i in range(f.pred_win)])


def score(f, X, y=None, sample_weight=None):
    X = check_X(f, X)
    y_gt = ground_truth(f, X)
    if not f.store_lookback_history:
        y_gt = y_gt[get_max_lookback(f.lookback_win):]
    y_pred = predict(f, X, prediction_type="sliding")
    s = f.scoring
    if sample_weight is not None:
        return s._sign * s._score_func(y_gt, y_pred, sample_weight=sample_weight, **s._kwargs)
    return s._sign * s._score_func(y_gt, y_pred, **s._kwargs)
