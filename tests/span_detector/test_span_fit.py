"""WindowAD: module, construction, the settings pushed into the steps, lookback
history, forward transformations and fit."""
import inspect
import logging
import pickle

import numpy as np
import pandas as pd
import pytest
from sklearn.base import BaseEstimator, TransformerMixin, clone
from sklearn.pipeline import Pipeline

from fakes.detectors import FixedScores, SumScorer, TakesBoth, TakesLookback, Windows
from quorel_ts_libs.deps.velk.preprocessing.ts_transformer import TimeTensorTransformer
from quorel_ts_libs.deps.velk.time_series.pipeline import _span_detector as mod
from quorel_ts_libs.deps.velk.time_series.pipeline._span_detector import WindowAD
from span_helpers import make, series

MOD = "quorel_ts_libs.deps.velk.time_series.pipeline._span_detector"
DEFAULTS = dict(feature_columns=None, target_columns=None, lookback_win=None, pred_win=0, time_column=None,
                store_lookback_history=True, distance_metric="mse", observation_window=10, scoring_method="iid",
                scoring_threshold=10, scoring_noise_adjustment=None, reverse_windowing=False,
                aggregate_ad_score=False, aggregate_ad_labels=False, remove_past_ad_score=True)


def test_module_and_class():
    assert mod.np is np and mod.pd is pd and mod.Pipeline is Pipeline and mod.inspect is inspect
    assert mod.LOGGER is logging.getLogger(MOD)
    assert mod.TimeTensorTransformer is TimeTensorTransformer
    for name in ("AnomalyPipeline", "contextual_score", "chi_square_score", "q_score", "adaptive_window_score",
                 "window_score"):
        assert hasattr(mod, name)
    assert WindowAD.__bases__ == (Pipeline,) and WindowAD.__module__ == MOD
    methods = [k for k in vars(WindowAD) if not k.startswith(("__", "_abc")) or k == "__init__"]
    assert methods == [
        "__init__", "_store_lookback_history_X", "_add_lookback_history_to_X", "_set_steps_for_fit",
        "_forward_fit_data_transformation", "_validate_estimator", "set_anomaly_scoring_params", "fit",
        "_forward_data_transformation", "_predict_batch", "_predict_recent", "_predict_sliding",
        "_predict_empty_test", "_get_threshold", "_aggregate_ad_score", "_predict_anomaly_label",
        "_aggregate_ad_labels", "_adjust_anomaly_score", "predict", "anomaly_score", "_post_process_anomaly"]


def test_constructor_signature_and_settings():
    sig = inspect.signature(WindowAD)
    assert list(sig.parameters)[0] == "steps" and sig.parameters["steps"].default is inspect.Parameter.empty
    assert {k: p.default for k, p in list(sig.parameters.items())[1:]} == DEFAULTS
    assert all(p.kind is inspect.Parameter.KEYWORD_ONLY for p in list(sig.parameters.values())[1:])
    steps = [("m", SumScorer())]
    p = WindowAD(steps)
    params = p.get_params(deep=False)
    assert params.pop("steps") is steps and params == DEFAULTS
    assert WindowAD(steps=steps).steps is steps
    with pytest.raises(TypeError):
        WindowAD(steps, 3)
    with pytest.raises(TypeError):
        WindowAD()
    with pytest.raises(TypeError, match="bogus"):
        WindowAD(steps, bogus=1)


def test_sklearn_citizen_clone_pickle_repr():
    X = series()
    p = make(scoring_method="Contextual-Anomaly", scoring_threshold=5).fit(X)
    c = clone(p)
    assert c.get_params(deep=False).keys() == p.get_params(deep=False).keys() and c.scoring_threshold == 5
    assert not hasattr(c, "training_error_")
    q = pickle.loads(pickle.dumps(p))
    np.testing.assert_array_equal(q.predict(X[:30], prediction_type="batch"),
                                  p.predict(X[:30], prediction_type="batch"))
    assert repr(p).startswith("WindowAD(") and "scoring_method='Contextual-Anomaly'" in repr(p)
    assert p.get_params()["windows__lookback_win"] == 3                     # deep parameters of the steps
    p.set_params(windows__lookback_win=4, scoring_threshold=7)
    assert p.steps[0][1].lookback_win == 4 and p.scoring_threshold == 7
    assert p.set_anomaly_scoring_params("iid", scoring_threshold=2) is None
    assert (p.scoring_method, p.scoring_threshold) == ("iid", 2)


class Params(BaseEstimator, TransformerMixin):
    """A step that records its set_params calls."""

    def __init__(self, lookback_win=None, time_column=None, other=None):
        self.lookback_win, self.time_column, self.other = lookback_win, time_column, other
        self.calls = []

    def set_params(self, **params):
        self.calls.append(list(params.items()))
        return super().set_params(**params)

    def fit(self, X, y=None):
        return self

    def transform(self, X):
        return X


class NoPush(Params):
    def __init__(self, other=None):
        self.other = other
        self.calls = []


def test_settings_pushed_into_the_steps():
    some, none, windows = Params(), NoPush(), TimeTensorTransformer(pred_win=5)
    p = WindowAD([("a", some), ("b", none), ("w", windows), ("m", SumScorer())], lookback_win=2, pred_win=7,
                 time_column=0, feature_columns=[0], target_columns=[0], store_lookback_history=False)
    p.fit(np.arange(10.0).reshape(-1, 1))
    assert some.calls == [[("lookback_win", 2), ("time_column", 0)]]       # one call, in the pushed order
    assert none.calls == []
    assert (windows.lookback_win, windows.feature_columns, windows.pred_win) == (2, [0], 0)


