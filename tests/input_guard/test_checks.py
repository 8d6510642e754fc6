"""Job parameters, column references, holdout sizing and trimming, row limits."""
import inspect
import pickle
from fractions import Fraction

import numpy as np
import pandas as pd
import pytest

import quorel_ts_libs.utils.input_guard as ig
from guard_helpers import AP, FC, raised
from quorel_ts_libs.utils import constants as C
from quorel_ts_libs.utils.input_guard import DataHelper

H = DataHelper()
T, F, S, TS, AL = (C.COLUMN_ROLE_TARGET, C.COLUMN_ROLE_FEATURE, C.COLUMN_ROLE_SUPPORTING_FEATURE,
                   C.COLUMN_ROLE_TIMESTAMP, C.COLUMN_ROLE_ANOMALY_LABEL)
SIZES = "[S, M, L, XL]"


def frame(n=10, cols="abcde"):
    return pd.DataFrame({c: np.arange(n, dtype=float) for c in cols})


def test_module_and_class():
    for name in ("Union", "Fraction", "datetime", "pd", "np", "Messages", "DataType", "INPUT_DATA_LIMITATION",
                 "TSHIRT_SIZE_EXTRA_LARGE", "COLUMN_ROLE_SUPPORTING_FEATURE"):
        assert hasattr(ig, name)
    assert DataHelper.__bases__ == (object,) and DataHelper.__module__ == "quorel_ts_libs.utils.input_guard"
    assert isinstance(inspect.getattr_static(DataHelper, "process_data"), staticmethod)
    assert list(inspect.signature(DataHelper.process_data).parameters) == [
        "df", "learning_type", "target_columns", "feature_columns", "timestamp_column", "anomaly_label_column",
        "holdout_size", "user_holdout_df", "tshirt_size", "warn_msg"]
    assert str(inspect.signature(H.get_cols_idx)) == \
        "(df, cols, col_role, learning_type, warn_msg=None) -> Union[list, int]"
    assert str(inspect.signature(H.validate_input_data_col_num)) == \
        "(learning_type, tshirt_size, target_columns=None, feature_columns=None)"
    assert isinstance(pickle.loads(pickle.dumps(H)), DataHelper)
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'warn_msg'"):
        DataHelper.process_data(frame(), FC, 0, 1, None, None, 1, None, "S")


class Str(str):
    pass


@pytest.mark.parametrize("call, arg, expected, got", [
    (lambda: DataHelper.process_data(frame(), 1, 0, 1, None, None, 1, None, "S", []), "learning_type", "str", "int"),
    (lambda: DataHelper.process_data(frame(), Str(FC), 0, 1, None, None, 1, None, "S", []), "learning_type", "str",
     "Str"),
    (lambda: DataHelper.process_data(frame(), FC, 0, 1, None, None, 1, None, b"S", []), "tshirt_size", "str",
     "bytes"),
    (lambda: DataHelper.process_data(frame(), FC, 0, 1, None, None, 1, None, "S", ()), "warn_msg", "list", "tuple"),
    (lambda: H.get_cols_idx(frame(), (0,), T, FC), "cols", "list", "tuple"),
    (lambda: H.validate_input_data_col_num(FC, "S", [0], (1,)), "feature_columns", "list", "tuple"),
    (lambda: H.check_time_col_specified_twice(0, 0, [1], T), "time_col_name", "str", "int"),
    (lambda: H.validate_time_interval(frame(), "a", (), C.DataType.INPUT), "warn_msg", "list", "tuple"),
    (lambda: H.process_data_by_time_col(frame(), None, 3, FC, 1, []), "time_col", "str", "int"),
    (lambda: H.check_missing(frame(), 0), "col_idx", "list", "int"),
])
def test_exact_type_rules(msgs, call, arg, expected, got):
    with pytest.raises(TypeError) as e:
        call()
    assert str(e.value) == f"Argument '{arg}' has incorrect type (expected {expected}, got {got})"
    assert msgs.calls == []


# ---- job parameters ----

