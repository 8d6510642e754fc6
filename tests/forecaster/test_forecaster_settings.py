"""Forecaster: the module, construction and settings, the scikit-learn protocol,
_check_X and the settings pushed into the steps."""
import inspect
import logging
import pickle

import numpy as np
import pandas as pd
import pytest
from sklearn.base import clone
from sklearn.metrics import get_scorer
from sklearn.model_selection import GridSearchCV, TimeSeriesSplit
from sklearn.pipeline import Pipeline

from fakes.forecaster_steps import RecordingModel, Settings
from forecaster_data import pipeline
from quorel_ts_libs.deps.velk.time_series.pipeline import _forecaster as fc
from reference import forecaster as ref

Forecaster = fc.Forecaster
MODULE = "quorel_ts_libs.deps.velk.time_series.pipeline._forecaster"
SETTINGS = ["steps", "feature_columns", "target_columns", "time_column", "id_column", "lookback_win", "pred_win",
            "store_lookback_history", "scoring", "pred_interval_regressor", "look_ahead_columns"]


def test_module_defines_its_names_the_class_and_the_logger():
    own = [k for k in vars(fc) if not k.startswith("__")]
    assert own == ["logging", "np", "pd", "get_scorer", "FeatureUnion", "Pipeline", "DualTransformer", "XYScaler",
                   "TSColumnTransformer", "TargetTransformer", "StateSpaceEstimator", "get_max_lookback", "LOGGER",
                   "Forecaster"]
    assert fc.LOGGER is logging.getLogger(MODULE)
    assert Forecaster.__bases__ == (Pipeline,) and Forecaster.__module__ == MODULE
    methods = [k for k, v in vars(Forecaster).items() if inspect.isfunction(v)]
    assert methods == ["__init__", "set_scoring", "_check_X", "_add_exogenous_to_X", "_store_lookback_history_X",
                       "_add_lookback_history_to_X", "_forward_fit_data_transformation",
                       "_forward_data_transformation", "_inverse_data_transformation", "_get_fit_X_y",
                       "_set_steps_for_fit", "fit", "_get_predict_X", "predict", "predict_interval", "score"]


def test_constructor_signature_and_shared_defaults():
    sig = inspect.signature(Forecaster)
    assert list(sig.parameters) == SETTINGS
    assert sig.parameters["steps"].default is inspect.Parameter.empty
    assert all(p.kind is p.KEYWORD_ONLY for p in list(sig.parameters.values())[1:])
    kw = Forecaster.__init__.__kwdefaults__
    assert repr(kw["scoring"]) == repr(get_scorer("neg_mean_absolute_error")) and kw["look_ahead_columns"] == []
    a, b = Forecaster([]), Forecaster(steps=[])
    assert a.scoring is b.scoring is kw["scoring"]
    assert a.look_ahead_columns is b.look_ahead_columns is kw["look_ahead_columns"]
    with pytest.raises(TypeError):
        Forecaster([], [0])
    with pytest.raises(TypeError):
        Forecaster([], bogus=1)


def test_settings_are_stored_as_given_and_pipeline_init_is_not_run():
    values = {name: object() for name in SETTINGS}
    f = Forecaster(**values)
    assert all(getattr(f, name) is v for name, v in values.items())
    assert not hasattr(f, "memory") and not hasattr(f, "verbose")
    scorer = get_scorer("r2")
    assert f.set_scoring(scorer) is None and f.scoring is scorer


