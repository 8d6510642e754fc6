"""quorel_ts_libs.utils.horizon_chain: TSPipeline construction, fit, future
exogenous values, recursive prediction and the upgrade of older pickles."""
import inspect
import logging
import os
import pathlib
import pickle
import re
import subprocess
import sys
import textwrap

import numpy as np
import pandas as pd
import pytest
from sklearn.base import clone
from sklearn.linear_model import Ridge
from sklearn.model_selection import GridSearchCV
from sklearn.pipeline import Pipeline
from sklearn.preprocessing import FunctionTransformer

import reference.horizon_chain as reference
from fakes.forecasters import Ensembler, IndexRecorder, LagMeanForecaster, Passthrough, StepForecaster
from quorel_ts_libs.transforms.imputers import PreviousImputer
from quorel_ts_libs.utils import horizon_chain as hc
from quorel_ts_libs.utils.horizon_chain import TSPipeline
from quorel_ts_libs.utils.score import Score

MOD = "quorel_ts_libs.utils.horizon_chain"
TESTS = pathlib.Path(__file__).resolve().parent


_GET_MESSAGE = hc.Messages.get_message  # the catalog itself, not the recorder


def text(message_id, *args):
    return _GET_MESSAGE(*args, message_id=message_id)


def logs(caplog, level=logging.DEBUG):
    return [(r.levelname, r.getMessage()) for r in caplog.records if r.name == MOD and r.levelno >= level]


def steps(horizon=1, n_targets=1, final=None):
    return [("pass", IndexRecorder()), ("model", final or StepForecaster(horizon, n_targets))]


def calls(pipe):
    return pipe.steps[-1][1].calls_


# ---- module and class ------------------------------------------------------------
def test_module_and_class():
    assert TSPipeline.__bases__ == (Pipeline,) and TSPipeline.__module__ == MOD
    assert type(TSPipeline) is type(Pipeline)
    assert hc.logger is logging.getLogger(MOD) and hc.Score is Score
    body = [k for k, v in vars(TSPipeline).items() if callable(v)]
    assert body == ["__init__", "__setstate__", "_get_exogenous_indices", "_get_future_exogenous",
                    "_save_exogenous_state", "_adjust_indices", "_remove_exogenous_features",
                    "_remove_unused_features", "fit", "predict"]
    assert "future exogenous" in TSPipeline.__doc__
    sig = inspect.signature(TSPipeline.__init__)
    assert list(sig.parameters) == ["self", "steps", "target_columns", "feature_columns", "prediction_horizon",
                                    "exogenous_state_", "kwargs"]
    assert str(inspect.signature(TSPipeline.predict)).startswith("(self, X: ")
    assert "**predict_params" in str(inspect.signature(TSPipeline.predict))
    assert "**fit_params" in str(inspect.signature(TSPipeline.fit))
    with pytest.raises(TypeError):
        TSPipeline(steps(), [0], [0], 1, None, "sixth")


# ---- construction ---------------------------------------------------------------------
@pytest.mark.parametrize("targets, features, exp_t, exp_f, exogenous", [
    ([3, 5], None, [3, 5], [], True),
    ([3, 5], -1, [0, 1], [0, 1], False),
    ([3, 5], -1.0, [0, 1], [0, 1], False),
    ([3, 5], [5, 3], [0, 1], [0, 1], False),
    ([3, 3], [3], [0, 1], [0, 1], False),
    ([3, 5], [3, 5, 7], [3, 5, 7], [3, 5, 7], True),
    (None, None, [], [], False),
    ([], 0, [], [], False),
])
def test_construction(targets, features, exp_t, exp_f, exogenous):
    p = TSPipeline(steps(), targets, features)
    if exogenous and features:
        assert p.target_columns is targets and p.feature_columns is features
        exp_t = targets
    assert p.target_columns == exp_t and p.feature_columns == exp_f
    assert p.is_exogenous_pipeline_ is exogenous
    if not exogenous:
        assert p.target_columns is not p.feature_columns
    if targets and not exogenous:
        assert p.target_columns is not targets                     # renumbered, a new list
    assert p.prediction_horizon == 1 and p.exogenous_state_ is None and p.future_exogenous_cache_ is None
    assert p.feature_columns_names is None
    assert isinstance(p.default_exogenous_model_, PreviousImputer)
    assert p.default_exogenous_model_.default_value == 0


