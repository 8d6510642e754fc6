"""Forecaster: fitting, the fit inputs, the interval regressor, and what a failed
fit leaves behind."""
import numpy as np
import pytest
from sklearn.base import BaseEstimator
from sklearn.exceptions import NotFittedError

from fakes.forecaster_steps import IntervalRegressor, LevelModel, RecordingModel, Settings
from forecaster_data import pipeline
from quorel_ts_libs.deps.velk.time_series.pipeline._forecaster import Forecaster
from reference import forecaster as ref


class Recorder(BaseEstimator):
    def fit(self, X, y=None):
        self.fit_args_ = (X, y)
        return self


@pytest.mark.parametrize("method, text", [("fit", "Set the lookback window to integer value"),
                                          ("_get_fit_X_y", "Set the lookback window")])
def test_a_lookback_window_is_required(method, text, X):
    step = Settings(names=("lookback_win",))
    f = Forecaster([("s", step), ("m", RecordingModel())], feature_columns=[0], target_columns=[1])
    with pytest.raises(Exception) as e:
        getattr(f, method)(X)
    assert type(e.value) is Exception and e.value.args == (text,)
    assert step.pushed == []


def test_a_state_space_estimator_needs_no_window_and_keeps_no_history(X):
    f = Forecaster([("m", LevelModel())], feature_columns=[0], target_columns=[0, 1], pred_win=2,
                   store_lookback_history=True)
    assert f.fit(X) is f
    assert not hasattr(f, "lookback_data_X")
    np.testing.assert_array_equal(f.steps[-1][1].level_, X[-1, :2])


def test_fit_feeds_the_prepared_input_to_history_and_steps(X):
    f = pipeline()
    assert f.fit(X, None) is f
    np.testing.assert_array_equal(f.lookback_data_X, ref.check_X(f, X)[-4:])
    assert f.lookback_data_X.dtype == object                          # taken before any transformer ran
    model = f.steps[-1][1]
    Xt, yt = f._get_fit_X_y(ref.check_X(f, X))
    np.testing.assert_array_equal(model.fit_args_[0], Xt)
    np.testing.assert_array_equal(model.fit_args_[1], yt)
    assert f.steps[2][1].lookback_win == 4 and f.steps[1][1].pred_win == 3   # settings pushed


def test_y_none_reaches_the_final_estimator_as_none(X):
    final = Recorder()
    Forecaster([("m", final)], lookback_win=2, feature_columns=[0], target_columns=[1]).fit(X)
    assert final.fit_args_[1] is None


def test_get_fit_X_y_prepares_without_fitting_the_final_estimator(X):
    regressor = IntervalRegressor()
    f = pipeline(pred_interval_regressor=regressor)
    Xt, yt = f._get_fit_X_y(X)
    assert not hasattr(f.steps[-1][1], "fit_args_") and regressor.estimator is None
    assert f.lookback_data_X.dtype == np.float64                      # no _check_X on this path
    assert Xt.shape == (80 - 4 - 3 + 1, 4 * 3 + 3) and yt.shape == (74, 6)


def test_the_interval_regressor_is_fitted_on_a_fresh_clone(X):
    regressor = IntervalRegressor()
    f = pipeline(pred_interval_regressor=regressor).fit(X)
    final, first = f.steps[-1][1], regressor.estimator
    assert first is not final and first.get_params() == final.get_params()
    assert not hasattr(final, "fit_args_")
    Xt, yt = f._get_fit_X_y(ref.check_X(f, X))
    np.testing.assert_array_equal(regressor.fit_args_[0], Xt)
    np.testing.assert_array_equal(regressor.fit_args_[1], yt)
    f.fit(X)
    assert regressor.estimator is not first


# ---- a fit that fails part way ------------------------------------------------------
class Breaks(RecordingModel):
    def fit(self, X, y):
        raise RuntimeError("cannot fit")


@pytest.mark.parametrize("call", [
    lambda f, X: f.predict(),
    lambda f, X: f.predict(X[:10], prediction_type="sliding"),
    lambda f, X: f._get_predict_X(X[:10]),
    lambda f, X: f.predict_interval(X[:10]),
    lambda f, X: f.score(X[:10]),
])
def test_a_failed_refit_is_refused_until_a_fit_succeeds(call, X):
    f = pipeline(pred_interval_regressor=IntervalRegressor()).fit(X[:40])
    f.steps[-1] = ("model", Breaks())
    with pytest.raises(RuntimeError, match="cannot fit"):
        f.fit(X[40:])                           # history and transformers now hold the new data
    with pytest.raises(NotFittedError, match="its last fit failed"):
        call(f, X)
    f.steps[-1] = ("model", RecordingModel())
    f.fit(X[40:])
    call(f, X)


def _raise(*args, **kwargs):
    raise RuntimeError("cannot fit")


def _store_then_fail(f):
    def store(X):
        f.lookback_data_X = X[-4:].copy()
        _raise()
    return store


def _later_steps_told(f):
    f.target_columns = [0]                     # the scaler takes the new columns, then the differencer fails
    return "steps.1.set_params"


# Where the next fit fails, and whether the earlier fit must then be refused.
BREAKS = {
    "first set_params": (lambda f: "steps.0.set_params", False),
    "a later set_params, settings unchanged": (lambda f: "steps.1.set_params", False),
    "a later set_params after a changed step": (_later_steps_told, True),
    "history store, nothing written": (lambda f: "_store_lookback_history_X", False),
    "history store, written": (lambda f: ("_store_lookback_history_X", _store_then_fail(f)), True),
    "a transformer's fit": (lambda f: "steps.1.fit_transform", True),
    "the final estimator's fit": (lambda f: "steps.3.fit", True),
}


@pytest.mark.parametrize("method", ["fit", "_get_fit_X_y"])
@pytest.mark.parametrize("where", list(BREAKS))
def test_a_failed_refit_is_refused_only_once_something_changed(where, method, X, monkeypatch):
    f = pipeline().fit(X[:40])
    before = f.predict()
    make_break, refused = BREAKS[where]
    target = make_break(f)
    target, replacement = target if isinstance(target, tuple) else (target, _raise)
    owner, name = f, target
    if target.startswith("steps."):
        _, i, name = target.split(".")
        owner = f.steps[int(i)][1]
    monkeypatch.setattr(owner, name, replacement)
    new_X = X[40:] if method == "fit" else ref.check_X(f, X[40:])
    if method == "_get_fit_X_y" and owner is f.steps[-1][1]:
        getattr(f, method)(new_X)              # never reached: _get_fit_X_y fits no final estimator
        f.predict()
    else:
        with pytest.raises(RuntimeError, match="cannot fit"):
            getattr(f, method)(new_X)
        if refused:
            with pytest.raises(NotFittedError, match="its last fit failed"):
                f.predict()
        else:
            np.testing.assert_array_equal(f.predict(), before)
    monkeypatch.undo()
    f.target_columns = [0, 1]
    f.fit(X[40:])
    assert f.predict().shape == before.shape


def test_a_fit_refused_before_any_change_keeps_the_previous_fit(X):
    f = pipeline().fit(X)
    before = f.predict()
    f.lookback_win = None
    with pytest.raises(Exception, match="Set the lookback window"):
        f.fit(X[:30])
    f.lookback_win = 4
    np.testing.assert_array_equal(f.predict(), before)