def test_lookback_history():
    X = np.arange(20.0).reshape(10, 2)
    p = make(lookback_win=5).fit(X)
    np.testing.assert_array_equal(p.lookback_data_X_, X[-4:])
    assert np.shares_memory(p.lookback_data_X_, X)                           # a view, not a copy
    new = np.ones((2, 2))
    np.testing.assert_array_equal(p._add_lookback_history_to_X(new), np.vstack([X[-4:], new]))
    one = make(lookback_win=1).fit(X)
    assert one.lookback_data_X_ is None and one._add_lookback_history_to_X(new) is new
    for bad in ([[1.0, 2.0]], pd.DataFrame(new), None):
        with pytest.raises(Exception, match="^X needs to be a numpy array$"):
            p._add_lookback_history_to_X(bad)
    scalar = np.float64(1.0)
    assert one._add_lookback_history_to_X(scalar) is scalar                   # numpy scalars pass the type test
    off = make(lookback_win=5, store_lookback_history=False)
    for call in (off._store_lookback_history_X, off._add_lookback_history_to_X):
        with pytest.raises(Exception, match="^Lookback information is not stored inside model$"):
            call(new)


def test_fit_with_default_lookback_fails_on_the_comparison_unless_history_is_off():
    X = np.arange(10.0).reshape(-1, 1)
    p = WindowAD([("m", SumScorer())])
    with pytest.raises(TypeError, match="'>' not supported"):
        p.fit(X)
    assert p.train_shape_ == (10, 1)                                        # set before the failure
    q = WindowAD([("m", SumScorer())], store_lookback_history=False).fit(X)
    assert not hasattr(q, "lookback_data_X_") and q.training_error_.shape == (10, 1)


class WithTrainingError(SumScorer):
    def __init__(self, cut=0.0, training=None):
        super().__init__(cut)
        self.training = training

    def get_training_error(self):
        return self.training


class Both(SumScorer):
    def decision_function(self, X):
        raise AssertionError("anomaly_score comes first")


class Neither(BaseEstimator):
    anomaly_score = None                        # present but not true

    def fit(self, X):
        return self


@pytest.mark.parametrize("final, expected", [
    (FixedScores(scores=np.arange(96.0)), np.r_[[np.nan] * 4, np.arange(96.0)]),       # fewer scores: NaN on top
    (FixedScores(scores=np.arange(100.0).reshape(-1, 1)), np.arange(100.0)),              # as many: unchanged
    (WithTrainingError(training=np.full(100, 7.0)), np.full(100, 7.0)),                  # the estimator's own
    (WithTrainingError(training=None), np.arange(100.0)),                                 # None: scored instead
    (Both(), np.arange(100.0)),
])
def test_training_scores(final, expected):
    p = WindowAD([("m", final)], store_lookback_history=False).fit(np.arange(100.0).reshape(-1, 1))
    assert p.training_error_.shape == (100, 1)
    np.testing.assert_array_equal(p.training_error_[:, 0], expected)


def test_fit_failures():
    steps = [("a", Params()), ("m", Neither())]
    with pytest.raises(Exception, match="^The Estimator does not have decision_function or an anomaly_score "
                                        "function$"):
        WindowAD(steps, lookback_win=2).fit(np.zeros((5, 1)))
    assert steps[0][1].calls == []                                          # before any step is touched
    too_many = WindowAD([("m", FixedScores(scores=np.arange(6.0)))], store_lookback_history=False)
    with pytest.raises(ValueError, match="negative"):
        too_many.fit(np.zeros((5, 1)))
    with pytest.raises((TypeError, ValueError)):                             # a step that is no pair
        WindowAD([("a", Params()), "bad", ("m", SumScorer())], lookback_win=2).fit(np.zeros((5, 1)))


def test_forward_transformations():
    first, second, final = TakesLookback(lookback_win=2), TakesBoth(lookback_win=1), SumScorer()
    p = WindowAD([("a", first), ("b", second), ("m", final)], lookback_win=2, store_lookback_history=False)
    X, y = np.arange(6.0).reshape(-1, 1), np.arange(6.0)
    assert p.fit(X, y) is p
    assert first.fit_args_[1] is y                                          # y goes to the transformers only
    windows_of_windows = [[0, 1, 1, 2], [1, 2, 2, 3], [2, 3, 3, 4], [3, 4, 4, 5]]
    np.testing.assert_array_equal(final.fit_args_[0][0], windows_of_windows)
    assert final.fit_args_[1] == {} and len(final.fit_args_[0]) == 1         # fit(Xt): no y
    Xt = p._forward_data_transformation(X, True, 4)
    assert first.kwargs_ == {"lookback_win": 4}
    assert second.kwargs_ == {"is_lookback_appended": True, "lookback_win": 4}
    np.testing.assert_array_equal(Xt, windows_of_windows)                   # the first item of the pair
    assert first.seen_[-1] is not X                                         # the steps get a copy
    plain = Windows(lookback_win=2)
    out = WindowAD([("w", plain), ("m", SumScorer())])._forward_data_transformation(X, True, 4)
    assert out.shape == (5, 2)


def test_fit_without_fit_transform_uses_fit_then_transform():
    class FitOnly:
        def __init__(self):
            self.calls = []

        def fit(self, X, y=None):
            self.calls.append(("fit", y))
            return self

        def transform(self, X):
            self.calls.append(("transform",))
            return X * 2, "new y"

        def get_params(self, deep=True):
            return {}

    step, final = FitOnly(), SumScorer()
    WindowAD([("f", step), ("w", Windows()), ("m", final)], lookback_win=1, store_lookback_history=False).fit(
        np.ones((3, 1)), "y")
    assert step.calls == [("fit", "y"), ("transform",)]
    assert final.fit_args_[0][0].tolist() == [[2.0]] * 3
