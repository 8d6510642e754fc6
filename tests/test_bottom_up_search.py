"""AutoRegression: the search preset's constructor, its ensembles of the leaders,
the catalogued not-fitted errors, and a failed ensemble fit that keeps the
previous ensemble."""
import pickle

import numpy as np
import pytest
from sklearn.base import clone
from sklearn.exceptions import NotFittedError
from sklearn.linear_model import LinearRegression
from sklearn.metrics import r2_score
from sklearn.pipeline import Pipeline

from fakes.regressors import Recorder
from quorel_ts_libs.velk.estimators.regression.layered_regressor import StackRegressor
from quorel_ts_libs.velk.joint_optimizers.auto import base_auto
from quorel_ts_libs.velk.joint_optimizers.auto.bottom_up_search import AutoRegression

SETTINGS = {"level": "Early", "save_prefix": "bottom_up_search_output_",
            "execution_platform": "spark_node_random_search", "cv": 5, "scoring": None, "stages": None,
            "execution_time_per_pipeline": 2, "num_options_per_pipeline_for_random_search": 10,
            "num_option_per_pipeline_for_intelligent_search": 30, "total_execution_time": 10,
            "param_grid": None, "execution_round": 1}
BASE_KEYS = list(SETTINGS)[:10] + ["bayesian_paramgrid", "rbopt_paramgrid", "param_grid", "execution_round"]


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(3)
    X = rng.normal(size=(30, 3))
    return X, X @ np.array([1.0, 2.0, -1.0]) + 0.01 * rng.normal(size=30)


@pytest.fixture(scope="module")
def searched(data):
    return AutoRegression(cv=2).fit(*data)


@pytest.fixture
def base_calls(monkeypatch):
    calls = []
    real = base_auto.VELKAutoPipeline.__init__

    def record(self, *args, **kwargs):
        calls.append((args, list(kwargs.items())))
        real(self, *args, **kwargs)

    monkeypatch.setattr(base_auto.VELKAutoPipeline, "__init__", record)
    return calls


def test_constructor_passes_the_search_settings_then_extras(base_calls):
    auto = AutoRegression(cv=3, level="Late", extra_option="x")
    (args, kwargs), = base_calls
    expected = dict(SETTINGS, cv=3, level="Late", bayesian_paramgrid=None, rbopt_paramgrid=None)
    assert args == () and kwargs == [(k, expected[k]) for k in BASE_KEYS] + [("extra_option", "x")]
    assert {k: getattr(auto, k) for k in SETTINGS} == dict(SETTINGS, cv=3, level="Late")
    assert not hasattr(auto, "extra_option")
    assert auto.stacked_ensemble_estimator is None and auto.voting_ensemble_estimator is None
    assert auto._initialize_default_stages() is None

    with pytest.raises(TypeError, match="got multiple values for keyword argument 'bayesian_paramgrid'"):
        AutoRegression(bayesian_paramgrid={})
    assert len(base_calls) == 1                                # refused before the search was built


def test_scikit_learn_protocol(searched, data):
    assert AutoRegression().get_params() == SETTINGS
    twin = clone(AutoRegression(cv=2, stages=None))
    assert twin.get_params()["cv"] == 2
    X, y = data
    auto = pickle.loads(pickle.dumps(clone(searched).fit(X, y).fit_voting_ensemble(X, y, n_estimators=3)))
    assert r2_score(y, auto.predict_voting_ensemble(X)) > 0.95


def test_fit_returns_the_instance_and_predict_the_search_result(monkeypatch, searched, data):
    X, y = data
    np.testing.assert_array_equal(searched.predict(X), searched.best_estimator_.predict(X))
    monkeypatch.setattr(base_auto.VELKAutoPipeline, "fit", lambda self, X, y: "ignored")
    auto = AutoRegression()
    assert auto.fit(X, y) is auto


