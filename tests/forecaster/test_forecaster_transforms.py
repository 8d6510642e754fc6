"""Forecaster: the forward passes through the transformer steps (fitting and
applying), the column bookkeeping after a column transformer, and the inverse
pass over the target transformers."""
import logging

import numpy as np
import pytest
from sklearn.base import BaseEstimator, TransformerMixin
from sklearn.pipeline import FeatureUnion
from sklearn.preprocessing import FunctionTransformer, StandardScaler

from fakes.forecaster_steps import RecordingModel, Scale, Settings, Widen
from quorel_ts_libs.deps.velk.preprocessing.transformer import DualTransformer
from quorel_ts_libs.deps.velk.preprocessing.ts_transformer import TargetTransformer
from quorel_ts_libs.deps.velk.time_series.pipeline._forecaster import Forecaster
from reference import forecaster as ref

MODULE = "quorel_ts_libs.deps.velk.time_series.pipeline._forecaster"
REDUCED = "Applying {} has reduced the number of columns. It may results in violation"


class FitThenTransform(BaseEstimator):
    """No fit_transform: fitted with (X, y), applied to X alone."""

    def fit(self, X, y=None):
        self.seen_ = y
        return self

    def transform(self, X):
        return X + 1


class Returns(TransformerMixin, BaseEstimator):
    """transform returns what `make(X)` gives."""

    def __init__(self, make=None):
        self.make = make

    def fit(self, X, y=None):
        return self

    def transform(self, X):
        return self.make(X)


def test_a_final_estimator_alone_leaves_everything_as_it_is():
    f = Forecaster([("m", RecordingModel())])
    X, y = np.ones((3, 2)), np.ones(3)
    for method in (f._forward_fit_data_transformation, f._forward_data_transformation):
        out = method(X, y)
        assert type(out) is tuple and out[0] is X and out[1] is y
    assert f._inverse_data_transformation(y) is y


def test_fitting_pass_chooses_the_way_each_step_is_fitted():
    plain, scale = FitThenTransform(), Scale(3.0)
    f = Forecaster([("plain", plain), ("scale", scale), ("std", StandardScaler()), ("m", RecordingModel())])
    X, y = np.arange(6.0).reshape(3, 2), np.arange(3.0)
    Xt, yt = f._forward_fit_data_transformation(X, y)
    assert plain.seen_ is y                                        # fit(X, y), then transform(X)
    np.testing.assert_array_equal(scale.fitted_with_[0], X + 1)     # fit(X, y) ...
    np.testing.assert_array_equal(yt, y * 3.0)                      # ... then transform(X, y): y replaced
    np.testing.assert_array_equal(Xt, StandardScaler().fit_transform((X + 1) * 3.0))


class GuardedFitTransform(FitThenTransform):
    """Its fit_transform raises a KeyError when read: there, as hasattr finds it."""

    @property
    def fit_transform(self):
        raise KeyError("guarded")


def test_a_fit_transform_that_raises_when_read_is_not_taken_for_missing():
    f = Forecaster([("guarded", GuardedFitTransform()), ("m", RecordingModel())])
    with pytest.raises(KeyError, match="guarded"):
        f._forward_fit_data_transformation(np.ones((3, 2)), np.ones(3))


@pytest.mark.parametrize("make, expected, new_y", [
    (lambda X: [[1.0]], lambda X: [[1.0]], None),                    # a list is X alone
    (lambda X: X * 2, lambda X: X * 2, None),
    (lambda X: (X, "new y", "ignored"), lambda X: X, "new y"),        # a tuple: X and y, the rest ignored
])
def test_applying_pass_splits_results(make, expected, new_y):
    X, y = np.ones((2, 2)), np.zeros(2)
    f = Forecaster([("t", Returns(make)), ("m", RecordingModel())])
    Xt, yt = f._forward_data_transformation(X, y)
    np.testing.assert_array_equal(Xt, expected(X))
    assert yt is (y if new_y is None else new_y)


def bookkeeping(first, later_windows=(5, [3, 2])):
    """first -> two later steps taking feature columns and lookback windows -> a final estimator that does too."""
    later = [Settings(names=("feature_columns", "lookback_win"), feature_columns=[0, 1], lookback_win=w)
             for w in later_windows]
    final = Settings(names=("feature_columns", "lookback_win"), feature_columns=[0, 1], lookback_win=5)
    skipped = Settings(names=("feature_columns",), feature_columns=[0, 1])
    steps = [("first", first), ("a", later[0]), ("skip", skipped), ("b", later[1]), ("m", final)]
    return Forecaster(steps), later, skipped, final


@pytest.mark.parametrize("first", [Widen(6), FeatureUnion([("keep", FunctionTransformer()),
                                                           ("two", FunctionTransformer(lambda X: X[:, :2]))])])
