"""Forecaster: forecasting by prediction type, from stored state and from new rows."""
import numpy as np
import pandas as pd
import pytest
from sklearn.base import BaseEstimator, TransformerMixin

from fakes.forecaster_steps import FlatModel, IntervalRegressor, LevelModel, RecordingModel
from forecaster_data import pipeline
from quorel_ts_libs.deps.velk.time_series.pipeline._forecaster import Forecaster
from reference import forecaster as ref

TOO_SHORT = "lookback window cannot be greater than the data-set size."
TYPES = ["forecast", "rolling", "training", "sliding", ""]


class Zeros(BaseEstimator):
    def fit(self, X, y=None):
        return self

    def predict(self, X):
        return np.zeros(len(X))


class Seen(TransformerMixin, BaseEstimator):
    """Passes X on, keeping a copy of what it was given last."""

    def fit(self, X, y=None):
        return self

    def transform(self, X):
        self.seen_ = None if X is None else np.array(X, copy=True)
        return X


@pytest.mark.parametrize("settings", [
    {},                                                                     # history, look-ahead column
    {"store_lookback_history": False, "look_ahead_columns": []},
    {"pred_win": 1, "look_ahead_columns": []},
    {"lookback_win": [2, 4, 1]},                                            # per-column windows
    {"pred_interval_regressor": IntervalRegressor()},
])
@pytest.mark.parametrize("prediction_type", TYPES)
def test_predictions_match_the_plain_form(settings, prediction_type, X):
    f = pipeline(**settings).fit(X[:60])
    new = X[60:]
    out = f.predict(new, prediction_type=prediction_type)
    np.testing.assert_array_equal(out, ref.predict(f, new, prediction_type=prediction_type))
    if prediction_type in ("forecast", "rolling"):
        assert out.shape[1] == 2
    np.testing.assert_array_equal(f._get_predict_X(new, prediction_type),
                                  ref.forward(f, ref.rows_for(f, ref.check_X(f, new), prediction_type,
                                                              look_ahead=False))[0])


@pytest.mark.parametrize("look_ahead", [[], [3]])
def test_forecasts_from_a_float_history(look_ahead, X):
    f = pipeline(look_ahead_columns=look_ahead).fit(X[:60])
    f.lookback_data_X = X[56:60]                          # as _get_fit_X_y keeps it: not prepared
    known = np.array([1.0, np.nan, 3.0])
    out = f.predict(supporting_features=known)
    np.testing.assert_array_equal(out, ref.predict(f, supporting_features=known))


def test_forecasts_follow_the_series():
    t = np.arange(120.0)
    X = np.column_stack([0.5 * t, 100 - t, np.zeros_like(t), t % 7])
    f = pipeline(final=RecordingModel(alpha=1e-9), lookback_win=3).fit(X[:100])
    np.testing.assert_allclose(f.predict(), [[50, 0], [50.5, -1], [51, -2]], atol=0.05)


def test_from_stored_history_alone():
    seen = Seen()
    X = np.arange(40.0).reshape(10, 4)
    f = Forecaster([("seen", seen), ("m", RecordingModel())], feature_columns=[0, 1], target_columns=[0, 1],
                   lookback_win=3, pred_win=2, store_lookback_history=True).fit(X, X[:, :2])
    out = f.predict()
    np.testing.assert_array_equal(seen.seen_, np.vstack([X[-3:], np.zeros((2, 4))]))
    assert out.shape == (5, 2)            # one 2-value prediction per input row, by target columns


@pytest.mark.parametrize("history, rows, window", [
    (False, 5, 5), (True, 1, 5), (True, 6, 5),   # history and new rows together, the newest last
])
def test_forecast_window(history, rows, window):
    seen = Seen()
    X = np.arange(80.0).reshape(20, 4)
    f = Forecaster([("seen", seen), ("m", RecordingModel())], feature_columns=[0], target_columns=[1],
                   lookback_win=5, pred_win=2, store_lookback_history=history).fit(X[:10], X[:10, 1])
    f.predict(X[10:10 + rows])
    joined = np.vstack([X[5:10], X[10:10 + rows]]) if history else X[10:10 + rows]
    np.testing.assert_array_equal(seen.seen_, np.vstack([joined[-window:], np.zeros((2, 4))]))


def test_forecast_needs_the_lookback_rows():
    f = Forecaster([("m", RecordingModel())], feature_columns=[0], target_columns=[0], lookback_win=3,
                   pred_win=0).fit(np.ones((5, 1)), np.ones(5))
    assert f.predict(np.ones((3, 1))).shape == (3, 1)                  # exactly enough; no zero rows
    for call in (f.predict, f._get_predict_X, f.predict_interval):
        with pytest.raises(Exception) as e:
            call(np.ones((2, 1)))
        assert type(e.value) is Exception and e.value.args == (TOO_SHORT,)


@pytest.mark.parametrize("prediction_type, rows", [("rolling", 4 + 6 + 2), ("sliding", 4 + 6), ("", 4 + 6),
                                                   ("training", 6)])
