import multiprocessing
import pickle
import threading

import numpy as np
import pytest
from sklearn.base import clone
from sklearn.ensemble import IsolationForest

from quorel_ts_libs.deps.velk.anomaly_detection import moving_forest as M
from quorel_ts_libs.deps.velk.anomaly_detection.moving_forest import SlidingWindowAnomalyModel as SW


class Shift:
    """Scores a row by its first value minus the mean of the rows it was fitted on."""

    def __init__(self, fail_at=None):
        self.fail_at, self.threads = fail_at, set()

    def get_params(self, deep=True):
        return {"fail_at": self.fail_at}

    def set_params(self, **params):
        self.last_params = params
        return self

    def fit(self, X, y=None):
        if self.fail_at is not None and np.any(X[:, 0] == self.fail_at):
            raise ValueError("cannot fit this window")
        self.center_ = X[:, 0].mean()
        self.threads.add(threading.get_ident())
        return self

    def predict(self, X):
        return X[:, 0] - self.center_


def expected(x, start, train=100, gap=7, test=30):
    return np.mean(x[start + train + gap:start + train + gap + test] - x[start:start + train].mean())


@pytest.fixture
def series():
    return np.random.default_rng(0).normal(size=200).cumsum()


@pytest.mark.parametrize("rows, jump, nans, starts", [
    (200, 1, 137, range(0, 63)), (200, 2, 69, range(0, 63, 2)), (137, 1, 137, []), (0, 1, 137, []),
    (138, 1, 137, [0]), (150, 5, 28, range(0, 13, 5))])
def test_window_layout(series, rows, jump, nans, starts):
    x = np.resize(series, rows)
    out = SW(Shift(), jump=jump, n_jobs=1).fit(x).predict(x)
    assert len(out) == nans + len(starts) and all(np.isnan(v) for v in out[:nans])
    assert out[nans:] == pytest.approx([expected(x, s) for s in starts], rel=1e-12)


def test_one_dimension_is_one_column_and_threads_agree(series):
    flat = SW(Shift(), n_jobs=1).predict(series)
    learner = Shift()
    model = SW(learner, n_jobs=3)
    assert model.predict(series[:, None]) == flat
    assert model.DataP.shape == (200, 1)
    assert learner.threads and threading.get_ident() not in learner.threads     # pool threads


def expected_with_gaps(x, start, min_size=10):
    train, test = x[start:start + 100], x[start + 107:start + 137]
    train, test = train[~np.isnan(train)], test[~np.isnan(test)]
    if len(train) == 0 or len(test) == 0 or len(train) < min_size:
        return None
    return np.mean(test - train.mean())


@pytest.mark.parametrize("min_size", [10, 11])
def test_rows_with_nan_are_left_out(series, min_size):
    x = series.copy()
    x[0:90] = np.nan                       # start 0: exactly 10 complete training rows
    x[140:170] = np.nan                    # start 33: no complete test row; 34: one
    out = SW(Shift(), min_size=min_size, n_jobs=2).predict(x)[137:]
    want = [expected_with_gaps(x, s, min_size) for s in range(63)]
    assert (out[0] is None) == (min_size == 11) and out[33] is None and out[34] is not None
    assert [v is None for v in out] == [v is None for v in want]
    assert [v for v in out if v is not None] == pytest.approx([v for v in want if v is not None], rel=1e-12)
    for dtype in (np.float32, np.int64):   # float32 rows drop the same way; integers hold no NaN
        y = (x if dtype is np.float32 else np.nan_to_num(x)).astype(dtype)
        got = SW(Shift(), min_size=min_size, n_jobs=1).predict(y)[137:]
        ref = [expected_with_gaps(y.astype(np.float64), s, min_size) for s in range(63)]
        assert [v is None for v in got] == [v is None for v in ref]
        assert [v for v in got if v is not None] == pytest.approx([v for v in ref if v is not None], rel=1e-5)


def test_a_failing_window_scores_none(series):
    out = SW(Shift(fail_at=series[150]), n_jobs=2).predict(series)[137:]
    assert [v is None for v in out] == [s <= 150 < s + 100 for s in range(63)]
    assert out[0] == pytest.approx(expected(series, 0), rel=1e-12)


class Scores:
    def fit(self, X):
        return self


@pytest.mark.parametrize("methods, used", [
    (("anomaly_score", "decision_function", "predict_proba"), "anomaly_score"),
    (("decision_function", "predict_proba"), "decision_function"),
    (("predict_proba",), "predict_proba")])
def test_scoring_method_order(series, methods, used):
    learner = type("L", (Scores,), {m: (lambda name: lambda self, X: np.full((len(X), 2), len(name)))(m)
                                    for m in methods})()
    out = SW(learner, prediction_score=False, n_jobs=1).predict(series)
    assert out[137:] == [float(len(used))] * 63


def test_fit_once(series):
    learner = Shift()
    model = SW(learner, fit_once=True, n_jobs=1)
    assert all(v is None for v in model.predict(series)[137:])          # copies of an unfitted learner
    x = series.copy()
    x[:95] = np.nan
    out = model.fit(np.arange(10.0)[:, None]).predict(x)[137:]
    assert learner.center_ == 4.5
    assert out[0] is None and out[5] == pytest.approx(np.mean(x[112:142] - 4.5))   # min_size still applies


def test_default_learner_is_shared_and_labels_average(series):
    a, b = SW(), SW(fit_once=True, n_jobs=1)
    assert a.base_learner is b.base_learner and isinstance(a.base_learner, IsolationForest)
    b.fit(series[:50, None])
    assert hasattr(a.base_learner, "estimators_")
    out = b.predict(series[:140])
    assert set(out[137:]) <= {v / 30 for v in range(-30, 31, 2)}        # means of -1 / 1 labels


def test_settings(monkeypatch):
    monkeypatch.setattr(multiprocessing, "cpu_count", lambda: 13)
    assert SW(n_jobs=-3).get_params()["n_jobs"] == 13 and SW(n_jobs=0).n_jobs == 0
    assert clone(SW(Shift(), n_jobs=-1)).n_jobs == 13
    with pytest.raises(TypeError):
        SW(n_jobs=None)
    learner = Shift()
    model = SW(learner, train_window_size=50)
    assert model.set_params(base_learner__n_estimators=50, train_window_size=10) is model
    assert learner.last_params == {"n_estimators": 50} and model.train_window_size == 50
    model.set_params()
    assert learner.last_params == {}
    model = SW(IsolationForest()).set_params(base_learner__n_estimators=7)
    assert model.base_learner.n_estimators == 7
    assert pickle.loads(pickle.dumps(model)).get_params()["base_learner__n_estimators"] == 7


def test_errors(series):
    with pytest.raises(RuntimeError, match="^You must have model for training!$"):
        SW(None).fit(series)
    model = SW(None)
    with pytest.raises(RuntimeError, match="^You must have provided base learner for prediction!$"):
        model.predict(series)
    assert not hasattr(model, "DataP")
    with pytest.raises(Exception, match="^Base learner does not have predict method$"):
        SW(Scores()).predict(series)
    with pytest.raises(Exception, match="^Base learner does not have required function for anomaly score$"):
        SW(Scores(), prediction_score=False).predict(series)
    model = SW(Shift(), jump=0)
    with pytest.raises(ValueError):
        model.predict(series)
    assert model.DataP is series
    model.DataP = np.float64(3.0)
    with pytest.raises(Exception, match="^Error with number of column of Data$"):
        model.train_and_get_anomaly_score(0)
