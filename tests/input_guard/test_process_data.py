"""The entry point and the time stage: order of steps, results, and the mends."""
import numpy as np
import pandas as pd
import pytest

from guard_helpers import AP, FC, raised
import reference.input_guard as reference
from quorel_ts_libs.utils import constants as C
from quorel_ts_libs.utils.input_guard import DataHelper

H = DataHelper()
T, F, TS, AL = C.COLUMN_ROLE_TARGET, C.COLUMN_ROLE_FEATURE, C.COLUMN_ROLE_TIMESTAMP, C.COLUMN_ROLE_ANOMALY_LABEL


def pd_call(df, lt=FC, tc="y", fc=None, ts=None, al=None, hs=1, hold=None, size="S", w=None):
    return DataHelper.process_data(df, lt, tc, fc, ts, al, hs, hold, size, [] if w is None else w)


def table(n=40, start="2020-01-01", freq="H", shuffle=True, seed=0):
    rng = np.random.default_rng(seed)
    t = pd.date_range(start, periods=n, freq=freq).strftime("%Y-%m-%d %H:%M:%S")
    df = pd.DataFrame({"t": t, "y": ['"%s"' % v for v in np.round(rng.normal(size=n), 3)],
                       "x": [str(v) for v in rng.integers(0, 9, n)], "s": ["u"] * n})
    return df.sample(frac=1, random_state=seed) if shuffle else df


def test_forecasting_matches_the_reference(msgs):
    df = table(300)
    df.iloc[5, 0] = None  # one row without a time stamp: removed
    before = df.copy()
    w1, w2 = [], []
    got = pd_call(df, tc=["y"], fc=["x", "y", 9], ts="t", hs=0.1, size="S", w=w1)
    want = reference.process_data_forecasting(before, ["y"], ["x", "y", 9], "t", 0.1, "S", w2)
    pd.testing.assert_frame_equal(got[0], want[0], check_exact=True)
    assert got[1:] == want[1:] == (None, 30, [1], [2, 1], 0, None)
    assert w1 == w2 and msgs.ids == ["QUORELTSLIBS0016W"] * 2
    # in place: converted columns and the removed row, but not sorted
    pd.testing.assert_frame_equal(df, before, check_exact=True)
    assert len(df) == 299 and df["y"].dtype == np.float64 and not df.index.is_monotonic_increasing
    assert got[0]["t"].is_monotonic_increasing and got[0]["t"].dtype == "datetime64[ns]"


def test_result_without_time_or_holdout_is_callers_table():
    df = pd.DataFrame({"y": np.arange(30.0), "x": ["1"] * 30})
    for ts in (None, -1, -1.0):
        r = pd_call(df, tc=0, fc=[1, "y"], ts=ts, hs=0.2)
        assert r[0] is df and r[1:] == (None, 6, [0], [1, 0], -1, None)
    assert df["x"].dtype == np.float64


@pytest.mark.parametrize("kw, want", [
    (dict(tc=3), [3]), (dict(tc=3.0), [3]), (dict(tc="d"), [3]), (dict(tc=[3, 9]), [3]),
])
def test_single_reference_is_a_list(kw, want):
    df = pd.DataFrame({c: np.arange(20.0) for c in "abcde"})
    assert pd_call(df, **kw)[3] == want


def test_column_argument_normalisation(msgs):
    df = pd.DataFrame({c: np.arange(20.0) for c in "abcde"})
    with pytest.raises(Exception) as e:
        pd_call(df, tc=-1)
    assert raised(e) == ("QUORELTSLIBS0072E", (T, []))
    assert pd_call(df, tc=0, fc=-1)[4] == [] and pd_call(df, tc=0, fc=None)[4] == []
    assert pd_call(df, tc=0, fc=-1.0)[4] == []
    with pytest.raises(Exception) as e:
        pd_call(df, lt=AP, tc=0, fc=-1)
    assert raised(e) == ("QUORELTSLIBS0072E", (F, []))