@pytest.mark.parametrize("args, err", [
    ((None, [0], [1], None, "S"), ("QUORELTSLIBS0068E", (f"{FC}  or {AP}", None))),
    (("other", [0], [1], None, "S"), ("QUORELTSLIBS0068E", (f"{FC}  or {AP}", "other"))),
    ((FC, None, [1], None, "S"), ("QUORELTSLIBS0092E", (T, T))),
    ((AP, [0], None, None, "S"), ("QUORELTSLIBS0092E", (F, F))),
    ((AP, [0], [1], "holdout", "bad"), ("QUORELTSLIBS0094E", ())),
    ((FC, -1, None, None, "s"), ("QUORELTSLIBS0103E", ("s", SIZES))),
    ((FC, [], None, None, " S"), ("QUORELTSLIBS0103E", (" S", SIZES))),
    ((FC, [0], [1], None, None), ("QUORELTSLIBS0103E", (None, SIZES))),
])
def test_validate_input_params_errors(msgs, args, err):
    with pytest.raises(Exception) as e:
        H.validate_input_params(*args)
    assert type(e.value) is Exception and raised(e) == err


def test_validate_input_params_passes():
    assert H.validate_input_params(AP, None, [1], None, "XL") is None
    assert H.validate_input_params(FC, -1, None, pd.DataFrame(), "M") is None


@pytest.mark.parametrize("lt, tc, fc, col_max, err", [
    (FC, 3, 5, 4, (f"{T} and {S}", "4")),
    (FC, 3, 3, 2, (T, "2")),
    (FC, 4, None, 4, None),
    (AP, 10, 2, 3, None),
    (AP, 0, 4, 3, (F, "3")),
])
def test_validate_input_data_col_num(msgs, limits, lt, tc, fc, col_max, err):
    limits[lt]["S"][C.COLUMN][C.MAX] = col_max
    args = (lt, "S", list(range(tc)), None if fc is None else list(range(fc)))
    if err is None:
        assert H.validate_input_data_col_num(*args) is None
    else:
        with pytest.raises(Exception) as e:
            H.validate_input_data_col_num(*args)
        assert raised(e) == ("QUORELTSLIBS0093E", err)
    # no limits for the size or the type: no check
    assert H.validate_input_data_col_num(lt, "XXL", list(range(50)), list(range(50))) is None
    assert H.validate_input_data_col_num(None, "S", list(range(50)), list(range(50))) is None


# ---- column references ----

@pytest.mark.parametrize("lt, want", [(FC, [4, 0, 2]), (AP, [0, 2, 4])])
def test_get_cols_idx_order(lt, want):
    for role in (T, F):
        assert H.get_cols_idx(frame(), [4, "a", 2.9], role, lt) == want


def test_get_cols_idx_references(msgs):
    df = frame()
    w = []
    with pytest.raises(Exception) as e:
        H.get_cols_idx(df, [7, -1, "z"], T, FC, w)
    assert raised(e) == ("QUORELTSLIBS0072E", (T, ["7", "-1", "z"]))
    assert msgs.calls[:3] == [("QUORELTSLIBS0016W", (x,)) for x in ("7", "-1", "z")] and len(w) == 3
    assert H.get_cols_idx(df, [np.int64(1), np.float64(1.5), None, [0], True, -0.5], F, FC, w) == [1, 1, 0]
    assert H.get_cols_idx(df, [1, "b"], T, FC) == [1, 1]
    assert H.get_cols_idx(pd.DataFrame([[1, 2]], columns=["x", "x"]), ["x"], T, FC) == [0]
    assert H.get_cols_idx(df, [9], F, FC) == [] and H.get_cols_idx(df, [9], T, AP) == []
    with pytest.raises(Exception) as e:
        H.get_cols_idx(df, [9, None], F, AP)
    assert raised(e) == ("QUORELTSLIBS0072E", (F, ["9", "None"]))
    with pytest.raises(Exception) as e:
        H.get_cols_idx(df, [9], TS, FC)
    assert raised(e) == ("QUORELTSLIBS00104E", (TS, ["9"]))
    assert H.get_cols_idx(df, ["e", "a"], TS, FC) == 4 and H.get_cols_idx(df, [2], AL, AP) == 2
    assert H.get_cols_idx(df, [3, 1], "other", AP) == [3, 1]
    ints = pd.DataFrame([[0] * 5], columns=range(5))
    assert H.get_cols_idx(ints, [3, "3"], F, FC) == [3]
    with pytest.raises(ValueError):
        H.get_cols_idx(df, [float("nan")], F, FC)
    with pytest.raises(TypeError):
        H.get_cols_idx(df, None, F, FC)


