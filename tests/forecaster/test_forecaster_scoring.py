"""Forecaster: prediction intervals and the multi-step score."""
import numpy as np
import pytest
from sklearn.metrics import mean_absolute_error

from fakes.forecaster_steps import FlatModel, IntervalRegressor, LagMaker, LevelModel, RecordingModel
from forecaster_data import pipeline
from quorel_ts_libs.deps.velk.time_series.pipeline._forecaster import Forecaster
from reference import forecaster as ref


@pytest.mark.parametrize("settings", [{}, {"store_lookback_history": False, "pred_win": 1},
                                      {"final": FlatModel()}])
@pytest.mark.parametrize("prediction_type", ["forecast", "rolling", "training", "sliding"])
def test_intervals_match_the_plain_form(settings, prediction_type, X):
    f = pipeline(pred_interval_regressor=IntervalRegressor(), **settings).fit(X[:60])
    out = f.predict_interval(X[60:], prediction_type)
    np.testing.assert_array_equal(out, ref.predict_interval(f, X[60:], prediction_type))


def test_intervals_lower_point_upper_by_target():
    X = np.arange(40.0).reshape(10, 4)
    f = Forecaster([("m", FlatModel())], feature_columns=[0], target_columns=[0, 1], lookback_win=1, pred_win=3,
                   pred_interval_regressor=IntervalRegressor(half_width=0.5)).fit(X[:1], np.arange(6.0)[None])
    out = f.predict_interval(X[:1])
    point = f.pred_interval_regressor.estimator.predict(np.vstack([X[:1], np.zeros((3, 4))]).astype(float))
    assert out.shape == (12, 6)     # 4 rows of Xt, each with 3 steps of 2 targets
    np.testing.assert_allclose(out[:, 2:4], point.reshape(-1, 2))
    np.testing.assert_allclose(out[:, :2], out[:, 2:4] - 0.5)
    np.testing.assert_allclose(out[:, 4:], out[:, 2:4] + 0.5)


def test_intervals_are_inverse_transformed_each_in_turn(X):
    calls = []

    class Spy(Forecaster):
        def _inverse_data_transformation(self, y=None):
            calls.append(np.array(y, copy=True))
            return super()._inverse_data_transformation(y)

    f = Spy(**pipeline(pred_interval_regressor=IntervalRegressor()).get_params(deep=False)).fit(X[:60])
    f.predict_interval(X[60:], "sliding")
    assert len(calls) == 3
    np.testing.assert_allclose(calls[1], calls[0] - 1.0)
    np.testing.assert_allclose(calls[2], calls[0] + 1.0)


def test_interval_forecast_appends_zero_rows_even_with_look_ahead_columns(X):
    f = pipeline(pred_interval_regressor=IntervalRegressor()).fit(X[:60])
    out = f.predict_interval(X[60:])
    rows = ref.rows_for(f, ref.check_X(f, X[60:]), "forecast", look_ahead=False)
    assert (rows[-3:] == 0.0).all()
    np.testing.assert_array_equal(out, ref.predict_interval(f, X[60:]))


def test_intervals_without_a_regressor_fail_after_the_transformation(X):
    f = pipeline().fit(X[:60])
    with pytest.raises(AttributeError, match="'NoneType' object has no attribute 'predict'"):
        f.predict_interval(X[60:])
    assert f.steps[1][1].levels_.shape == (1, 2)                       # the transformers ran


def test_intervals_of_a_state_space_estimator_are_not_available(X):
    f = Forecaster([("m", LevelModel())], feature_columns=[0], target_columns=[0], pred_win=1,
                   pred_interval_regressor=IntervalRegressor()).fit(X)
    with pytest.raises(NotImplementedError, match="state-space"):
        f.predict_interval(X)


# ---- score ------------------------------------------------------------------------------
class Capture:
    """A scorer whose score function records its arguments."""

    def __init__(self, sign=-1, **kwargs):
        self._sign, self._kwargs, self.calls = sign, kwargs, []

    def _score_func(self, y_true, y_pred, **kwargs):
        self.calls.append((y_true, y_pred, kwargs))
        return 2.0


class Fixed(Forecaster):
    """Predicts what it is told to, so the ground truth can be looked at alone."""

    def predict(self, X=None, supporting_features=None, prediction_type="forecast"):
        self.asked_ = (X, prediction_type)
        return "predictions"


def truth(values, targets, pred_win, lookback_win=0, history=False):
    scorer = Capture()
    f = Fixed([], target_columns=targets, pred_win=pred_win, lookback_win=lookback_win,
              store_lookback_history=history, feature_columns=[], scoring=scorer)
    assert f.score(np.asarray(values, dtype=float)) == -2.0
    assert f.asked_[1] == "sliding" and scorer.calls[0][1] == "predictions"
    return scorer.calls[0][0].astype(float)