def test_learning_type_none_and_order_of_errors(msgs):
    df = pd.DataFrame({c: np.arange(20.0) for c in "ab"})
    with pytest.raises(Exception) as e:
        pd_call(df, lt=None, tc=None)
    assert raised(e)[0] == "QUORELTSLIBS0068E" and raised(e)[1][1] is None
    # holdout sizing runs before column resolution
    with pytest.raises(Exception) as e:
        pd_call(df, tc=[9], hs=0)
    assert raised(e)[0] == "QUORELTSLIBS0095E"


def test_time_column_also_target_or_feature(msgs):
    df = table(30, shuffle=False)
    with pytest.raises(Exception) as e:
        pd_call(df, tc=["y", "t"], fc=["t"], ts="t")
    assert raised(e) == ("QUORELTSLIBS0074E", ("t", T))
    with pytest.raises(Exception) as e:
        pd_call(df, tc=["y"], fc=["t"], ts=0)
    assert raised(e) == ("QUORELTSLIBS0074E", ("t", F))
    with pytest.raises(Exception) as e:
        pd_call(df, ts=9)
    assert raised(e) == ("QUORELTSLIBS00104E", (TS, ["9"]))


def test_both_target_and_feature_converted_under_target_role(msgs):
    df = pd.DataFrame({"y": ["1"] * 20, "x": ["a"] * 20})
    with pytest.raises(Exception) as e:
        pd_call(df, tc=["y", "x"], fc=["x"])
    assert raised(e)[1][:2] == (T, "x")
    df = pd.DataFrame({"y": ["1"] * 20, "x": ["a"] * 20})
    with pytest.raises(Exception) as e:
        pd_call(df, lt=AP, tc=["x"], fc=["y"], hs=0.3)
    assert raised(e)[1][:2] == (F, "x")


def test_anomaly_prediction(msgs, limits):
    limits[AP][C.ROW].update({C.HOLDOUT_MIN: 1, C.MIN: 10})
    df = pd.DataFrame({"v": ["1", "2", ""] + ["3"] * 17, "f": np.arange(20.0), "lab": ["1"] * 19 + ['"-1"'],
                       "g": ["x"] * 20})
    with pytest.raises(Exception) as e:
        pd_call(df.copy(), lt=AP, tc=["v"], fc=["f", "v"], al="lab", hs=0.2)
    assert raised(e) == ("QUORELTSLIBS0091E", ("v",))
    df["v"] = ["1"] * 20
    r = pd_call(df, lt=AP, tc=[0], fc=["v", "f"], al="lab", hs=0.2)
    assert r[1:] == (None, 4, [0], [0, 1], -1, 2) and df["lab"].tolist()[-1] == -1.0
    for bad in (-1, "zz"):
        with pytest.raises(Exception) as e:
            pd_call(df, lt=AP, tc=[0], fc=["f"], al=bad, hs=0.2)
        assert raised(e) == ("QUORELTSLIBS00104E", (AL, [str(bad)]))
    with pytest.raises(Exception) as e:
        pd_call(df, lt=AP, tc=[0], fc=["f"], hs=0.2, hold=df)
    assert raised(e)[0] == "QUORELTSLIBS0094E"
    # missing values in feature columns are not looked at
    df["f"] = np.nan
    assert pd_call(df, lt=AP, tc=[0], fc=["f"], hs=0.2)[4] == [1]


def test_forecasting_label_is_not_a_column_position():
    # the label reference 3 would name the text column "s": nothing converts it
    df = table(30, shuffle=False)
    r = pd_call(df, tc=["y"], fc=["x"], ts="t", al=3)
    assert r[6] == 3 and r[0]["s"].tolist() == ["u"] * 30


def test_warn_msg_none_never_fails(limits):
    limits[FC]["S"][C.ROW][C.MAX] = 25
    df = table(30, freq="H")
    df.iloc[3, 0] = "2020-03-01"  # irregular steps
    r = DataHelper.process_data(df, FC, "y", ["x", 9], "t", None, 1, None, "S", None)
    assert len(r[0]) == 25