def test_check_time_col_specified_twice(msgs):
    with pytest.raises(Exception) as e:
        H.check_time_col_specified_twice(2, "c", [0, 2], T)
    assert raised(e) == ("QUORELTSLIBS0074E", ("c", T))
    assert H.check_time_col_specified_twice(2, "c", [0, 1], T) is None
    with pytest.raises(TypeError):
        H.check_time_col_specified_twice(2, "c", None, T)


# ---- holdout sizing ----

@pytest.mark.parametrize("n, hs, result, err", [
    (10, 3, None, ("QUORELTSLIBS0101E", (3, 2, 0.2))),
    (10, 2, 2, None),
    (10, 0.2, 2, None),
    (10, 0.5, None, ("QUORELTSLIBS0102E", (0.5, 0.2))),
    (4, 0.1, None, ("QUORELTSLIBS0101E", (0.1, 0, 0.2))),
    (4, 1, None, ("QUORELTSLIBS0101E", (1, 0, 0.2))),
    (10, 0, None, ("QUORELTSLIBS0095E", (0,))),
    (10, -1.5, None, ("QUORELTSLIBS0095E", (-1.5,))),
])
def test_holdout_forecasting(msgs, limits, n, hs, result, err):
    limits[FC][C.ROW][C.HOLDOUT_MAX_RATIO] = 0.2
    w = []
    if err:
        with pytest.raises(Exception) as e:
            H.validate_input_data(frame(n), FC, hs, w)
        assert raised(e) == err
    else:
        assert H.validate_input_data(frame(n), FC, hs, w) == result
    assert w == []


@pytest.mark.parametrize("n, hs, result, err, warn", [
    (1000, 0.005, None, ("QUORELTSLIBS0098E", (0.005, 0.01)), None),
    (1000, 0.01, 10, None, None),
    (1000, 5, None, ("QUORELTSLIBS0097E", (5, 10)), None),
    (1000, 0.15, 150, None, None),
    (1000, 0.25, 200, None, ("QUORELTSLIBS0013W", (0.25, 0.2, 0.2))),
    (1000, 500, 200, None, ("QUORELTSLIBS0012W", (500, 200, 200))),
    (1000, 1, 1, None, None),
    (1000, 12.7, 12, None, None),
    (999, 0.15, 149, None, None),
    (2, 1.0, 0, None, ("QUORELTSLIBS0012W", (1.0, 0, 0))),
    (0, 0.5, 0, None, None),                                # a share of no rows: left to the row minimum
])
def test_holdout_anomaly(msgs, limits, n, hs, result, err, warn):
    row = limits[AP][C.ROW]
    row.update({C.HOLDOUT_MAX_RATIO: 0.3, C.HOLDOUT_MAX: 200, C.HOLDOUT_MIN: 10})
    w = []
    if err:
        with pytest.raises(Exception) as e:
            H.validate_input_data(frame(n), AP, hs, w)
        assert raised(e) == err and w == []
        return
    assert H.validate_input_data(frame(n), AP, hs, w) == result
    assert msgs.calls == ([warn] if warn else []) and len(w) == len(msgs.calls)
    # without a list the warning is skipped, the size is the same
    assert H.validate_input_data(frame(n), AP, hs, None) == result