def test_construction_keywords_and_own_imputers():
    state = np.array([1.0])
    p = TSPipeline(steps(), [0], [0, 1], prediction_horizon=0, exogenous_state_=state,
                   feature_columns_names=["a", "b"], verbose=True)
    assert p.feature_columns_names == ["a", "b"] and p.verbose is True and p.memory is None
    assert p.prediction_horizon == 0 and p.exogenous_state_ is state
    assert p.default_exogenous_model_ is not TSPipeline(steps(), [0]).default_exogenous_model_
    with pytest.raises(TypeError):
        TSPipeline(steps(), [0], bogus=1)
    with pytest.raises(TypeError):
        TSPipeline(steps(), [0], 5)                                # a number other than -1
    with pytest.raises(ValueError):
        TSPipeline(steps(), np.array([0, 1]))                      # truth value undecidable


# ---- scikit-learn estimator protocol --------------------------------------------------
@pytest.mark.parametrize("targets, features", [([2, 4], -1), ([0], [0, 1, 2]), ([3, 5], None), (None, None)])
def test_get_params_clone_repr(targets, features):
    p = TSPipeline(steps(3), targets, features, prediction_horizon=3, feature_columns_names=["x"], verbose=True)
    params = p.get_params(deep=False)
    assert sorted(params) == ["exogenous_state_", "feature_columns", "prediction_horizon", "steps", "target_columns"]
    assert params["target_columns"] is p.target_columns
    c = clone(p)
    assert type(c) is TSPipeline and c is not p
    assert c.target_columns == p.target_columns and c.feature_columns == p.feature_columns
    assert c.is_exogenous_pipeline_ == p.is_exogenous_pipeline_
    assert c.feature_columns_names is None and c.steps[1][1] is not p.steps[1][1]
    assert repr(p).startswith("TSPipeline(") and "prediction_horizon=3" in repr(p)


def test_grid_search_over_a_step_parameter():
    rng = np.random.default_rng(0)
    X = rng.normal(size=(60, 2))
    y = X @ np.array([1.5, -2.0]) + 0.01 * rng.normal(size=60)
    pipe = TSPipeline([("id", FunctionTransformer()), ("ridge", Ridge())], [0, 1], -1)
    gs = GridSearchCV(pipe, {"ridge__alpha": [0.01, 100.0]}, cv=3, n_jobs=2).fit(X, y)
    assert gs.best_params_ == {"ridge__alpha": 0.01}
    assert isinstance(gs.best_estimator_, TSPipeline)
    assert gs.best_estimator_.predict(X[:5]).shape == (5,)


def test_pickle_by_dotted_path():
    p = TSPipeline(steps(2, 2), [0, 1], [0, 1, 2], prediction_horizon=2).fit(np.arange(12.0).reshape(4, 3))
    data = pickle.dumps(p, protocol=pickle.HIGHEST_PROTOCOL)
    assert MOD.encode() in data and b"TSPipeline" in data
    q = pickle.loads(data)
    assert type(q) is TSPipeline and q.exogenous_state_.tolist() == [11.0]
    assert q.feature_columns_names == ["0", "1", "2"]


# ---- fit -------------------------------------------------------------------------------------
@pytest.mark.parametrize("bad", [None, [[1, 2]], pd.DataFrame({"a": [1.0, 2.0]})])
def test_fit_refuses_non_arrays(bad, recorder):
    p = TSPipeline(steps(), [0], -1)
    with pytest.raises(ValueError) as info:
        p.fit(bad)
    assert info.value.args == (text("QUORELTSLIBS0019E"),)
    assert recorder == [((), "QUORELTSLIBS0019E")]
    assert p.feature_columns_names is None


@pytest.mark.parametrize("given, expected", [
    (None, ["0", "1", "2", "3"]), (["a", "b", "c", "d"], ["a", "b", "c", "d"]), (["a", "b", "c"], ["0", "1", "2", "3"])])
def test_fit_names_columns(given, expected):
    p = TSPipeline(steps(), [0], [0, 1, 2], feature_columns_names=given).fit(np.ones((5, 4)))
    assert p.feature_columns_names == expected


@pytest.mark.parametrize("horizon", [0, -2, 0.5, -0.0, False, np.float64(0.25)])
def test_fit_refuses_a_horizon_below_1(horizon):
    p = TSPipeline(steps(), [0], [0, 1], prediction_horizon=horizon)
    assert p.prediction_horizon is horizon                              # stored unchanged
    with pytest.raises(ValueError, match="^prediction_horizon must be at least 1, got %s$" % re.escape(repr(horizon))):
        p.fit(np.ones((4, 2)))
    assert p.feature_columns_names is None and p.exogenous_state_ is None  # refused before any change


@pytest.mark.parametrize("horizon", [np.int64(2), 2.0, 2.5, float("nan"), "3", None, 2**63, np.array([0, 5])])
def test_fit_takes_every_other_horizon(horizon):
    p = TSPipeline(steps(), [0], [0, 1], prediction_horizon=horizon).fit(np.ones((4, 2)))
    assert p.prediction_horizon is horizon and p.exogenous_state_.tolist() == [1.0]