def test_get_params_clone_repr_pickle_and_grid_search(X):
    f = pipeline(store_lookback_history=False, look_ahead_columns=[])
    assert sorted(f.get_params(deep=False)) == sorted(SETTINGS)
    assert f.get_params()["model__alpha"] == 1.0
    assert repr(Forecaster([("m", RecordingModel())], lookback_win=3)) == \
        "Forecaster(lookback_win=3, steps=[('m', RecordingModel())])"
    c = clone(f)
    assert type(c) is Forecaster and c.get_params(deep=False).keys() == f.get_params(deep=False).keys()
    fitted = pipeline().fit(X[:60])
    back = pickle.loads(pickle.dumps(fitted))
    assert type(back) is Forecaster
    np.testing.assert_array_equal(back.predict(X[60:]), fitted.predict(X[60:]))
    cv = TimeSeriesSplit(2)
    grid = GridSearchCV(f, {"model__alpha": [0.01, 100.0]}, cv=cv, n_jobs=2).fit(X)
    train, test = list(cv.split(X))[1]
    by_hand = [clone(f).set_params(model__alpha=a).fit(X[train]).score(X[test]) for a in (0.01, 100.0)]
    np.testing.assert_allclose(grid.cv_results_["split1_test_score"], by_hand)
    assert type(grid.best_estimator_) is Forecaster


# ---- _check_X -------------------------------------------------------------------
def mixed():
    X = np.arange(12.0).reshape(4, 3).astype(object)
    X[:, 2] = ["a", "b", None, 3]
    X[1, 0] = "7.5"
    return X


@pytest.mark.parametrize("X, features, targets", [
    (np.arange(12.0).reshape(4, 3), [0], [2]),                     # float: every item a Python float
    (np.arange(12).reshape(4, 3), [0, 1], [1]),                    # int: other columns keep ints
    (mixed(), [0], [0, 1]),                                        # object: chosen columns converted
    (mixed(), [], []),                                             # nothing chosen: an object copy
    (np.asfortranarray(np.arange(12.0).reshape(4, 3)), [-1], [0]),  # strided, negative position
])
def test_check_X_converts_feature_and_target_columns(X, features, targets):
    f = Forecaster([], feature_columns=features, target_columns=targets)
    before = np.array(X, copy=True)
    out = f._check_X(X)
    expected = ref.check_X(f, X)
    assert out is not X and type(out) is type(expected) and out.dtype == expected.dtype == object
    assert [(type(v), v) for v in np.ravel(out)] == [(type(v), v) for v in np.ravel(expected)]
    np.testing.assert_array_equal(X, before)


@pytest.mark.parametrize("X", [pd.DataFrame({"a": [1.0]}), [[1.0, 2.0]], None])
def test_check_X_passes_other_inputs_unchanged(X):
    assert Forecaster([], feature_columns=[0], target_columns=[1])._check_X(X) is X


@pytest.mark.parametrize("features, X, error", [
    (None, np.ones((2, 2)), TypeError),
    ([5], np.ones((2, 2)), IndexError),
    ([0], np.array([["x"], ["y"]], dtype=object), ValueError),
    ([], np.float64(3.0), TypeError),                               # a numpy scalar has no columns
])
def test_check_X_errors(features, X, error):
    with pytest.raises(error):
        Forecaster([], feature_columns=features, target_columns=[])._check_X(X)


# ---- settings pushed into the steps --------------------------------------------------
def test_set_steps_for_fit_pushes_the_settings_a_step_has():
    windows = Settings(names=("pred_win", "alpha", "lookback_win"))
    untouched = Settings(names=("alpha", "lags__lookback_win"))
    every = Settings(names=("id_column", "look_ahead_columns", "time_column", "feature_columns", "target_columns",
                            "pred_win", "lookback_win"))
    f = Forecaster([("a", windows), ("b", untouched), ("c", every)], feature_columns=[0], target_columns=[1],
                   lookback_win=[2, 3], time_column=5, id_column="id")
    assert f._set_steps_for_fit() is None
    assert windows.pushed == [{"lookback_win": [2, 3], "pred_win": None}]
    assert list(windows.pushed[0]) == ["lookback_win", "pred_win"]            # in the forecaster's order
    assert windows.lookback_win is f.lookback_win                             # the very objects
    assert untouched.pushed == []
    assert list(every.pushed[0]) == ["feature_columns", "target_columns", "lookback_win", "pred_win",
                                     "time_column", "id_column", "look_ahead_columns"]
    assert every.look_ahead_columns is f.look_ahead_columns
