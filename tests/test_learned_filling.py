"""PredictiveImputer: shared defaults, the passes of fit and their stop rule, the
column orders, transform in both modes, where the predictions are written, the
upgrade of older pickles, bad input and the scikit-learn protocol."""
import inspect
import pickle

import numpy as np
import pandas as pd
import pytest
from sklearn.base import clone
from sklearn.ensemble import RandomForestRegressor
from sklearn.impute import SimpleImputer
from sklearn.linear_model import LinearRegression
from sklearn.model_selection import GridSearchCV
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import FunctionTransformer

from fakes.regressors import Recorder
from quorel_ts_libs.velk.imputers.base import TSImputer
from quorel_ts_libs.velk.imputers.learned_filling import PredictiveImputer

PARAMS = ["time_column", "missing_values", "enable_fillna", "order", "max_iter", "tol", "base_imputer",
          "base_model"]


@pytest.fixture
def table():
    """Column 2 is the sum of columns 0 and 1; gaps in every column."""
    rng = np.random.default_rng(7)
    full = rng.normal(size=(40, 3))
    full[:, 2] = full[:, 0] + full[:, 1]
    gappy = full.copy()
    gappy[[1, 5], 0] = np.nan
    gappy[[3, 8, 9, 20, 30], 2] = np.nan
    return full, gappy


def test_base_is_scikit_learns_imputer_base():
    # scikit-learn names its imputer base only privately; the class derives from
    # it all the same, so it must be there
    from sklearn.impute import _base
    assert hasattr(_base, "_BaseImputer"), "sklearn.impute._base._BaseImputer is gone"
    assert PredictiveImputer.__bases__ == (_base._BaseImputer,)


def test_shared_default_objects_made_once_and_never_fitted(table):
    assert list(inspect.signature(PredictiveImputer).parameters) == PARAMS
    a, b = PredictiveImputer(), PredictiveImputer()
    assert a.missing_values is np.nan and a.base_imputer is b.base_imputer and a.base_model is b.base_model
    assert type(a.base_imputer) is SimpleImputer and type(a.base_model) is RandomForestRegressor
    assert {k: a.base_model.get_params()[k] for k in ("n_estimators", "n_jobs", "random_state")} == \
        {"n_estimators": 10, "n_jobs": -1, "random_state": 33}
    a.set_params(max_iter=2).fit(table[1])
    assert a.base_imputer is b.base_imputer and not hasattr(a.base_imputer, "statistics_")
    assert not hasattr(a.base_model, "estimators_") and a._base_model is not a.base_model
    assert len(a.estimators_) == 3 and all(hasattr(e, "estimators_") for e in a.estimators_)


def test_regressors_fill_the_gaps_from_the_other_columns(table):
    full, gappy = table
    imputer = PredictiveImputer(max_iter=10, tol=0.0, base_model=LinearRegression())
    filled = imputer.fit_transform(gappy)
    np.testing.assert_allclose(filled, full, atol=1e-8)        # the sum relation is learnt exactly
    assert np.isnan(gappy).sum() == 7                          # the caller's table keeps its gaps


@pytest.fixture
def order_log(monkeypatch):
    """(method, position of the regressor in estimators_) in call order."""
    log = []
    for method in ("fit", "predict"):
        real = getattr(Recorder, method)

        def logged(self, X, *rest, _real=real, _method=method):
            log.append((_method, self))
            return _real(self, X, *rest)
        monkeypatch.setattr(Recorder, method, logged)
    return log


def test_fit_treats_columns_by_descending_gap_count_and_transform_by_position(order_log):
    X = np.arange(24, dtype=float).reshape(8, 3)
    X[[0, 1], 0] = np.nan
    X[[0, 2, 3, 4, 5], 2] = np.nan                             # gap counts 2, 0, 5
    imputer = PredictiveImputer(max_iter=1, base_model=Recorder()).fit(X)
    assert list(imputer.most_by_nan) == [2, 0, 1]
    position = {id(e): i for i, e in enumerate(imputer.estimators_)}
    assert [(m, position[id(e)]) for m, e in order_log] == \
        [("fit", 2), ("predict", 2), ("fit", 0), ("predict", 0), ("fit", 1)]  # column 1 has no gap
    order_log.clear()
    imputer.transform(X)
    assert [(m, position[id(e)]) for m, e in order_log] == [("predict", 0), ("predict", 2)]


@pytest.mark.parametrize("max_iter, tol, passes", [
    (5, 1e-3, 2),       # no gap: the change measure is 0 twice, the second pass stops
    (1, 1e-3, 1),
    (0, 1e-3, 0),       # regressors stay unfitted
    (4, 0.0, 4),        # the strict comparison never holds
    (3, -1.0, 3),
    (10**30, 1e-3, 2),  # a bound past any machine integer, as range() takes it
])
def test_passes_and_stop_rule(max_iter, tol, passes):
    X = np.arange(20, dtype=float).reshape(10, 2)
    imputer = PredictiveImputer(max_iter=max_iter, tol=tol, base_model=Recorder()).fit(X)
    assert [len(getattr(e, "seen_", [])) for e in imputer.estimators_] == [passes, passes]