@pytest.mark.parametrize("values, targets, pred_win, lookback_win, history, expected", [
    ([[1, 9], [2, 9], [3, 9]], [0], 1, 0, False, [[1], [2], [3]]),
    ([[10], [11], [12], [13], [14], [15]], [0], 3, 0, False, [[10, 11, 12], [11, 12, 13], [12, 13, 14], [13, 14, 15]]),
    ([[1, 5, 9], [2, 6, 9], [3, 7, 9]], [0, 1], 2, 0, False, [[1, 5, 2, 6], [2, 6, 3, 7]]),
    ([[1, 5, 9], [2, 6, 9], [3, 7, 9]], [1, 0], 2, 0, False, [[5, 1, 6, 2], [6, 2, 7, 3]]),
    ([[10], [11], [12], [13], [14]], [0], 2, 2, False, [[12, 13], [13, 14]]),   # the first two rows dropped
    ([[10], [11], [12], [13], [14]], [0], 2, 2, True, [[10, 11], [11, 12], [12, 13], [13, 14]]),
    ([[10], [11], [12]], [0], 2, -2, False, [[10, 11], [11, 12]]),           # a negative lookback drops none
])
def test_ground_truth(values, targets, pred_win, lookback_win, history, expected):
    np.testing.assert_array_equal(truth(values, targets, pred_win, lookback_win, history), expected)


def test_ground_truth_of_too_few_rows():
    assert truth([[1.0]], [0], 2).shape == (0, 2)                          # pred_win - 1 rows: no rows
    with pytest.raises(ValueError, match=r"^X must have at least pred_win - 1 = 2 rows to be scored, got 1$"):
        truth([[1.0]], [0], 3)


class Unchecked(Fixed):
    """Takes its input as it comes, so the ground truth sees every kind of array."""

    def _check_X(self, X):
        return X


@pytest.mark.parametrize("kind", ["float", "fortran", "object", "float32", "large"])
def test_ground_truth_of_other_layouts_match_numpy(kind):
    f = Unchecked([], target_columns=[2, 0], pred_win=4, lookback_win=0, feature_columns=[1], scoring=Capture())
    X = np.random.default_rng(0).normal(size=(20000 if kind == "large" else 50, 3))
    given = {"fortran": np.asfortranarray(X), "object": X.astype(object), "float32": X.astype(np.float32)}.get(kind, X)
    f.score(given)
    out, expected = f.scoring.calls[0][0], ref.ground_truth(f, given)
    assert out.dtype == expected.dtype
    np.testing.assert_array_equal(out, expected)


def test_score_matches_the_plain_form_and_passes_weights(X):
    f = pipeline().fit(X[:60])
    assert f.score(X[60:]) == ref.score(f, X[60:]) == f.score(X[60:], y=X[60:, :2]) < 0
    weights = np.linspace(1, 2, 18)
    assert f.score(X[60:], sample_weight=weights) == ref.score(f, X[60:], sample_weight=weights)


def test_a_perfect_forecast_scores_zero():
    X = np.column_stack([np.arange(30.0), np.arange(30.0) * 2])
    f = Forecaster([("lags", LagMaker()), ("m", RecordingModel(alpha=0.0))], feature_columns=[0],
                   target_columns=[1], lookback_win=1, pred_win=1).fit(X)
    assert f.score(X) == pytest.approx(0.0, abs=1e-9)


@pytest.mark.parametrize("kwargs, weight, seen", [
    ({}, None, {}),
    ({"multioutput": "raw_values"}, None, {"multioutput": "raw_values"}),
    ({"multioutput": "raw_values"}, [1.0], {"sample_weight": [1.0], "multioutput": "raw_values"}),
])
def test_scorer_keywords(kwargs, weight, seen):
    f = Fixed([], target_columns=[0], pred_win=1, lookback_win=0, feature_columns=[], scoring=Capture(**kwargs))
    f.score(np.ones((2, 1)), sample_weight=weight)
    assert f.scoring.calls[0][2] == seen and list(f.scoring.calls[0][2]) == list(seen)


@pytest.mark.parametrize("kwargs, weight, message", [
    (None, None, "argument after \\*\\* must be a mapping, not NoneType"),
    ({"sample_weight": 1}, [1.0], "got multiple values for keyword argument 'sample_weight'"),
])
def test_scorer_keyword_errors(kwargs, weight, message):
    scorer = Capture()
    scorer._kwargs = kwargs
    f = Fixed([], target_columns=[0], pred_win=1, lookback_win=0, feature_columns=[], scoring=scorer)
    with pytest.raises(TypeError, match=message):
        f.score(np.ones((2, 1)), sample_weight=weight)


def test_default_scorer_is_negative_mean_absolute_error(X):
    f = pipeline(store_lookback_history=False, look_ahead_columns=[]).fit(X[:60])
    y_gt = ref.ground_truth(f, ref.check_X(f, X[60:]))[4:]
    assert f.score(X[60:]) == -mean_absolute_error(y_gt, f.predict(X[60:], prediction_type="sliding"))
