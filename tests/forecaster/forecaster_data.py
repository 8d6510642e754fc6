"""Shared data and pipelines of the Forecaster tests."""
import numpy as np

from fakes.forecaster_steps import Differencer, LagMaker, RecordingModel, TargetScaler
from quorel_ts_libs.deps.velk.time_series.pipeline._forecaster import Forecaster

DEFAULTS = dict(feature_columns=[0, 1, 2], target_columns=[0, 1], lookback_win=4, pred_win=3,
                store_lookback_history=True, look_ahead_columns=[3])


def series(n=80, seed=0):
    """Two target columns, an exogenous feature and a look-ahead column (day of week)."""
    rng = np.random.default_rng(seed)
    t = np.arange(n)
    return np.column_stack([10 + np.sin(t / 5) + 0.1 * rng.normal(size=n), 5 + np.cos(t / 7),
                            rng.normal(size=n), (t % 7).astype(float)])


def pipeline(final=None, **settings):
    """target scaler -> differencer -> lag maker -> final estimator, with DEFAULTS overridden."""
    steps = [("scale", TargetScaler()), ("diff", Differencer()), ("lags", LagMaker()),
             ("model", final if final is not None else RecordingModel())]
    return Forecaster(steps, **{**DEFAULTS, **settings})