def test_integer_labelled_table_with_time_column():
    df = table(30, shuffle=True)
    df.columns = [10, 11, 12, 13]
    r = pd_call(df, tc=[1], fc=[2], ts=0, hs=3)
    assert r[5] == 0 and r[0][10].dtype == "datetime64[ns]" and r[0][10].is_monotonic_increasing


def test_zone_aware_time_column_is_brought_to_utc():
    df = pd.DataFrame({"t": pd.date_range("2020-01-01", periods=30, freq="H", tz="Asia/Tokyo"), "y": 1.0})
    r = pd_call(df, ts="t")
    assert r[0]["t"].iloc[0] == pd.Timestamp("2019-12-31 15:00", tz="UTC")


def test_too_few_rows_for_steps_gets_row_count_error(msgs):
    # two training rows and one holdout row: one step each, no step statistics
    with pytest.raises(Exception) as e:
        pd_call(table(2), ts="t", hold=table(1, start="2021"))
    assert type(e.value) is Exception and raised(e) == ("QUORELTSLIBS0084E", ("10",))
    out = H.process_data_by_time_col(table(2), table(1, start="2021"), "t", FC, 1, [])
    assert len(out[0]) == 3 and out[2] == 1


@pytest.mark.parametrize("lt, df, err", [
    (AP, pd.DataFrame({"y": [], "t": []}), ("QUORELTSLIBS0096E", ("10",))),
    (AP, pd.DataFrame({"y": pd.Series([], dtype=object), "t": pd.Series([], dtype=object)}),
     ("QUORELTSLIBS0096E", ("10",))),
    (FC, pd.DataFrame({"y": 1.0, "t": np.r_[np.arange(19.0), np.inf]}), ("QUORELTSLIBS0076E", ("t", np.inf))),
    (FC, pd.DataFrame({"y": 1.0, "t": np.r_[np.arange(19.0), -np.inf]}), ("QUORELTSLIBS0076E", ("t", -np.inf))),
    (FC, pd.DataFrame({"y": 1.0, "t": np.r_[np.linspace(1.7e308, 1.79e308, 19), -1.7e308]}),   # a step past inf
     ("QUORELTSLIBS0076E", ("t", 1.7e308))),
])
def test_hostile_tables_get_catalogued_errors(msgs, lt, df, err):
    """An empty table is refused by the row minimum, a time value that cannot be
    measured from its neighbour as unreadable."""
    with pytest.raises(Exception) as e:
        pd_call(df, lt=lt, tc="y", fc="y", ts="t", hs=0.2)
    assert type(e.value) is Exception
    if err:
        assert raised(e) == err


# ---- time stage with a user holdout ----

def holdout_job(n_train=60, n_hold=20, **kw):
    train = table(n_train, seed=1)
    hold = table(n_hold, start=pd.Timestamp("2020-01-01") + pd.Timedelta(hours=n_train), seed=2)
    return train, hold


def test_user_holdout_trimmed_sorted_and_joined(msgs, limits):
    limits[FC][C.ROW][C.HOLDOUT_MAX_RATIO] = 0.25
    train, hold = holdout_job(60, 30)
    w = []
    r = pd_call(train, tc="y", fc="x", ts="t", hs=99, hold=hold, w=w)
    assert r[2] == 22 and len(r[1]) == 22 and r[1]["t"].is_monotonic_increasing
    assert r[0].index.tolist() == list(range(82)) and r[0]["t"].is_monotonic_increasing
    assert msgs.ids == ["QUORELTSLIBS0006W", "QUORELTSLIBS0007W"]
    assert str(train["t"].dtype) == "datetime64[ns]"  # parsed in place