def test_skip_fit_and_unfitted_objects(table):
    gappy = table[1]
    fresh = PredictiveImputer()
    assert fresh.fit(gappy, skip_fit=True) is fresh and set(vars(fresh)) == set(PARAMS)
    fitted = PredictiveImputer(max_iter=1, base_model=Recorder()).fit(gappy, skip_fit=False, other=1)
    before = dict(vars(fitted))
    fitted.fit(np.zeros((3, 3)), skip_fit=1)
    assert vars(fitted) == before
    assert fresh.transform(None) is None
    with pytest.raises(AttributeError, match="_base_imputer"):
        fresh.transform(gappy)


@pytest.mark.parametrize("as_frame", [False, True])
def test_a_marker_other_than_nan_is_replaced_in_a_copy(table, as_frame):
    full, gappy = table
    marked = np.where(np.isnan(gappy), -999.0, gappy)
    given = pd.DataFrame(marked) if as_frame else marked
    kept = np.array(given, copy=True)
    imputer = PredictiveImputer(missing_values=-999, max_iter=10, tol=0.0, base_model=LinearRegression())
    filled = imputer.fit(given).transform(given)
    np.testing.assert_array_equal(np.asarray(given), kept)     # the caller's data is untouched
    np.testing.assert_allclose(filled, full, atol=1e-8)


@pytest.mark.parametrize("marker", [np.nan, -999.0])
def test_predictions_are_written_into_the_base_imputers_result(table, marker):
    full, gappy = table
    given = np.where(np.isnan(gappy), marker, gappy)
    kept = given.copy()
    imputer = PredictiveImputer(missing_values=marker, max_iter=10, tol=0.0,
                                base_imputer=SimpleImputer(copy=False), base_model=LinearRegression())
    filled = imputer.fit(given.copy()).transform(given)
    np.testing.assert_allclose(filled, full, atol=1e-8)
    if np.isnan(marker):                                       # this base imputer fills its input in place:
        assert filled is given                                 # the predictions land there, not its mean fill
    else:                                                      # the marker is replaced in a copy
        assert filled is not given
        np.testing.assert_array_equal(given, kept)


def test_an_identity_base_imputer_hands_back_the_table_filled(table):
    gappy = table[1]
    given = gappy.copy()
    same = PredictiveImputer(max_iter=1, base_imputer=FunctionTransformer(), base_model=Recorder())
    filled = same.fit(gappy).transform(given)                  # this base imputer hands back its input
    assert filled is given and not np.isnan(filled).any()
    np.testing.assert_array_equal(filled[~np.isnan(gappy)], gappy[~np.isnan(gappy)])


def test_time_series_mode(recorder, table):
    full, gappy = table
    imputer = PredictiveImputer(order=3, max_iter=2, base_imputer=TSImputer(), base_model=LinearRegression())
    filled = imputer.fit(gappy).transform(gappy)
    assert len(imputer.estimators_) == 9                       # one per column of the lagged view
    observed = ~np.isnan(gappy)
    assert filled.shape == gappy.shape and not np.isnan(filled).any()
    np.testing.assert_array_equal(filled[observed], gappy[observed])

    short = gappy[:2].copy()                                   # fewer rows than the order
    complete = full[:2].copy()
    assert imputer.transform(complete) is complete             # returned as prepared, nothing fitted
    with pytest.raises(Exception) as ei:
        imputer.transform(short)
    assert ei.value.args == ("QUORELTSLIBS0057E",) and recorder == [((), "QUORELTSLIBS0057E")]


def test_unpickling_an_older_object_upgrades_it(table):
    gappy = table[1]
    imputer = PredictiveImputer(max_iter=2, base_model=LinearRegression()).fit(gappy)
    expected = imputer.transform(gappy)
    # an object of the older layout: the constructor parameters held the fitted objects
    imputer.base_imputer, imputer.base_model = imputer._base_imputer, imputer._base_model
    del imputer._base_imputer, imputer._base_model
    old = pickle.loads(pickle.dumps(imputer))
    assert old._base_imputer is old.base_imputer and old._base_model is old.base_model
    np.testing.assert_array_equal(old.transform(gappy), expected)

    current = PredictiveImputer(max_iter=1, base_model=LinearRegression()).fit(gappy)
    again = pickle.loads(pickle.dumps(current))
    assert again._base_imputer is not again.base_imputer and again._base_model is not again.base_model
    np.testing.assert_array_equal(again.transform(gappy), current.transform(gappy))


class GuardedImputer(PredictiveImputer):
    """Without the fitted base imputer, reading it raises a KeyError: hasattr lets
    that through."""

    def __getattr__(self, name):
        if name == "_base_imputer":
            raise KeyError("guarded")
        raise AttributeError(name)