@pytest.mark.parametrize("horizon, window, n_calls", [(2.0, 4, 2), (2.0, 5, 3), (2.5, 4, 2), (np.float64(2.0), 7, 4)])
def test_a_float_horizon_forecasts_as_python_arithmetic_does(horizon, window, n_calls):
    p, X, _ = lag_pipeline(False, horizon)
    for new in (None, X[-12:] + 0.01):
        p.steps[-1][1].calls_ = []
        got = p.predict(None if new is None else new.copy(), forecast_window=window)
        want = reference.predict(p, None if new is None else new.copy(), forecast_window=window)
        assert got.shape == (window, 2) and np.array_equal(got, want)
    q = fitted([0], -1, horizon, 1, 1)
    assert q.predict(forecast_window=window).shape == (window, 1) and len(calls(q)) == n_calls
    assert q.predict(forecast_window=2).shape == (2, 1)                 # at or below the horizon: one call
    assert len(calls(q)) == n_calls + 1


def test_a_float_horizon_where_python_arithmetic_fails():
    p = fitted([0], -1, 2.0, 1, 1)
    with pytest.raises(ValueError) as info:                             # the window defaults to the horizon, 2.0
        p.predict()
    assert info.value.args == (text("QUORELTSLIBS0106E"),)
    with pytest.raises(TypeError, match="slice indices must be integers"):  # ph_train * i indexes the future rows
        p.predict(forecast_window=4, supporting_features=np.ones((4, 1)))
    ex = fitted([0], [0, 1], 2.0, 1, 2)
    with pytest.raises(TypeError, match="'float' object cannot be interpreted as an integer"):
        ex.predict(forecast_window=4)                                  # a future block of 4.0 rows
    assert len(calls(p)) == len(calls(ex)) == 0


def test_a_horizon_set_below_1_after_fitting_predicts_no_rows():
    p = fitted([0], -1, 2, 1, 1)
    p.prediction_horizon = -2                                           # range(ceil(4 / -2)) is empty
    X = np.arange(10.0)[:, None]
    assert p.predict(X, forecast_window=4).shape == (0, 1) and calls(p) == []
    with pytest.raises(TypeError, match="not subscriptable"):
        p.predict(forecast_window=4)                                   # None[0:4]


@pytest.mark.parametrize("given", [False, True])
def test_a_nan_horizon_fails_where_python_arithmetic_does(given):
    """nan is neither below, above nor equal to the window: the recursion's
    ceil(10 / nan) fails, as it does in Python, before any step predicts."""
    p = TSPipeline(steps(3), [0], -1, prediction_horizon=float("nan")).fit(np.arange(10.0)[:, None])
    X = np.arange(10.0)[:, None] if given else None
    with pytest.raises(ValueError, match="^cannot convert float NaN to integer$"):
        p.predict(X, forecast_window=10)
    with pytest.raises(ValueError, match="^cannot convert float NaN to integer$"):
        reference.predict(p, X, forecast_window=10)
    with pytest.raises(ValueError) as info:                             # no window: the horizon, no int
        p.predict(X)
    assert info.value.args == (text("QUORELTSLIBS0106E"),)
    assert calls(p) == []
    p.prediction_horizon = float("inf")                                 # ceil(10 / inf) == 0: below the horizon
    assert p.predict(X, forecast_window=10).shape == reference.predict(p, X, forecast_window=10).shape


def test_fit_exogenous_saves_last_row():
    X = np.arange(15.0).reshape(5, 3)
    p = TSPipeline(steps(), [0], [0, 1, 2])
    assert p._get_exogenous_indices() == [1, 2]
    assert p.fit(X) is p
    assert p.exogenous_state_.tolist() == [13.0, 14.0] and p.exogenous_state_.ndim == 1
    assert np.array_equal(p.steps[1][1].fit_X_, X)                     # all columns reach the steps
    assert not hasattr(p.steps[0][1], "adjusted_")                     # nothing pushed into the steps


class RecordingImputer(PreviousImputer):
    def __init__(self, leave_nan=False):
        super().__init__(default_value=0)
        self.leave_nan = leave_nan
        self.seen = []

    def transform(self, X):
        self.seen.append(np.array(X, copy=True))
        return np.array(X, copy=True) if self.leave_nan else super().transform(X)