def test_user_holdout_checks_order(msgs):
    train, hold = holdout_job()
    early = hold.copy()
    early.iloc[0, 0] = "2019-12-31 00:00:00"
    with pytest.raises(Exception) as e:
        pd_call(train, ts="t", hold=early)
    assert raised(e) == ("QUORELTSLIBS0087E", ())
    dup = holdout_job()[0]
    dup.iloc[1, 0] = dup.iloc[0, 0]
    with pytest.raises(Exception) as e:
        pd_call(dup, ts="t", hold=hold)
    assert raised(e) == ("QUORELTSLIBS0075E", ()) and dup["t"].dtype == object
    train, hold = holdout_job()
    flat = hold.copy()
    flat["t"] = hold["t"].iloc[0]
    with pytest.raises(Exception) as e:
        pd_call(train, ts="t", hold=flat)
    assert raised(e) == ("QUORELTSLIBS0071E", ("t", " in the holdout data"))


def test_holdout_rows_without_time_shrink_the_size(msgs):
    train, hold = holdout_job(60, 20)
    hold.iloc[[2, 5, 7], 0] = np.nan
    r = pd_call(train, ts="t", hold=hold)
    assert r[2] == len(r[1]) == 17 and len(r[0]) == 77
    empty = hold.copy()
    empty["t"] = None
    with pytest.raises(Exception) as e:
        pd_call(train, ts="t", hold=empty)
    assert raised(e) == ("QUORELTSLIBS0070E", (0, 60))


def test_without_time_column_holdout_still_trimmed(msgs, limits):
    limits[FC][C.ROW][C.HOLDOUT_MAX_RATIO] = 0.25
    train, hold = holdout_job(60, 30)
    r = pd_call(train, tc="y", hs=5, hold=hold)
    assert r[2] == 22 and r[0].index.tolist() == list(range(82)) and r[5] == -1
    assert r[0]["t"].tolist() == train["t"].tolist() + hold["t"].tolist()[:22]


def test_time_stage_direct(msgs):
    df = pd.DataFrame({"t": [3, 1, 2, 4], "v": range(4)}, index=[9, 8, 7, 6])
    out, h, s = H.process_data_by_time_col(df, None, "t", FC, 2, [])
    assert out.index.tolist() == [8, 7, 9, 6] and h is None and s == 2
    assert H.process_data_by_time_col(df, None, None, FC, 2, [])[0] is df
    nan2 = pd.DataFrame({"t": [1.0, np.nan, np.nan, 4.0]})
    with pytest.raises(Exception) as e:
        H.process_data_by_time_col(nan2, None, "t", FC, 2, [])
    assert raised(e)[0] == "QUORELTSLIBS0075E"
    irregular = pd.DataFrame({"t": np.cumsum([1, 3] * 10)})
    hold = pd.DataFrame({"t": 100 + np.cumsum([1, 3] * 5)})
    w = []
    H.process_data_by_time_col(irregular, hold, "t", "none", 3, w)
    assert msgs.calls[1:] == [("QUORELTSLIBS0004W", (" in the input data",)),
                          ("QUORELTSLIBS0004W", (" in the holdout data",))]


# ---- steps called on the DataHelper instance ----

def recording_helper(log):
    """A DataHelper subclass whose every ordinary method records its call, then
    runs the class's own."""
    class Recording(DataHelper):
        pass

    def wrapper(name):
        def method(self, *args, **kwargs):
            log.append((name, tuple("df" if isinstance(a, pd.DataFrame) else a for a in args), kwargs))
            return getattr(super(Recording, self), name)(*args, **kwargs)
        return method
    for name, value in vars(DataHelper).items():
        if callable(value) and not name.startswith("__"):
            setattr(Recording, name, wrapper(name))
    return Recording


