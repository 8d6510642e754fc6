"""Forecaster: values that are not what a setting or an argument should hold get
the error the plain form gives (tests/reference/forecaster.py), never text of
the native layer."""
import numpy as np
import pytest

from fakes.forecaster_steps import IntervalRegressor, LagMaker, RecordingModel, Widen
from forecaster_data import pipeline, series
from quorel_ts_libs.deps.velk.time_series.pipeline._forecaster import Forecaster
from reference import forecaster as ref

X = series()
BAD = {"None": None, "str": "abc", "nan": float("nan"), "inf": float("inf"), "huge": 10**30, "float": 2.5,
       "negative": -2, "0-d": np.array(3.0), "3-d": np.zeros((2, 3, 4)), "empty": np.zeros((0, 4)),
       "object": object()}

# (ours, plain form) of one call on a fitted forecaster
CALLS = {
    "forecast": (lambda f: f.predict(X[:20]), lambda f: ref.predict(f, X[:20])),
    "from history": (lambda f: f.predict(), lambda f: ref.predict(f)),
    "rolling": (lambda f: f.predict(X[:20], prediction_type="rolling"),
                lambda f: ref.predict(f, X[:20], prediction_type="rolling")),
    "sliding": (lambda f: f.predict(X[:20], prediction_type="sliding"),
                lambda f: ref.predict(f, X[:20], prediction_type="sliding")),
    "interval": (lambda f: f.predict_interval(X[:20]), lambda f: ref.predict_interval(f, X[:20])),
    "score": (lambda f: f.score(X[:20]), lambda f: ref.score(f, X[:20])),
}
# Left to the forecaster: scoring with fewer than pred_win - 1 rows (it refuses, where the
# plain form builds ever more blocks); a look-ahead "list" that is a 3-d array.
OWN_CHOICE = {("pred_win", "huge", "score"), ("look_ahead_columns", "3-d", "forecast"),
              ("look_ahead_columns", "3-d", "from history")}
pytestmark = pytest.mark.filterwarnings("ignore::FutureWarning", "ignore::RuntimeWarning",
                                        "ignore::DeprecationWarning")
LEAKS = ("Unable to cast", "C++", "std::", "pybind11")


def outcome(call):
    try:
        call()
    except Exception as e:                                     # noqa: BLE001
        return type(e), str(e)
    return "ok"


@pytest.mark.parametrize("setting", ["pred_win", "target_columns", "feature_columns", "lookback_win",
                                     "look_ahead_columns", "store_lookback_history"])
def test_bad_settings_fail_as_the_plain_form(setting):
    differ = []
    for name, value in BAD.items():
        for call, (ours, plain) in CALLS.items():
            if (setting, name, call) in OWN_CHOICE:
                continue
            f = pipeline(pred_interval_regressor=IntervalRegressor()).fit(X)
            setattr(f, setting, value)
            got, expected = outcome(lambda: ours(f)), outcome(lambda: plain(f))
            if got != expected:
                differ.append((name, call, got, expected))
    assert differ == []


@pytest.mark.parametrize("call", [
    (lambda f, v: f.predict(v), lambda f, v: ref.predict(f, v)),
    (lambda f, v: f.predict(X[:20], v), lambda f, v: ref.predict(f, X[:20], v)),
    (lambda f, v: f.predict(X[:20], prediction_type=v), lambda f, v: ref.predict(f, X[:20], prediction_type=v)),
    (lambda f, v: f.predict_interval(v), lambda f, v: ref.predict_interval(f, v)),
    (lambda f, v: f.score(X[:20], sample_weight=v), lambda f, v: ref.score(f, X[:20], sample_weight=v)),
    (lambda f, v: f._check_X(v), lambda f, v: ref.check_X(f, v)),
], ids=["X", "supporting_features", "prediction_type", "interval X", "sample_weight", "_check_X"])
def test_bad_arguments_fail_as_the_plain_form(call):
    ours, plain = call
    f = pipeline(pred_interval_regressor=IntervalRegressor()).fit(X)
    differ = [(name, outcome(lambda: ours(f, v)), outcome(lambda: plain(f, v))) for name, v in BAD.items()]
    assert [d for d in differ if d[1] != d[2]] == []


@pytest.mark.parametrize("width, error, text", [
    (2.5, TypeError, "'float' object cannot be interpreted as an integer"),
    (float("inf"), TypeError, "'float' object cannot be interpreted as an integer"),
    (10**30, OverflowError, "cannot fit 'int' into an index-sized integer"),
])
def test_a_column_transformer_with_an_odd_width_fails_as_range_would(width, error, text):
    class Odd(Widen):
        def transform(self, X_):
            class Out:
                shape = (len(X_), width)
            return Out()

    f = Forecaster([("w", Odd(6)), ("lags", LagMaker()), ("m", RecordingModel())], feature_columns=[0, 1],
                   target_columns=[0], lookback_win=2, pred_win=1)
    with pytest.raises(error) as e:
        f.fit(X)
    assert str(e.value) == text and not any(k in str(e.value) for k in LEAKS)


@pytest.mark.parametrize("kwargs, weight", [(None, None), ({"sample_weight": 1}, [1.0] * 13)])
def test_scorer_keyword_errors_are_the_interpreters(kwargs, weight):
    f = pipeline(store_lookback_history=False, look_ahead_columns=[]).fit(X)
    f.scoring = type(f.scoring)(f.scoring._score_func, f.scoring._sign, {})
    f.scoring._kwargs = kwargs
    assert outcome(lambda: f.score(X[:20], sample_weight=weight)) == \
        outcome(lambda: ref.score(f, X[:20], sample_weight=weight))


# Future rows too many to hold: numpy's own refusal, as its form would allocate them.
# The arrays take no memory (no rows, or one value broadcast); only the result would.
WIDE, MANY = np.empty((0, 2**24)), np.broadcast_to(np.zeros((1, 1)), (2**24, 1))


@pytest.mark.parametrize("call", [
    (lambda f: f._add_exogenous_to_X(WIDE, MANY), lambda f: ref.add_exogenous(f, WIDE, MANY)),
    (lambda f: f.predict(WIDE, prediction_type="rolling"),
     lambda f: ref.predict(f, WIDE, prediction_type="rolling")),
], ids=["look-ahead rows", "zero rows"])
def test_too_many_future_rows_are_refused_in_numpys_words(call):
    ours, plain = call
    f = pipeline(pred_win=2**24, look_ahead_columns=[0], store_lookback_history=False)
    got = outcome(lambda: ours(f))
    assert got == outcome(lambda: plain(f)) and issubclass(got[0], (MemoryError, ValueError))


def test_an_object_table_without_rows_but_with_many_columns_is_prepared():
    wide = np.empty((0, 2**40), dtype=object)                 # no items, so no memory
    assert pipeline()._check_X(wide).shape == ref.check_X(pipeline(), wide).shape == (0, 2**40)