def test_rows_reaching_the_transformers(prediction_type, rows):
    seen = Seen()
    X = np.arange(80.0).reshape(20, 4)
    f = Forecaster([("seen", seen), ("m", RecordingModel())], feature_columns=[0], target_columns=[1],
                   lookback_win=4, pred_win=2, store_lookback_history=True).fit(X[:10], X[:10, 1])
    out = f.predict(X[10:16], prediction_type=prediction_type)
    assert len(seen.seen_) == rows and out.shape == (rows, 1)


@pytest.mark.filterwarnings("ignore::PendingDeprecationWarning")      # numpy's matrix
def test_look_ahead_values_fill_the_future_rows(X):
    f = pipeline().fit(X[:60])
    known = np.array([6.0, 0.0, 1.0])
    with_values = f.predict(X[60:], supporting_features=known)
    np.testing.assert_array_equal(with_values, ref.predict(f, X[60:], supporting_features=known))
    np.testing.assert_array_equal(f.predict(X[60:], supporting_features=np.matrix(known).T), with_values)
    assert not np.array_equal(f.predict(X[60:]), with_values)          # the stored means otherwise
    np.testing.assert_array_equal(f.predict(X[60:]), f.predict(X[60:], supporting_features=f.look_ahead_mean))


@pytest.mark.parametrize("look_ahead, cell", [([3], 0.0), ([], None)])
def test_missing_values_of_the_window_become_zero_with_look_ahead_columns(look_ahead, cell):
    seen = Seen()
    X = np.arange(40.0).reshape(10, 4)
    f = Forecaster([("seen", seen), ("m", Zeros())], feature_columns=[0, 1], target_columns=[0],
                   lookback_win=3, pred_win=2, store_lookback_history=True,
                   look_ahead_columns=look_ahead).fit(X, X[:, 0])
    new = X[:4].astype(object)
    new[-1, 2] = None
    new[-2, 2] = pd.NaT
    f.predict(new, supporting_features=np.array([1.0, np.nan]))
    window = seen.seen_
    assert window.shape == (5, 4)
    if cell is None:
        assert window[-3, 2] is None and window[-4, 2] is pd.NaT
    else:
        assert window[-3, 2] == 0.0 and window[-4, 2] == 0.0 and window[-1, 3] == 0.0 and window[-2, 3] == 1.0


def test_no_look_ahead_columns_given_as_none(X):
    f = pipeline(look_ahead_columns=None).fit(X[:60])
    assert not hasattr(f, "look_ahead_mean")
    np.testing.assert_array_equal(f.predict(X[60:]), pipeline(look_ahead_columns=[]).fit(X[:60]).predict(X[60:]))


def test_look_ahead_without_stored_means_is_an_attribute_error(X):
    f = pipeline(store_lookback_history=False).fit(X)
    with pytest.raises(AttributeError, match="look_ahead_mean"):
        f.predict(X[-10:])


def test_output_type_skips_the_inverse_pass(X):
    f = pipeline(final=FlatModel(output_type=None)).fit(X[:60])
    out = f.predict(X[60:], prediction_type="sliding")
    np.testing.assert_array_equal(out, f.steps[-1][1].predict(f._get_predict_X(X[60:], "sliding")).reshape(18, 6))


def test_the_interval_regressor_makes_the_prediction(X):
    regressor = IntervalRegressor()
    f = pipeline(pred_interval_regressor=regressor).fit(X[:60])
    f.predict(X[60:])
    assert regressor.alphas == [0.05] and not hasattr(f.steps[-1][1], "predict_args_")


@pytest.mark.parametrize("prediction_type, shape", [("forecast", (3, 2)), ("rolling", (3, 2)), ("sliding", (1, 6))])
def test_state_space_estimator(prediction_type, shape, X):
    model = LevelModel()
    f = Forecaster([("seen", Seen()), ("m", model)], feature_columns=[0], target_columns=[0, 1], pred_win=3,
                   store_lookback_history=True).fit(X)
    out = f.predict(X[:5], prediction_type=prediction_type)
    assert out.shape == shape and model.seen_[1] == prediction_type
    assert len(model.seen_[0]) == 5                                     # no history, no rows added
    np.testing.assert_array_equal(out.ravel(), np.tile(X[-1, :2], 3))


@pytest.mark.parametrize("where", ["instance", "class", "subclass"])
def test_methods_reach_one_another_through_the_instance(where, X, monkeypatch):
    seen, original = [], Forecaster._inverse_data_transformation

    def spy(self, y=None):
        seen.append(y.shape)
        return original(self, y)

    f = pipeline().fit(X[:60])
    if where == "instance":
        monkeypatch.setattr(f, "_inverse_data_transformation", spy.__get__(f))
    elif where == "class":
        monkeypatch.setattr(Forecaster, "_inverse_data_transformation", spy)
    else:
        f.__class__ = type("Sub", (Forecaster,), {"_inverse_data_transformation": spy})
    expected = ref.predict(f, X[60:])
    np.testing.assert_array_equal(f.predict(X[60:]), expected)
    assert seen == [(1, 6)]