def test_fit_exogenous_imputes_a_missing_last_value():
    X = np.arange(15.0).reshape(5, 3)
    X[-1, 2] = np.nan
    X[-1, 0] = np.nan                                                   # a target: not looked at
    p = TSPipeline(steps(), [0], [0, 1, 2])
    p.default_exogenous_model_ = imp = RecordingImputer()
    p.fit(X)
    assert p.exogenous_state_.tolist() == [13.0, 11.0]
    assert len(imp.seen) == 1 and imp.seen[0].shape == (5, 2)         # every row of the exogenous columns
    p.default_exogenous_model_ = RecordingImputer(leave_nan=True)
    with pytest.raises(ValueError, match="^Unable to properly save state for exogenous features$"):
        p.fit(X)
    assert p.exogenous_state_.tolist() == [13.0, 11.0]                 # unchanged
    clean = np.arange(15.0).reshape(5, 3)
    clean[-1, 0] = np.nan
    p.default_exogenous_model_ = imp = RecordingImputer()
    p.fit(clean)
    assert imp.seen == []


def test_fit_exogenous_without_exogenous_columns():
    p = TSPipeline(steps(), [3, 5]).fit(np.ones((4, 6)))
    assert p.exogenous_state_.shape == (0,)


def test_fit_non_exogenous_narrows_and_pushes_indices():
    X = np.arange(15.0).reshape(5, 3)
    p = TSPipeline(steps(), [1, 2], [2, 1])
    p.fit(X, y=None)
    assert np.array_equal(p.steps[1][1].fit_X_, X[:, [0, 1]])        # renumbered targets [0, 1]
    t, f = p.steps[0][1].adjusted_
    assert t is p.target_columns and f is p.feature_columns and t == f == [0, 1]
    assert not hasattr(p.steps[1][1], "adjusted_")


def test_adjust_indices():
    p = TSPipeline(steps(), [0], -1)
    assert p._adjust_indices() is None
    assert p.target_columns == [] and p.feature_columns == [] and p.target_columns is not p.feature_columns
    assert p.steps[0][1].adjusted_ == ([], [])
    ex = TSPipeline(steps(), [0], [0, 1])
    with pytest.raises(RuntimeError, match="^Should not call adjust_indices on an exogenous pipeline$"):
        ex._adjust_indices([7], [7])
    assert ex.target_columns == [0]
    outer = TSPipeline([("inner", ex), ("m", StepForecaster())], [0], -1)
    with pytest.raises(RuntimeError):
        outer.fit(np.ones((3, 1)))
    inner = TSPipeline(steps(), [0], -1)
    TSPipeline([("inner", inner), ("m", StepForecaster())], [0], -1)._adjust_indices([4], [4])
    assert inner.steps[0][1].adjusted_ == ([4], [4])                 # passed on by a nested pipeline


def test_column_helpers():
    p = TSPipeline(steps(), [1], [3, 1, 3])
    assert p._get_exogenous_indices() == [3, 3]
    assert p._remove_exogenous_features(None) is None
    X = np.arange(8.0).reshape(2, 4)
    assert np.array_equal(p._remove_exogenous_features(X), X[:, [1]])
    p.feature_columns_names = ["0", "1"]
    df = pd.DataFrame(np.ones((2, 3)), columns=["0", "1", "x"])
    assert list(p._remove_unused_features(df).columns) == ["0", "1"]
    p.feature_columns_names = ["1", "0"]
    assert list(p._remove_unused_features(df).columns) == ["1", "0"]
    same = pd.DataFrame(np.ones((2, 2)), columns=["p", "q"])
    assert p._remove_unused_features(same) is same and p._remove_unused_features(X) is X
    del p.feature_columns_names
    assert p._remove_unused_features(df) is df


# ---- future exogenous values ----------------------------------------------------------------
@pytest.fixture
def exo():
    """Trained horizon 3, one target and one exogenous column, saved state [5.0]."""
    p = TSPipeline(steps(3), [0], [0, 1], prediction_horizon=3, exogenous_state_=np.array([5.0]))
    p.default_exogenous_model_ = RecordingImputer()
    return p


def test_future_exogenous_from_state(exo, caplog):
    caplog.set_level(logging.DEBUG, logger=MOD)
    out = exo._get_future_exogenous(None, None, ph_requested=7, ignored="x")
    seen = exo.default_exogenous_model_.seen[0]
    assert seen.shape == (10, 1) and seen[0, 0] == 5.0 and np.isnan(seen[1:]).all()
    assert out.shape == (9, 1) and (out == 5.0).all()
    assert out is exo.future_exogenous_cache_
    assert logs(caplog) == []
    assert exo._get_future_exogenous(None, None).shape == (3, 1)    # one trained horizon by default


@pytest.mark.parametrize("wanted, trained, rows", [(7, 3, 9), (6, 3, 6), (2, 5, 5), (1, 1, 1)])
def test_future_exogenous_rounds_to_whole_horizons(wanted, trained, rows):
    p = TSPipeline(steps(), [0], [0, 1], prediction_horizon=trained, exogenous_state_=np.array([1.0]))
    assert p._get_future_exogenous(None, None, ph_requested=wanted).shape == (rows, 1)