def test_an_upgrade_check_that_raises_is_not_taken_for_missing():
    imputer = GuardedImputer()
    with pytest.raises(KeyError, match="guarded"):
        imputer.__setstate__(dict(imputer.__dict__))
    assert "_base_model" not in imputer.__dict__                          # nothing upgraded


@pytest.mark.parametrize("X, match", [
    (np.arange(4.0), "Expected 2D array"),
    ([["1", "a"], ["2", "3"]], "could not convert string to float"),
    (np.empty((0, 3)), "0 sample"),
])
@pytest.mark.parametrize("base_imputer", [SimpleImputer(), TSImputer()])
def test_bad_input_is_a_clear_value_error(X, match, base_imputer):
    with pytest.raises(ValueError, match=match):
        PredictiveImputer(base_imputer=base_imputer, base_model=Recorder()).fit(X)


@pytest.mark.parametrize("position, base_imputer, base_model, error, match", [
    # the base fill keeps the column: its regressor gets no training row
    (1, SimpleImputer(keep_empty_features=True), RandomForestRegressor(n_estimators=2), ValueError,
     r"^Found array with 0 sample\(s\) \(shape=\(0, 2\)\) while a minimum of 1 is required"),
    (0, TSImputer(), LinearRegression(), ValueError, r"^Found array with 0 sample\(s\)"),
    # the base fill drops it: numpy cannot take out a column the fill no longer has
    (2, SimpleImputer(), Recorder(), IndexError, r"^index 2 is out of bounds for axis 1 with size 2$"),
])
def test_a_column_without_observed_cells_fails_in_the_regressor_or_numpy(table, position, base_imputer, base_model,
                                                                          error, match):
    X = table[1].copy()
    X[:, position] = np.nan
    imputer = PredictiveImputer(base_imputer=base_imputer, base_model=base_model)
    with pytest.raises(error, match=match) as info:
        imputer.fit(X)
    assert type(info.value) is error
    assert imputer.most_by_nan[0] == position                            # what fit set before the failure stays
    assert imputer._base_imputer is not base_imputer and imputer._base_model is not base_model  # the clones
    assert hasattr(imputer._base_imputer, "statistics_") or isinstance(base_imputer, TSImputer)  # the base fill ran
    assert len(imputer.estimators_) == (2 if error is IndexError else 3)
    assert not any(hasattr(e, "n_features_in_") or hasattr(e, "seen_") for e in imputer.estimators_)
    imputer.set_params(max_iter=0).fit(X)                                 # no pass: nothing to refuse


@pytest.mark.parametrize("param, value, error, match", [
    ("max_iter", None, TypeError, "'NoneType' object cannot be interpreted as an integer"),
    ("max_iter", 2.5, TypeError, "'float' object cannot be interpreted as an integer"),
    ("max_iter", "3", TypeError, "'str' object cannot be interpreted as an integer"),
    ("tol", None, TypeError, "'<' not supported between instances of 'float' and 'NoneType'"),
    ("tol", "a", TypeError, "'<' not supported"),
    ("missing_values", None, TypeError, "ufunc 'isnan' not supported"),
    ("missing_values", "a", TypeError, "ufunc 'isnan' not supported"),
    ("missing_values", 10**30, TypeError, "ufunc 'isnan' not supported"),
])
def test_bad_parameters_get_pythons_errors(table, param, value, error, match):
    imputer = PredictiveImputer(max_iter=3, base_model=Recorder()).set_params(**{param: value})
    with pytest.raises(error, match=match):
        imputer.fit(table[1])


@pytest.mark.parametrize("max_iter", [-10**30, np.int64(-1), np.array(0)])
def test_no_pass_below_one(table, max_iter):
    imputer = PredictiveImputer(max_iter=max_iter, base_model=Recorder()).fit(table[1])
    assert not any(hasattr(e, "seen_") for e in imputer.estimators_)


def test_transform_of_another_width_is_refused(table):
    imputer = PredictiveImputer(max_iter=1, base_model=Recorder()).fit(table[1])
    with pytest.raises(ValueError, match="X has 2 features"):
        imputer.transform(table[1][:, :2])


def test_scikit_learn_protocol(table):
    full, gappy = table
    imputer = PredictiveImputer(order=2, max_iter=2, base_model=LinearRegression())
    assert set(imputer.get_params(deep=False)) == set(PARAMS)
    twin = clone(imputer)
    assert twin.get_params(deep=False)["order"] == 2 and twin.base_model is not imputer.base_model
    assert repr(imputer) == "PredictiveImputer(base_model=LinearRegression(), max_iter=2, order=2)"
    pipe = make_pipeline(imputer, LinearRegression())
    grid = GridSearchCV(pipe, {"predictiveimputer__max_iter": [1, 3]}, cv=2, error_score="raise")
    grid.fit(gappy, full[:, 0])
    assert [p["predictiveimputer__max_iter"] for p in grid.cv_results_["params"]] == [1, 3]
    assert grid.best_estimator_[0].max_iter == grid.best_params_["predictiveimputer__max_iter"]