def test_steps_run_through_the_instance_a_subclass_makes(monkeypatch):
    from quorel_ts_libs.utils import input_guard
    log = []
    monkeypatch.setattr(input_guard, "DataHelper", recording_helper(log))
    train, hold = holdout_job(60, 20)
    w = []
    r = pd_call(train, tc="y", fc=["x", "y"], ts="t", hs=5, hold=hold, w=w)
    D = C.DataType
    assert [(n, a, k) for n, a, k in log] == [
        ("validate_input_params", (FC, "y", ["x", "y"], "df", "S"), {}),
        ("validate_input_data", ("df", FC, 5, w, "df"), {}),
        ("check_user_holdout_metadata", ("df", "df"), {}),
        ("get_cols_idx", ("df", ["y"], T, FC), {}),
        ("get_cols_idx", ("df", ["x", "y"], F, FC), {"warn_msg": w}),
        ("validate_input_data_col_num", (FC, "S", [1], [2, 1]), {}),
        ("get_cols_idx", ("df", ["t"], TS, FC), {}),
        ("check_time_col_specified_twice", (0, "t", [1], T), {}),
        ("check_time_col_specified_twice", (0, "t", [2, 1], F), {}),
        ("str2float", ("df", [1], T), {}),
        ("str2float", ("df", [2], F), {}),
        ("process_data_by_time_col", ("df", "df", "t", FC, 20, w), {}),
        ("parse_time_col", ("df", "t", D.TRAINING), {}),
        ("parse_time_col", ("df", "t", D.HOLDOUT), {}),
        ("validate_time_interval", ("df", "t", w, D.INPUT), {}),
        ("check_user_holdout_newer", ("df", "df", "t"), {}),
        ("validate_time_interval", ("df", "t", w, D.HOLDOUT), {}),
        ("validate_user_holdout_len", ("df", "df", FC, 20, w), {}),
        ("validate_data_len", ("df", FC, "S", w), {}),
    ]
    assert r[1:] == (r[1], 20, [1], [2, 1], 0, None) and len(r[0]) == 80


def test_anomaly_steps_through_the_instance(monkeypatch, limits):
    from quorel_ts_libs.utils import input_guard
    limits[AP][C.ROW].update({C.HOLDOUT_MIN: 1, C.MIN: 10})
    log = []
    monkeypatch.setattr(input_guard, "DataHelper", recording_helper(log))
    df = pd.DataFrame({"v": ["1"] * 20, "f": np.arange(20.0), "lab": ["1"] * 20})
    pd_call(df, lt=AP, tc=["v"], fc=["f", "v"], al="lab", hs=0.2)
    steps = [(n, a[1:]) for n, a, _ in log if n in ("get_cols_idx", "str2float", "check_missing")]
    assert steps == [("get_cols_idx", (["v"], T, AP)), ("get_cols_idx", (["f", "v"], F, AP)),
                     ("get_cols_idx", (["lab"], AL, AP)), ("str2float", ([0], F)), ("check_missing", ([0],)),
                     ("str2float", ([1], F)), ("str2float", ([2], AL))]


def test_replaced_steps_decide(monkeypatch):
    """A step replaced on the class, or by a subclass, is the one that runs, and
    its result is the one used."""
    from quorel_ts_libs.utils import input_guard
    df = pd.DataFrame({"y": np.arange(30.0), "x": ["1"] * 30})
    monkeypatch.setattr(DataHelper, "validate_data_len", lambda self, df, lt, size, w: "cut")
    monkeypatch.setattr(DataHelper, "get_cols_idx", lambda self, df, cols, role, lt, warn_msg=None: [0])
    r = pd_call(df, tc="nowhere", fc="x")
    assert r[0] == "cut" and r[3] == r[4] == [0]
    monkeypatch.undo()

    class Sub(DataHelper):
        def process_data_by_time_col(self, df, holdout_df, time_col, learning_type, holdout_size, warn_msg):
            return iter([df.head(12), None, 7])          # any iterable of three, as unpacking takes it

        def check_user_holdout_metadata(self, train_df, holdout_df):
            raise ValueError("metadata refused")
    monkeypatch.setattr(input_guard, "DataHelper", Sub)
    r = pd_call(df, tc="y", fc="x", hs=0.1)
    assert len(r[0]) == 12 and r[1:3] == (None, 7)
    with pytest.raises(ValueError, match="metadata refused"):
        pd_call(df, tc="y", hold=df)