def test_future_exogenous_given_values(exo, caplog):
    caplog.set_level(logging.DEBUG, logger=MOD)
    given = np.arange(1.0, 13.0)[:, None]
    out = exo._get_future_exogenous(None, given, ph_requested=7)
    assert out[:, 0].tolist() == list(range(1, 10))
    assert logs(caplog) == [("WARNING", "Using the first 9 rows of provided future exogenous.")]
    out = exo._get_future_exogenous(None, given[:4], ph_requested=7)
    assert out[:, 0].tolist() == [1, 2, 3, 4, 4, 4, 4, 4, 4]
    two = TSPipeline(steps(3), [0], [0, 1, 2], prediction_horizon=3, exogenous_state_=np.array([5.0, 6.0]))
    g = np.array([[np.nan, 1.0], [2.0, np.nan], [np.nan, 3.0]])
    X = np.array([[0.0, 7.0, 8.0], [0.0, 9.0, np.nan]])
    out = two._get_future_exogenous(X, pd.DataFrame(g))
    assert out.tolist() == [[9.0, 1.0], [2.0, 1.0], [2.0, 3.0]]          # from X, then earlier given rows
    assert two._get_future_exogenous(None, g).tolist() == [[5.0, 1.0], [2.0, 1.0], [2.0, 3.0]]


def test_future_exogenous_with_observations(exo):
    X = np.column_stack([np.zeros(4), [1.0, 2.0, np.nan, np.nan]])
    out = exo._get_future_exogenous(X, None, ph_requested=5)
    seen = exo.default_exogenous_model_.seen[0]
    assert seen.shape == (1 + 4 + 6, 1) and seen[1:5, 0].tolist()[:2] == [1.0, 2.0]
    assert out.shape == (6, 1) and (out == 2.0).all()


@pytest.mark.parametrize("empty", [np.empty((0, 2)), np.empty((3, 0))])
def test_future_exogenous_empty_values_mean_none(exo, empty):
    assert (exo._get_future_exogenous(None, empty) == 5.0).all()


def test_future_exogenous_errors(exo, caplog):
    caplog.set_level(logging.DEBUG, logger=MOD)
    with pytest.raises(ValueError, match=r"^Provided future exogenous value must be None or have 1 columns\.$"):
        exo._get_future_exogenous(None, np.ones((12, 3)), ph_requested=7)
    assert logs(caplog) == [("WARNING", "Using the first 9 rows of provided future exogenous.")]
    assert exo.future_exogenous_cache_ is None
    with pytest.raises(ValueError):
        exo._get_future_exogenous(None, np.ones(3))                  # check_array refuses 1-D
    with pytest.raises(AttributeError):
        exo._get_future_exogenous(None, [[1.0]])                      # no shape
    exo.prediction_horizon = 0
    with pytest.raises(ZeroDivisionError):
        exo._get_future_exogenous(None, None)


def test_future_exogenous_verbose(exo, caplog):
    caplog.set_level(logging.DEBUG, logger=MOD)
    exo._get_future_exogenous(None, np.array([[1.0]]), verbose=True)
    fut = np.array([[1.0], [np.nan], [np.nan]])
    assert logs(caplog) == [
        ("INFO", "Future exogenous in: {} dtype: {}".format(fut, fut.dtype)),
        ("INFO", "Future exogenous out: {} dtype: {}".format(exo.future_exogenous_cache_, np.dtype("float64")))]


# ---- recursive prediction -------------------------------------------------------------------
def fitted(targets, features, horizon, n_targets, width, final=None, names=None):
    p = TSPipeline(steps(horizon, n_targets, final), targets, features, prediction_horizon=horizon,
                   feature_columns_names=names)
    return p.fit(np.arange(10.0 * width).reshape(10, width))


def test_predict_equal_and_shorter_windows():
    p = fitted([0], -1, 3, 1, 1)
    out = p.predict()
    assert out.tolist() == [[100.0], [101.0], [102.0]] and calls(p)[0][0] is None
    assert p.predict(forecast_window=None).shape == (3, 1)
    assert p.predict(forecast_window=2).tolist() == [[300.0], [301.0]]
    ex = fitted([0], [0, 1], 5, 1, 2)
    assert ex.predict(forecast_window=2).shape == (2, 1)
    assert calls(ex)[0][1].shape == (5, 1)                              # a whole trained horizon of future values
    assert ex.predict(forecast_window=True).shape == (1, 1)


