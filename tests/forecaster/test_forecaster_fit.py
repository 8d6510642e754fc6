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


def test_a_fit_refused_before_any_change_keeps_the_previous_fit(X):
    f = pipeline().fit(X)
    before = f.predict()
    f.lookback_win = None
    with pytest.raises(Exception, match="Set the lookback window"):
        f.fit(X[:30])
    f.lookback_win = 4
    np.testing.assert_array_equal(f.predict(), before)
