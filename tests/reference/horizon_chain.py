"""Reference form of TSPipeline's future exogenous values and recursive prediction,
in plain Python and numpy, written from the algorithm's description: what the
native module must match exactly (tests) and what it is timed against (bench).

Column-count checks and warnings are left out: the tests cover them directly.
"""
from math import ceil

import numpy as np
import pandas as pd
from sklearn.pipeline import Pipeline
from sklearn.utils.validation import check_array


def exogenous_indices(pipe):
    return [c for c in pipe.feature_columns if c not in pipe.target_columns]


def future_exogenous(pipe, X, supporting_features, ph_requested):
    idx = exogenous_indices(pipe)
    n = len(idx)
    ph_requested = ceil(ph_requested / pipe.prediction_horizon) * pipe.prediction_horizon
    if supporting_features is not None and any(s == 0 for s in supporting_features.shape):
        supporting_features = None
    if supporting_features is not None:
        supporting_features = check_array(supporting_features, dtype=np.float64, force_all_finite=False)
        supporting_features = supporting_features[:ph_requested]
    fut = np.nan * np.ones((ph_requested, n))
    if supporting_features is not None:
        fut[:supporting_features.shape[0], :] = supporting_features
    parts = [pipe.exogenous_state_]
    if X is not None:
        parts.append(X[:, idx])
    parts.append(fut)
    return pipe.default_exogenous_model_.transform(np.vstack(parts))[-ph_requested:, :]


def predict(pipe, X=None, **predict_params):
    if isinstance(X, pd.DataFrame):
        if X.shape[1] > len(pipe.feature_columns_names):
            X = X[pipe.feature_columns_names]
        X = X.to_numpy()
    exogenous = pipe.is_exogenous_pipeline_
    if not exogenous and X is not None:
        X = X[:, pipe.target_columns]
    ph_train = pipe.prediction_horizon
    ph_requested = predict_params.pop("forecast_window", None) or ph_train
    supporting_features = predict_params.pop("supporting_features", None)
    observations = 0 if X is None else X.shape[0]
    if exogenous:
        predict_params.pop("verbose", None)
        supporting_features = future_exogenous(pipe, X, supporting_features, ph_requested)
        predict_params["supporting_features"] = supporting_features
    if ph_train > ph_requested:
        return Pipeline.predict(pipe, X, **predict_params)[:ph_requested]
    if ph_train == ph_requested:
        return Pipeline.predict(pipe, X, **predict_params)
    k = ceil(ph_requested / ph_train)
    if supporting_features is not None:
        predict_params.pop("supporting_features", None)
        for i in range(k):
            block = supporting_features[ph_train * i:ph_train * i + ph_train, :]
            predictions = Pipeline.predict(pipe, X, supporting_features=block, **predict_params)
            holder = np.hstack((predictions, block))
            X = holder if X is None else np.vstack((X, holder))
        T = len(pipe.steps[-1][1].target_columns)
        return X[observations:observations + ph_requested, :T]
    for _ in range(k):
        predictions = Pipeline.predict(pipe, X, **predict_params)
        X = predictions if X is None else np.vstack((X, predictions))
    return X[observations:observations + ph_requested]