@pytest.mark.parametrize("window", [0, -1, 2.5, "3", np.int64(3), 3.0, 2**63, 10**30])
def test_predict_refuses_bad_windows(window, recorder):
    p = fitted([0], -1, 1, 1, 1)
    with pytest.raises(ValueError) as info:
        p.predict(forecast_window=window)
    assert info.value.args == (text("QUORELTSLIBS0106E"),)
    assert recorder == [((), "QUORELTSLIBS0106E")]


@pytest.mark.parametrize("horizon, window, n_calls", [(3, 7, 3), (2, 6, 3), (1, 4, 4)])
def test_predict_recursion_without_future_values(horizon, window, n_calls):
    p = fitted([0], -1, horizon, 1, 1)
    out = p.predict(forecast_window=window)
    assert len(calls(p)) == n_calls and out.shape == (window, 1)
    assert calls(p)[0][0] is None
    for i in range(1, n_calls):                                          # each call sees everything predicted so far
        assert calls(p)[i][0].shape == (horizon * i, 1)
    X = np.arange(10.0)[:, None]
    p.steps[-1][1].calls_ = []
    out2 = p.predict(X, forecast_window=window)
    assert np.array_equal(out2, out) and np.array_equal(calls(p)[0][0], X)
    assert calls(p)[-1][0].shape == (10 + horizon * (n_calls - 1), 1)


def test_worked_example_exogenous():
    p = fitted([0, 1], [0, 1, 2], 3, 2, 3)
    X = np.arange(30.0).reshape(10, 3)
    future = np.array([[1000.0 + i] for i in range(9)])
    out = p.predict(X.copy(), forecast_window=7, supporting_features=future)
    assert out.shape == (7, 2)
    cs = calls(p)
    assert len(cs) == 3
    for i, (Xi, block) in enumerate(cs):
        assert block.tolist() == future[3 * i:3 * i + 3].tolist()
        assert Xi.shape == (10 + 3 * i, 3) and np.array_equal(Xi[:10], X)
    fed = cs[2][0][10:]                                                  # rows fed back: predictions then future values
    assert fed.tolist() == [[100.0, 100.1, 1000.0], [101.0, 101.1, 1001.0], [102.0, 102.1, 1002.0],
                            [200.0, 200.1, 1003.0], [201.0, 201.1, 1004.0], [202.0, 202.1, 1005.0]]
    assert out.tolist() == [[100.0, 100.1], [101.0, 101.1], [102.0, 102.1], [200.0, 200.1],
                            [201.0, 201.1], [202.0, 202.1], [300.0, 300.1]]
    assert X.tolist() == np.arange(30.0).reshape(10, 3).tolist()       # the caller's array is untouched


def test_non_exogenous_with_supporting_features(recorder, caplog):
    p = fitted([0], -1, 3, 1, 1)
    sf = np.full((6, 1), 7.0)
    out = p.predict(forecast_window=3, supporting_features=sf)
    assert recorder == [((), "QUORELTSLIBS0011W")]
    assert ("WARNING", text("QUORELTSLIBS0011W")) in logs(caplog)
    assert calls(p)[0][1] is None and out.shape == (3, 1)              # not used at or below the horizon
    out = p.predict(forecast_window=6, supporting_features=sf)
    assert calls(p)[1][1].tolist() == [[7.0]] * 3
    assert calls(p)[2][0].tolist() == [[200.0, 7.0], [201.0, 7.0], [202.0, 7.0]]
    assert out.tolist() == [[200.0], [201.0], [202.0], [300.0], [301.0], [302.0]]
    with pytest.raises(TypeError):                                       # verbose stays among the keywords
        p.predict(verbose=True)


@pytest.mark.parametrize("flag, warned", [(False, True), (True, False)])
def test_ensembler_warning(flag, warned, recorder):
    p = fitted([0], [0, 1], 1, 1, 2, final=Ensembler(1, 1, is_future_exogenous_pipeline_=flag))
    p.predict(supporting_features=np.ones((1, 1)))
    assert recorder == ([((), "QUORELTSLIBS0010W")] if warned else [])
    recorder.clear()
    p.predict()
    assert recorder == []


@pytest.mark.parametrize("exogenous", [True, False])
def test_predict_column_counts(exogenous, recorder):
    features = [0, 1, 2] if exogenous else [0, 1]
    targets = [0] if exogenous else [0, 1]
    p = fitted(targets, features, 1, len(targets), 4)
    if not exogenous:
        p.feature_columns = [0, 1, 2]                                   # three feature columns
    assert p.feature_columns_names == ["0", "1", "2", "3"]
    for width in (3, 4):
        p.predict(np.ones((2, width)))
    with pytest.raises(ValueError) as info:
        p.predict(np.ones((2, 5)), forecast_window=0)                    # checked before the window
    if exogenous:
        assert info.value.args == (text("QUORELTSLIBS0105E", 3, 5),)
        assert recorder == [((3, 5), "QUORELTSLIBS0105E")]
    else:
        assert info.value.args == (text("QUORELTSLIBS0107E", 2, 4, 5),)
        assert recorder == [((2, 4, 5), "QUORELTSLIBS0107E")]
    df = pd.DataFrame(np.ones((2, 5)), columns=["0", "1", "extra", "2", "3"])
    p.predict(df)
    assert calls(p)[-1][0].shape[1] == (4 if exogenous else 2)


