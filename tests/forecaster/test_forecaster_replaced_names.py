"""Forecaster: with the module's `np` or `pd` replaced, the array work goes through
the replacement where the plain form calls numpy or pandas."""
import numpy as np
import pandas as pd
import pytest

from forecaster_data import pipeline
from quorel_ts_libs.deps.velk.time_series.pipeline import _forecaster as mod
from fakes.traced import Traced


@pytest.mark.parametrize("name, call, used", [
    ("np", lambda f, X: f._add_lookback_history_to_X(X[60:]), {"concatenate"}),
    ("np", lambda f, X: f._add_lookback_history_to_X(X[60:].astype(object)), {"concatenate"}),
    ("np", lambda f, X: f._add_exogenous_to_X(X[60:], np.arange(3.0)), {"full", "vstack"}),
    ("np", lambda f, X: f.predict(X[60:], prediction_type="rolling"), {"full", "concatenate"}),
    ("np", lambda f, X: f.predict(X[60:]), {"concatenate", "full", "vstack", "transpose", "array"}),
    ("pd", lambda f, X: f.predict(X[60:]), {"isnull"}),
    ("np", lambda f, X: f.score(X[60:]), {"hstack"}),
], ids=["history", "object history", "future rows", "rolling", "forecast", "forecast pd", "score"])
def test_a_replaced_library_is_used_where_the_plain_form_uses_it(X, monkeypatch, name, call, used):
    f = pipeline().fit(X[:60])
    want = call(f, X)
    traced = Traced({"np": np, "pd": pd}[name])
    monkeypatch.setattr(mod, name, traced)
    got = call(f, X)
    np.testing.assert_array_equal(np.asarray(got, dtype=float), np.asarray(want, dtype=float))
    assert used <= set(traced.asked)
