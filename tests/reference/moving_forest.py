"""Plain Python/pandas form of the sliding-window detector's scoring: per start
position the window blocks go through a data frame's dropna, a shallow copy of
the learner is fitted and scores the test rows; positions run on joblib's thread
backend.  Measured against the native module in bench/bench_moving_forest.py."""
import copy

import numpy as np
import pandas as pd
from joblib import Parallel, delayed


def window_score(model, data, s):
    train_end = s + model.train_window_size
    test_start = train_end + model.buffer_window_size
    test_end = test_start + model.test_window_size
    if data.ndim > 1:
        train, test = data[s:train_end, :], data[test_start:test_end, :]
    elif data.ndim == 1:
        train, test = data[s:train_end].reshape(-1, 1), data[test_start:test_end].reshape(-1, 1)
    else:
        raise Exception("Error with number of column of Data")
    train = pd.DataFrame(train).dropna().values
    test = pd.DataFrame(test).dropna().values
    if len(train) == 0 or len(test) == 0 or len(train) < model.min_size:
        return None
    learner = copy.copy(model.base_learner)
    try:
        if not model.fit_once:
            learner.fit(train)
        if model.prediction_score:
            out = learner.predict(test)
        else:
            for name in ("anomaly_score", "decision_function", "predict_proba"):
                if hasattr(model.base_learner, name):
                    out = getattr(learner, name)(test)
                    break
            else:
                return None
        return np.nanmean(out)
    except Exception:   # noqa: BLE001 - a failed window scores nothing
        return None


def predict(model, X):
    window = model.train_window_size + model.buffer_window_size + model.test_window_size
    starts = list(range(0, len(X) - window, model.jump))
    results = Parallel(n_jobs=model.n_jobs, verbose=0, backend="threading")(
        delayed(window_score)(model, X, s) for s in starts)
    for _ in range(0, window, model.jump):
        results.insert(0, np.nan)
    return results