def test_predict_column_counts_without_names(recorder):
    p = fitted([0], [0, 1], 1, 1, 2)
    del p.feature_columns_names
    p.predict(np.ones((1, 2)))
    with pytest.raises(ValueError) as info:
        p.predict(np.ones((1, 3)))
    assert info.value.args == (text("QUORELTSLIBS0105E", 2, 3),)
    q = TSPipeline(steps(), [0], [0, 1])
    with pytest.raises(TypeError):
        q.predict(np.ones((1, 3)))                                       # names None: len(None)


class GuardedNames(TSPipeline):
    """Without names, reading them raises a KeyError: hasattr lets that through."""

    def __getattr__(self, name):
        if name == "feature_columns_names":
            raise KeyError("guarded")
        raise AttributeError(name)


def test_names_that_raise_when_read_are_not_taken_for_missing():
    p = GuardedNames(steps(), [0], [0, 1]).fit(np.arange(20.0).reshape(10, 2))
    del p.feature_columns_names
    with pytest.raises(KeyError, match="guarded"):
        p._remove_unused_features(pd.DataFrame(np.ones((2, 3))))
    with pytest.raises(KeyError, match="guarded"):
        p.predict(np.ones((1, 3)))


# ---- the native recursion against the reference -----------------------------------------------
def lag_pipeline(exogenous, horizon):
    rng = np.random.default_rng(1)
    t = np.arange(300)
    X = np.column_stack([np.sin(t / 7) + 0.1 * rng.normal(size=300), np.cos(t / 5), rng.normal(size=300)])
    final = LagMeanForecaster(n_lags=8, horizon=horizon, n_targets=1 if exogenous else 2)
    p = TSPipeline([("pass", Passthrough()), ("model", final)], [0] if exogenous else [0, 1],
                   [0, 1, 2] if exogenous else -1, prediction_horizon=horizon)
    return p.fit(X), X, rng