@pytest.mark.parametrize("method, message_id", [
    ("predict_stacked_ensemble", "QUORELTSLIBS0014E"),
    ("predict_stacked_ensemble_interval", "QUORELTSLIBS0014E"),
    ("predict_voting_ensemble", "QUORELTSLIBS0015E"),
    ("predict_voting_ensemble_interval", "QUORELTSLIBS0015E"),
])
def test_predict_before_the_ensemble_fit_is_not_fitted(recorder, method, message_id):
    with pytest.raises(NotFittedError) as ei:
        getattr(AutoRegression(), method)(np.zeros((2, 3)))
    assert ei.value.args == (message_id,) and recorder == [((), message_id)]


def test_stacked_and_voting_ensembles_of_the_leaders(monkeypatch, searched, data):
    X, y = data
    auto = clone(searched).fit(X, y)
    leaders = []
    real = auto.get_leaders
    monkeypatch.setattr(auto, "get_leaders", lambda n: leaders.append((n, real(n))) or leaders[-1][1])
    default_meta = AutoRegression.fit_stacked_ensemble.__defaults__[-1]

    assert auto.fit_stacked_ensemble(X, y, num_leader=2, n_estimators=3, aggr_type="mean") is auto
    stacked = auto.stacked_ensemble_estimator
    settings = ("n_estimators", "aggr_type", "bootstrap", "max_samples")
    assert [getattr(stacked, k) for k in settings] == [3, "mean", True, 1.0]
    (pipeline,) = stacked.base_model
    assert type(pipeline) is Pipeline and len(pipeline.steps) == 1
    stack = pipeline.steps[0][1]
    assert type(stack) is StackRegressor and stack.base_models is leaders[0][1] and leaders[0][0] == 2
    assert stack.meta_model is default_meta and stack.use_meta_features_only and stack.refit
    assert type(default_meta) is LinearRegression and not hasattr(default_meta, "coef_")   # only clones fitted

    assert auto.fit_voting_ensemble(X, y, num_leader=3, n_estimators=3) is auto
    assert auto.voting_ensemble_estimator.base_model is leaders[1][1] and auto.stacked_ensemble_estimator is stacked
    for predict in (auto.predict_stacked_ensemble, auto.predict_voting_ensemble):
        assert r2_score(y, predict(X)) > 0.95
    lo, hi = auto.predict_voting_ensemble_interval(X, 80).T
    assert np.all(lo <= hi)


def test_interval_methods_pass_the_percentile_on():
    class Ensemble:
        def predict_interval(self, X, percentile):
            return ("interval", X, percentile)

    auto = AutoRegression()
    auto.stacked_ensemble_estimator = auto.voting_ensemble_estimator = Ensemble()
    assert auto.predict_stacked_ensemble_interval("X") == ("interval", "X", 95)
    assert auto.predict_voting_ensemble_interval("X", prediction_percentile=50) == ("interval", "X", 50)


@pytest.mark.parametrize("kind", ["stacked", "voting"])
def test_a_failed_ensemble_fit_keeps_the_previous_ensemble(monkeypatch, searched, data, kind):
    X, y = data
    auto = clone(searched).fit(X, y)
    fit = getattr(auto, f"fit_{kind}_ensemble")
    predict = getattr(auto, f"predict_{kind}_ensemble")
    monkeypatch.setattr(auto, "get_leaders", lambda n: [Recorder(fail="fit")])
    with pytest.raises(RuntimeError, match="fit failed"):
        fit(X, y, n_estimators=2)
    with pytest.raises(NotFittedError):                        # still not fitted: nothing was kept
        predict(X)

    monkeypatch.setattr(auto, "get_leaders", lambda n: [Recorder()])
    fit(X, y, n_estimators=2)
    before = getattr(auto, f"{kind}_ensemble_estimator")
    monkeypatch.setattr(auto, "get_leaders", lambda n: [Recorder(fail="fit")])
    with pytest.raises(RuntimeError):
        fit(X, y, n_estimators=2)
    assert getattr(auto, f"{kind}_ensemble_estimator") is before
    np.testing.assert_array_equal(predict(X), before.predict(X))
