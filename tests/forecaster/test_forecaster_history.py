"""Forecaster: the stored lookback history and the look-ahead rows."""
import numpy as np
import pytest

from quorel_ts_libs.deps.velk.time_series.pipeline._forecaster import Forecaster
from reference import forecaster as ref

NO_HISTORY = "Lookback information is not stored inside model"


def keeper(lookback_win=3, **settings):
    return Forecaster([], lookback_win=lookback_win, store_lookback_history=True, **settings)


@pytest.mark.parametrize("rows, kept", [(10, [7, 8, 9]), (2, [0, 1])])
def test_store_keeps_a_copy_of_the_last_rows(rows, kept):
    X = np.arange(rows * 2.0).reshape(rows, 2)
    f = keeper()
    assert f._store_lookback_history_X(X) is None
    np.testing.assert_array_equal(f.lookback_data_X, X[kept])
    assert not np.shares_memory(f.lookback_data_X, X)
    assert not hasattr(f, "look_ahead_mean")


def test_look_ahead_means_over_the_stored_rows():
    X = np.zeros((5, 6))
    X[2:, 2] = [1.0, np.nan, 3.0]
    X[2:, 5] = 4.0
    f = keeper(look_ahead_columns=[2, 5], pred_win=3)
    f._store_lookback_history_X(X)
    np.testing.assert_array_equal(f.look_ahead_mean, [[2.0, 4.0]] * 3)


def test_zero_lookback_stores_nothing_and_adds_nothing():
    f = keeper(lookback_win=0, look_ahead_columns=[0], pred_win=1)
    f.look_ahead_mean = "earlier"
    f._store_lookback_history_X(np.ones((4, 2)))
    assert f.lookback_data_X is None and f.look_ahead_mean == "earlier"
    X = np.ones((2, 2))
    assert f._add_lookback_history_to_X(None) is None and f._add_lookback_history_to_X(X) is X


@pytest.mark.parametrize("method, args", [("_store_lookback_history_X", (np.ones((3, 1)),)),
                                          ("_add_lookback_history_to_X", (None,))])
def test_history_methods_need_the_setting(method, args):
    f = Forecaster([], lookback_win=None, store_lookback_history=False)   # raised before the lookback is read
    with pytest.raises(Exception) as e:
        getattr(f, method)(*args)
    assert type(e.value) is Exception and e.value.args == (NO_HISTORY,)
    assert not hasattr(f, "lookback_data_X")


@pytest.mark.parametrize("stored, given, rows", [
    ("object", "object", 4), ("float", "object", 4), ("object", "float", 4), ("float", "float", 4),
    ("float", "int", 4), ("float", "float", 40000),
])
def test_history_goes_in_front(stored, given, rows):
    f = keeper()
    f.lookback_data_X = np.arange(6.0).reshape(3, 2).astype(stored)
    X = (np.arange(rows * 2.0).reshape(rows, 2) + 100).astype(given)
    out = f._add_lookback_history_to_X(X)
    expected = ref.add_lookback_history(f, X)
    assert out.shape == (rows + 3, 2) and out.dtype == expected.dtype
    assert [(type(v), v) for v in out.ravel()] == [(type(v), v) for v in expected.ravel()]
    alone = f._add_lookback_history_to_X(None)
    alone[:] = -1
    assert f.lookback_data_X.min() == 0                        # a copy was handed out


def test_history_with_other_columns_is_numpy_s_error():
    f = keeper()
    f.lookback_data_X = np.ones((3, 2))
    with pytest.raises(ValueError, match="dimensions"):
        f._add_lookback_history_to_X(np.ones((1, 3)))


@pytest.mark.parametrize("X, exogenous, columns", [
    (np.arange(20.0).reshape(5, 4), np.array([7.0, 8.0]), [3]),
    (np.arange(20.0).reshape(5, 4).astype(object), np.array([[7.0, 1.0], [8.0, 2.0]]), [3, -4]),
    (np.arange(20.0).reshape(5, 4), np.array([[7.0, None], [8.0, 2.0]], dtype=object), [1, 1]),   # last one wins
    (np.arange(20).reshape(5, 4), np.array([[7], [8]]), [0]),                                    # int: numpy's way
])
def test_future_rows_carry_the_look_ahead_values(X, exogenous, columns):
    f = Forecaster([], pred_win=2, look_ahead_columns=columns)
    out = f._add_exogenous_to_X(X, exogenous)
    expected = ref.add_exogenous(f, X, exogenous)
    assert out.shape == (7, 4) and out.dtype == expected.dtype
    np.testing.assert_array_equal(out.astype(float), expected.astype(float))
    assert all(type(a) is type(b) for a, b in zip(out.ravel(), expected.ravel()))


def test_future_rows_example():
    out = Forecaster([], pred_win=2, look_ahead_columns=[3])._add_exogenous_to_X(np.zeros((5, 4)),
                                                                                 np.array([7.0, 8.0]))
    assert np.isnan(out[5:, :3]).all() and out[5:, 3].tolist() == [7.0, 8.0]


@pytest.mark.parametrize("exogenous, message", [
    (np.ones(3), "number of rows in exogenous cols should match with pred win."),
    (np.ones((2, 2)), "exogenous cols not in proper format."),
])
def test_future_rows_assertions(exogenous, message):
    f = Forecaster([], pred_win=2, look_ahead_columns=[3])
    with pytest.raises(AssertionError) as e:
        f._add_exogenous_to_X(np.zeros((5, 4)), exogenous)
    assert e.value.args == (message,)