@pytest.mark.parametrize("exogenous", [True, False])
@pytest.mark.parametrize("horizon, window", [(1, 1), (4, 2), (3, 7), (1, 25), (5, 40)])
@pytest.mark.parametrize("given", [False, True])
def test_matches_the_reference_bit_for_bit(exogenous, horizon, window, given):
    p, X, rng = lag_pipeline(exogenous, horizon)
    new = X[-12:] + 0.01 if given else None
    kw = dict(forecast_window=window)
    if exogenous:
        kw["supporting_features"] = rng.normal(size=(window // 2 + 1, 2))
    got = p.predict(None if new is None else new.copy(), **dict(kw))
    want = reference.predict(p, None if new is None else new.copy(), **dict(kw))
    assert got.shape == want.shape == (window, 1 if exogenous else 2)
    assert got.dtype == want.dtype and np.array_equal(got, want)


class Float32Forecaster(StepForecaster):
    def predict(self, X, supporting_features=None):
        return super().predict(X, supporting_features).astype(np.float32)


def test_other_dtypes_take_numpys_path():
    p = fitted([0, 1], [0, 1, 2], 2, 2, 3, final=Float32Forecaster(2, 2))
    got = p.predict(np.arange(6, dtype=np.int64).reshape(2, 3), forecast_window=5)
    p.steps[-1][1].calls_ = []
    want = reference.predict(p, np.arange(6, dtype=np.int64).reshape(2, 3), forecast_window=5)
    assert got.dtype == want.dtype and np.array_equal(got, want)


# ---- upgrade of older pickles ---------------------------------------------------------------------
class Final(StepForecaster):
    """A final estimator with recorded target columns and a prediction window."""

    def __init__(self, horizon=1, n_targets=1, target_column_indices=None, pred_win=None):
        super().__init__(horizon, n_targets)
        self.target_column_indices = target_column_indices
        self.pred_win = pred_win


def old_file(tmp_path, pipe, *missing):
    for name in missing:
        delattr(pipe, name)
    path = str(tmp_path / "old.pkl")
    assert Score.save(pipe, path)
    return path


NEW = ("is_exogenous_pipeline_", "target_columns", "feature_columns", "prediction_horizon")


def test_upgrade_infers_missing_settings(tmp_path, caplog):
    caplog.set_level(logging.DEBUG, logger=MOD)
    p = TSPipeline([("m", Final(3, 2, target_column_indices=[2, 4], pred_win=3))], [0], [0, 1], prediction_horizon=3)
    path = old_file(tmp_path, p, *NEW, "exogenous_state_", "future_exogenous_cache_")
    q = Score.load(path)
    assert q.is_exogenous_pipeline_ is False and q.prediction_horizon == 3 and q.exogenous_state_ is None
    assert q.target_columns == [2, 4] and q.feature_columns is q.target_columns
    assert q.target_columns is q.steps[-1][1].target_column_indices
    assert not hasattr(q, "future_exogenous_cache_")
    settings = {"is_exogenous_pipeline_": False, "feature_columns": [2, 4], "target_columns": [2, 4],
                "prediction_horizon": 3}
    import pprint
    assert logs(caplog) == [("INFO", "Inferring parameters"), ("INFO", pprint.pformat(settings))]


def test_upgrade_keeps_what_was_stored(tmp_path):
    p = TSPipeline([("m", Final(2, 1, target_column_indices=[2, 4]))], [0], -1)
    p.target_columns = [0]
    del p.steps[0][1].pred_win                                       # no window anywhere: 1
    q = Score.load(old_file(tmp_path, p, "is_exogenous_pipeline_", "feature_columns", "prediction_horizon"))
    assert q.target_columns == [0] and q.feature_columns == [2, 4] and q.prediction_horizon == 1


def test_upgrade_fallback_when_inference_fails(tmp_path, caplog):
    caplog.set_level(logging.DEBUG, logger=MOD)
    p = TSPipeline([("m", Passthrough())], [0], -1)                  # final step: no target columns
    p.steps[-1][1].prediction_horizon = 4
    q = Score.load(old_file(tmp_path, p, *NEW))
    assert q.target_columns == [] and q.feature_columns == [] and q.target_columns is not q.feature_columns
    assert q.prediction_horizon == 4 and q.is_exogenous_pipeline_ is False
    assert [m for _, m in logs(caplog)][:2] == ["Inferring parameters", "Encounter an issue inferring parameters"]
    assert logs(caplog)[1][0] == "WARNING"


def test_upgrade_fallback_error_fails_the_load(tmp_path):
    p = TSPipeline([("m", Passthrough())], [0], -1)
    path = old_file(tmp_path, p, *NEW)

    class Broken(Score):
        @classmethod
        def get_prediction_win(cls, pipeline_obj):
            raise RuntimeError("no window")

    orig = hc.Score
    hc.Score = Broken
    try:
        with pytest.raises(Exception, match="QUORELTSLIBS0001E") as info:
            Score.load(path)
        assert isinstance(info.value.__context__, RuntimeError)
    finally:
        hc.Score = orig


def test_current_pickles_load_unchanged(tmp_path, caplog):
    caplog.set_level(logging.DEBUG, logger=MOD)
    p = fitted([0], [0, 1], 2, 1, 2)
    q = Score.load(old_file(tmp_path, p))
    assert logs(caplog) == [] and q.exogenous_state_.tolist() == p.exogenous_state_.tolist()
    q = Score.load(old_file(tmp_path, p, "exogenous_state_"))
    assert q.exogenous_state_ is None and logs(caplog) == []
    assert q.target_columns == [0] and q.is_exogenous_pipeline_ is True


def test_setstate_signature():
    assert str(inspect.signature(TSPipeline.__setstate__)) == "(self, state)"
    p = TSPipeline.__new__(TSPipeline)
    p.__setstate__(state={"steps": [("m", Final(1, 1, target_column_indices=[1]))]})
    assert p.target_columns == [1] and p.exogenous_state_ is None


def test_forecast_in_a_fresh_process(tmp_path):
    p, X, _ = lag_pipeline(True, 3)
    future = np.linspace(0, 1, 20)[:, None].repeat(2, axis=1)
    path = str(tmp_path / "model.pkl")
    assert Score.save(p, path)
    expected = p.predict(forecast_window=10, supporting_features=future)
    np.save(tmp_path / "future.npy", future)
    code = textwrap.dedent(f"""
        import sys, numpy as np
        sys.path.insert(0, {str(TESTS)!r})
        from quorel_ts_libs.utils.score import Score
        p = Score.load({path!r})
        out = p.predict(forecast_window=10, supporting_features=np.load({str(tmp_path / 'future.npy')!r}))
        np.save({str(tmp_path / 'out.npy')!r}, out)
    """)
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    assert np.array_equal(np.load(tmp_path / "out.npy"), expected)