def test_columns_added_by_a_column_transformer_reach_the_later_steps(first):
    f, (a, b), skipped, final = bookkeeping(first)
    own = a.feature_columns
    f._forward_fit_data_transformation(np.ones((3, 4)))
    assert a.feature_columns == [0, 1, 4, 5] and a.lookback_win == [5, 5, 1, 1]
    assert b.feature_columns == [0, 1, 4, 5] and b.lookback_win == [3, 2, 1, 1]
    assert own == [0, 1]                                             # new lists, the old ones untouched
    assert skipped.feature_columns == [0, 1] and final.feature_columns == [0, 1] and final.lookback_win == 5


@pytest.mark.parametrize("width, logged", [(4, False), (3, True)])
def test_a_column_transformer_that_keeps_or_drops_columns(width, logged, caplog):
    f, (a, b), _, _ = bookkeeping(Widen(width))
    with caplog.at_level(logging.INFO, logger=MODULE):
        f._forward_fit_data_transformation(np.ones((3, 4)))
    assert a.feature_columns == [0, 1] and a.lookback_win == [5, 5] and b.lookback_win == [3, 2]
    assert [r.getMessage() for r in caplog.records] == ([REDUCED.format("first")] if logged else [])


def test_other_transformers_leave_later_steps_alone_and_log_dropped_columns(caplog):
    f, (a, _), _, _ = bookkeeping(Returns(lambda X: np.hstack([X, X])))
    f.steps.insert(1, (7, Returns(lambda X: X[:, :1])))               # the name goes out as a string
    with caplog.at_level(logging.INFO, logger=MODULE):
        f._forward_fit_data_transformation(np.ones((3, 4)))
    assert a.feature_columns == [0, 1] and a.lookback_win == 5
    assert [(r.levelname, r.getMessage()) for r in caplog.records] == [("INFO", REDUCED.format(7))]


# ---- inverse pass -------------------------------------------------------------------
class Undo(TargetTransformer):
    """inverse_transform returns `out` (or y + 1) and logs its name."""

    def __init__(self, out=None, log=None, name="target"):
        self.out, self.log, self.name = out, log, name

    def inverse_transform(self, y):
        if self.log is not None:
            self.log.append((self.name, y))
        return self.out if self.out is not None else y + 1


class UndoDual(DualTransformer):
    def __init__(self, log=None):
        self.log = log

    def inverse_transform(self, y):
        self.log.append(("dual", y))
        return y * 10


def inverse(out, pred_win, targets=(0, 1)):
    f = Forecaster([("t", Undo(out)), ("m", RecordingModel())], pred_win=pred_win, target_columns=list(targets))
    return f._inverse_data_transformation(np.zeros(1))


def test_inverse_examples():
    assert inverse(np.arange(6.0), 1).shape == (3, 2)
    y = np.array([[0, 1, 2], [10, 11, 12], [20, 21, 22], [30, 31, 32], [40, 41, 42]])
    np.testing.assert_array_equal(inverse(y, 3), [[0, 10, 1, 11, 2, 12], [20, 30, 21, 31, 22, 32]])
    empty = inverse(np.ones((1, 3)), 3)
    assert empty.shape == (0,) and empty.dtype == np.float64
    with pytest.raises(ZeroDivisionError):
        inverse(np.ones((4, 3)), 3, targets=())


@pytest.mark.parametrize("y, n", [
    (np.random.default_rng(0).normal(size=(3001, 24)), 3),           # float64, a partial block dropped
    (np.arange(40, dtype=np.float32).reshape(10, 4), 2),
    (np.arange(40).reshape(20, 2)[::2], 5),                          # int, strided rows
    (np.arange(12.0), 4),                                            # one-dimensional
    (np.arange(24.0).reshape(6, 4).astype(object), 2),               # object: numpy's way
    (np.array([[1 + 2j, 3j], [4, 5]]), 1),
])
def test_regrouping_matches_numpy(y, n):
    out = inverse(y, 2, targets=range(n))
    expected = ref.regroup(y, n)
    assert out.dtype == expected.dtype
    np.testing.assert_array_equal(out, expected)


def test_inverse_visits_target_and_dual_transformers_last_first():
    log = []
    f = Forecaster([("target", Undo(log=log)), ("skip", StandardScaler()), ("dual", UndoDual(log)),
                    ("m", RecordingModel())], pred_win=1, target_columns=[0])
    out = f._inverse_data_transformation(np.ones((2, 1)))
    assert [name for name, _ in log] == ["dual", "target"]
    np.testing.assert_array_equal(log[1][1], np.full((2, 1), 10.0))
    np.testing.assert_array_equal(out, np.full((2, 1), 11.0))