def test_holdout_table_and_other_types(msgs):
    df = frame(10)
    with pytest.raises(Exception) as e:
        H.validate_input_data(None, FC, 1, [], df)
    assert raised(e) == ("QUORELTSLIBS0069E", ())
    assert H.validate_input_data(df, FC, -5, [], frame(30)) == 30
    assert H.validate_input_data(df, None, 0.5, []) == 5
    assert H.validate_input_data(df, "unknown", 3.9, []) == 3
    with pytest.raises(Exception) as e:
        H.validate_input_data(df, FC, 1, [], frame(0))
    assert raised(e) == ("QUORELTSLIBS0070E", (0, 10))
    with pytest.raises(Exception) as e:
        H.validate_input_data(df, FC, 1, [], frame(3, "ab"))
    assert raised(e) == ("QUORELTSLIBS0081E", (2, 5))
    with pytest.raises(Exception) as e:
        H.validate_input_data(frame(3, "ab"), FC, 1, [], frame(3, "ba"))
    assert raised(e) == ("QUORELTSLIBS0082E", (["b", "a"], ["a", "b"]))
    with pytest.raises(TypeError):
        H.validate_input_data(df, FC, None, [])


# ---- user holdout ----

def test_holdout_metadata_and_newer(msgs):
    a = pd.DataFrame({"a": [1], "b": ["x"]})
    assert H.check_user_holdout_metadata(a, pd.DataFrame({"a": ["y"], "b": [2.0]})) is None
    t = pd.DataFrame({"t": pd.to_datetime(["2020-01-01 09:00", "2020-01-01 10:00"])})
    assert H.check_user_holdout_newer(t, pd.DataFrame({"t": pd.to_datetime(["2020-01-01 10:00"])}), "t") is None
    with pytest.raises(Exception) as e:
        H.check_user_holdout_newer(t, pd.DataFrame({"t": pd.to_datetime(["2020-01-01 09:59"])}), "t")
    assert raised(e) == ("QUORELTSLIBS0087E", ())
    with pytest.raises(KeyError):
        H.check_user_holdout_newer(t, pd.DataFrame({"u": [1]}), "t")


@pytest.mark.parametrize("ratio, n_train, n_hold, hs, rows, size, words", [
    (Fraction(1, 3), 80, 40, 40, 40, 40, None),
    (Fraction(1, 3), 80, 50, 50, 43, 43, "one third"),
    (0.25, 80, 40, 40, 30, 30, "0.25"),
    (0.25, 90, 10, 0.5, 10, 0.25, "0.25"),
    (1 / 3, 80, 50, 50, 43, 43, str(1 / 3)),
])
def test_validate_user_holdout_len(msgs, limits, ratio, n_train, n_hold, hs, rows, size, words):
    limits[FC][C.ROW][C.HOLDOUT_MAX_RATIO] = ratio
    hold = frame(n_hold)
    w = []
    out, s = H.validate_user_holdout_len(frame(n_train), hold, FC, hs, w)
    assert len(out) == rows and s == size and out.index.tolist() == list(range(rows))
    assert msgs.calls == ([("QUORELTSLIBS0006W", (words,))] if words else [])
    if not words:
        assert out is hold
    assert H.validate_user_holdout_len(frame(n_train), hold, None, hs, w)[0] is hold
    # no list: the holdout is still cut
    assert len(H.validate_user_holdout_len(frame(n_train), hold, FC, hs, None)[0]) == rows


# ---- row limits ----

@pytest.mark.parametrize("lt, n, size, err, warns, rows", [
    (FC, 19, "S", ("QUORELTSLIBS0084E", ("20",)), [], None),
    (FC, 20, "S", None, [("QUORELTSLIBS0007W", ())], 20),
    (FC, 100, "S", None, [("QUORELTSLIBS0007W", ())], 100),
    (FC, 101, "S", None, [], 101),
    (FC, 1001, "S", None, [("QUORELTSLIBS0005W", ("1000",))], 1000),
    (FC, 1001, "M", None, [], 1001),
    (FC, 1001, "XXL", None, [], 1001),
    (AP, 49, "S", ("QUORELTSLIBS0096E", ("50",)), [], None),
    (AP, 50, "S", None, [], 50),
    (None, 3, "S", None, [], 3),
])
def test_validate_data_len(msgs, limits, lt, n, size, err, warns, rows):
    limits[FC][C.ROW].update({C.MIN: 20, C.THRESHOLD: 100})
    limits[AP][C.ROW][C.MIN] = 50
    limits[FC]["S"][C.ROW][C.MAX] = 1000
    df = frame(n)
    if err:
        with pytest.raises(Exception) as e:
            H.validate_data_len(df, lt, size, [])
        assert raised(e) == err
        return
    w = []
    out = H.validate_data_len(df, lt, size, w)
    assert msgs.calls == warns and len(out) == rows
    assert out.index[0] == n - rows
    if rows == n:
        assert out is df
    assert len(H.validate_data_len(df, lt, size, None)) == rows  # no list: no warning, same cut


def test_threshold_warning_before_cut(msgs, limits):
    limits[FC]["S"][C.ROW][C.MAX] = 50
    H.validate_data_len(frame(60), FC, "S", [])
    assert msgs.ids == ["QUORELTSLIBS0007W", "QUORELTSLIBS0005W"]


# ---- values that are not what a parameter expects ----
CPP_TEXT = ("Unable to cast", "C++", "std::", "pybind11", "incompatible function arguments", "bad_alloc")


def call(param, value):
    """process_data of a plain forecasting job, with one argument replaced."""
    kwargs = dict(df=pd.DataFrame({"y": np.arange(30.0), "x": ["1"] * 30}), learning_type=FC, target_columns="y",
                  feature_columns="x", timestamp_column=None, anomaly_label_column=None, holdout_size=0.1,
                  user_holdout_df=None, tshirt_size="S", warn_msg=[])
    kwargs[param] = value
    return DataHelper.process_data(**kwargs)


@pytest.mark.filterwarnings("ignore::DeprecationWarning")  # numpy's, on an empty array
@pytest.mark.parametrize("param, value, error, text", [
    ("holdout_size", None, TypeError, "'<=' not supported between instances of 'NoneType' and 'int'"),
    ("holdout_size", "0.1", TypeError, "'<=' not supported between instances of 'str' and 'int'"),
    ("holdout_size", float("nan"), ValueError, "cannot convert float NaN to integer"),
    ("holdout_size", np.zeros((2, 2, 2)), ValueError, "The truth value of an array with more than one element"),
    ("holdout_size", np.array([]), TypeError, "only size-1 arrays can be converted to Python scalars"),
    ("target_columns", float("inf"), OverflowError, "cannot convert float infinity to integer"),
    ("target_columns", float("nan"), ValueError, "cannot convert float NaN to integer"),
    ("timestamp_column", float("nan"), ValueError, "cannot convert float NaN to integer"),
    ("timestamp_column", 10 ** 400, Exception, "QUORELTSLIBS00104E"),
    ("df", None, Exception, "QUORELTSLIBS0069E"),
    ("user_holdout_df", np.zeros((2, 2, 2)), AttributeError, "'numpy.ndarray' object has no attribute 'columns'"),
])
def test_values_of_the_wrong_kind_get_pythons_errors(param, value, error, text):
    with pytest.raises(Exception) as ei:
        call(param, value)
    assert type(ei.value) is error and str(ei.value).startswith(text)
    assert not any(marker in str(ei.value) for marker in CPP_TEXT)


@pytest.mark.parametrize("method, args, error", [
    ("validate_user_holdout_len", (frame(30), frame(3), FC, None, []), TypeError),
    ("validate_data_len", (None, FC, "S", []), TypeError),
    ("validate_time_interval", (frame(), None, [], C.DataType.INPUT), KeyError),
    ("get_cols_idx", (frame(), [float("nan")], F, FC), ValueError),
    ("check_missing", (frame(), [0], np.zeros((2, 2, 2))), ValueError),
    ("validate_input_data_col_num", (3, "S", [1], [1]), TypeError),
    ("str2float", (frame(), [10 ** 30], F), IndexError),
])
def test_steps_given_values_of_the_wrong_kind(method, args, error):
    with pytest.raises(error) as ei:
        getattr(H, method)(*args)
    assert not any(marker in str(ei.value) for marker in CPP_TEXT)
