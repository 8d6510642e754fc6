"""The native per-cell work against the reference (pandas, dateutil, statistics)."""
import datetime as dt
import math
import random
import statistics

import numpy as np
import pandas as pd
import pytest

from guard_helpers import raised
import reference.input_guard as reference
from quorel_ts_libs.utils import constants as C
from quorel_ts_libs.utils.input_guard import DataHelper

H = DataHelper()


def same_frames(a, b):
    pd.testing.assert_frame_equal(a, b, check_exact=True)
    for c in a.columns:  # bit for bit, NaN signs included
        if a[c].dtype == np.float64:
            assert a[c].to_numpy().tobytes() == b[c].to_numpy().tobytes()


NUMBER_TEXTS = [
    "1.5", '"1.5"', '""', '"', "", " 2 ", "\t-3e2\n", "+.5", "5.", "-0", "0e0", "1E+3",
    "nan", "-NaN", "inf", "-Infinity", "iNF", "1e400", "-1e400", "1e-400", "4.9e-324",
    "1_000.5", "0.000_1", "１２３", "\u2003 7 \u2003", "٣.٥",
    "0.1000000000000000055511151231257827021181583404541015625",
    "123456789012345678901234567890", "2.2250738585072011e-308", "9007199254740993",
    "1.7976931348623157e308", "1.7976931348623159e308", '"""42"""', "00012", "1e0010",
]
NUMBER_CELLS = [1.5, -0.0, float("nan"), -float("nan"), float("inf"), 7, -2**62, 2**70, np.float64(0.1),
                np.int64(3), np.float32(0.1), np.str_(" 8 ")]
BAD_TEXTS = ["12 abc", '1"2', "1__0", "_1", "1_", "0x10", ".", "e5", "1e", "--1", "1 2", "None", "nan1",
             "\x1c5", "True"]


def test_number_texts_match_float_exactly():
    rng = random.Random(7)
    cells = NUMBER_TEXTS + NUMBER_CELLS
    cells += [repr(rng.uniform(-1e6, 1e6)) for _ in range(300)]
    cells += [f"{rng.random():.{rng.randint(1, 25)}e}" for _ in range(300)]
    cells += ['"%s"' % rng.randint(-10**20, 10**20) for _ in range(100)]
    a = pd.DataFrame({"x": pd.Series(cells, dtype=object), "k": range(len(cells))})
    b = a.copy()
    H.str2float(a, [0], "target")
    reference.str2float(b, [0], "target")
    same_frames(a, b)
    assert a["x"].dtype == np.float64


@pytest.mark.parametrize("bad", BAD_TEXTS + [None, True])
def test_number_text_errors_match_float(msgs, bad):
    cells = ["1", '"2"', bad, "3"]
    a = pd.DataFrame({"v": pd.Series(cells, dtype=object)})
    b = a.copy()
    with pytest.raises(Exception) as ea:
        H.str2float(a, [0], "feature")
    with pytest.raises(Exception) as eb:
        reference.str2float(b, [0], "feature")
    assert type(ea.value) is Exception
    mid, args = raised(ea)
    assert mid == "QUORELTSLIBS0073E" and args[:2] == ("feature", "v")
    assert (mid, args) == raised(eb)
    assert isinstance(ea.value.__context__, ValueError) and str(ea.value.__context__) == args[2]
    # the failing column holds the quote-stripped texts
    same_frames(a, b)
    assert a["v"].tolist() == [str(c).strip('"') for c in cells]


def test_str2float_part_examples(msgs):
    df = pd.DataFrame({"a": [1, 2, 3], "b": ['"1.5"', "", 7], "c": ["x", "y", "z"], "d": [" 4 ", "5", "6"]})
    out = H.str2float(df, [0, 1], "target")
    assert out is df and df["a"].dtype == np.int64
    assert df["b"].tolist()[0] == 1.5 and math.isnan(df["b"][1]) and df["b"][2] == 7.0
    # column 3 converts first, then column 2 fails: 3 stays converted
    with pytest.raises(Exception) as e:
        H.str2float(df, [3, 2], "feature")
    assert raised(e)[1][:2] == ("feature", "c") and df["d"].tolist() == [4.0, 5.0, 6.0]
    with pytest.raises(IndexError):
        H.str2float(df, [9], "feature")
    with pytest.raises(TypeError):
        H.str2float(df, None, "feature")


def test_str2float_duplicate_labels_take_general_path(msgs):
    df = pd.DataFrame([["1", "2"]], columns=["x", "x"])
    with pytest.raises(Exception) as e:
        H.str2float(df, [0], "target")
    assert raised(e)[0] == "QUORELTSLIBS0073E"
    with pytest.raises(Exception) as want:                  # the error the reference meets
        reference.str2float(pd.DataFrame([["1", "2"]], columns=["x", "x"]), [0], "target")
    assert e.value.args == want.value.args


def test_check_missing(msgs):
    df = pd.DataFrame({"a": [1.0, 2.0], "b": [0.0, 1.0], "c": [1.0, np.nan]})
    with pytest.raises(Exception) as e:
        H.check_missing(df, [0, 2])
    assert raised(e) == ("QUORELTSLIBS0091E", ("c",))
    with pytest.raises(Exception) as e:
        H.check_missing(df, [0, 1, 2], 0)
    assert raised(e) == ("QUORELTSLIBS0091E", ("b",))
    assert H.check_missing(df, []) is None
    assert H.check_missing(df, [0]) is None
    assert H.check_missing.__defaults__[0] is np.NaN


# ---- time stamps ----

def stamp_corpus(rng, n):
    out = []
    for _ in range(n):
        t = dt.datetime(1990, 1, 1) + dt.timedelta(seconds=rng.randint(0, 10**9), microseconds=rng.randint(0, 999999))
        form = rng.choice(["%Y-%m-%d", "%Y-%m-%dT%H:%M", "%Y-%m-%d %H:%M:%S", "%Y-%m-%dT%H:%M:%S.%f"])
        s = t.strftime(form)
        if form.endswith("%f"):
            s = s[: len(s) - rng.randint(0, 5)]
        if rng.random() < 0.2:
            s = '"%s"' % s
        out.append(s)
    return out


def parsed_like_reference(a, b):
    """Parses the time column "t" of a natively and of b by the reference: True
    when both parsed, else (the reference raised) the native call raised alike."""
    try:
        reference.parse_time_col(b, "t", C.DataType.INPUT)
    except Exception as want:
        with pytest.raises(Exception) as got:
            H.parse_time_col(a, "t", C.DataType.INPUT)
        assert got.value.args == want.args
        return False
    H.parse_time_col(a, "t", C.DataType.INPUT)
    return True


def parse_both(cells):
    a = pd.DataFrame({"t": pd.Series(cells, dtype=object), "v": range(len(cells))})
    b = a.copy()
    H.parse_time_col(a, "t", C.DataType.INPUT)
    reference.parse_time_col(b, "t", C.DataType.INPUT)
    same_frames(a, b)
    return a


def test_iso_stamps_match_dateutil():
    rng = random.Random(3)
    a = parse_both(stamp_corpus(rng, 2000))
    assert a["t"].dtype == "datetime64[ns]"


@pytest.mark.parametrize("extra", [
    "2020-02-30", "2021-13-01", "2020-01-01 24:00", "2020-01-01T10:00:00.1234567", "1500-01-01",
    "2020-01-01T10:00:00Z", "2020-01-01 10:00:00+02:00", "Jan 5 2020", " 2020-01-01", "20200101T1000",
    "2020-1-1", "2020-01-01T10", 20200101, "2020-W01-1", "2020-01-01T10:00:00,5", "٢٠٢٠-01-01",
])
def test_other_stamp_texts_match_parsers(msgs, extra):
    rng = random.Random(5)
    cells = stamp_corpus(rng, 30)
    cells.insert(11, extra)
    a = pd.DataFrame({"t": pd.Series(cells, dtype=object)})
    b = a.copy()
    if parsed_like_reference(a, b):
        same_frames(a, b)
        assert a["t"].dtype != object or all(isinstance(x, dt.datetime) for x in a["t"])


@pytest.mark.parametrize("cells", [["2020-01-01", "2020-01-02 10:00"], ["Jan 5 2020", "2020-W02-1"],
                                   ["2020-01-01", "abc"]])
def test_string_dtype_columns_take_general_path(msgs, cells):
    a = pd.DataFrame({"t": pd.Series(cells, dtype="string"), "y": pd.Series(["1", '"2"'], dtype="string")})
    b = a.copy()
    if not parsed_like_reference(a, b):  # a failed parse leaves the column as it was
        assert a["t"].dtype == "string" and a["t"].tolist() == cells
    H.str2float(a, [1], "target")
    reference.str2float(b, [1], "target")
    same_frames(a, b)
    assert a["y"].tolist() == [1.0, 2.0]


def test_isoparse_only_column_and_unparseable_value(msgs):
    # parse rejects the ISO week date, isoparse reads every value
    df = pd.DataFrame({"t": ["2020-W01-1", "2020-W01-2", "2020-01-08"]})
    H.parse_time_col(df, "t", C.DataType.INPUT)
    assert df["t"].tolist() == [pd.Timestamp("2019-12-30"), pd.Timestamp("2019-12-31"), pd.Timestamp("2020-01-08")]
    df = pd.DataFrame({"t": ["2020-01-01", "abc", "xyz"]})
    with pytest.raises(Exception) as e:
        H.parse_time_col(df, "t", C.DataType.INPUT)
    assert raised(e) == ("QUORELTSLIBS0076E", ("t", "abc"))
    assert df["t"].tolist() == ["2020-01-01", "abc", "xyz"]


def test_mixed_parsers_column_is_parsed_not_left_as_text():
    # "10:00 PM Jan 5 2020" only parse reads; the week date only isoparse reads
    df = pd.DataFrame({"t": ["Jan 5 2020 10:00 PM", "2020-W02-1"]})
    H.parse_time_col(df, "t", C.DataType.INPUT)
    assert df["t"].dtype == "datetime64[ns]"
    assert df["t"].tolist() == [pd.Timestamp("2020-01-05 22:00"), pd.Timestamp("2020-01-06")]


def test_parsers_and_statistics_are_imported_when_used(monkeypatch, msgs):
    """dateutil's parsers and the statistics module are imported when a column is
    parsed or its steps checked, not at load: patches of them are seen, and the
    module binds none of their names."""
    import dateutil.parser
    from quorel_ts_libs.utils import input_guard
    calls = []
    parse, isoparse = dateutil.parser.parse, dateutil.parser.isoparse
    monkeypatch.setattr(dateutil.parser, "parse", lambda s, **kw: calls.append(("parse", s)) or parse(s, **kw))
    monkeypatch.setattr(dateutil.parser, "isoparse", lambda s: calls.append(("isoparse", s)) or isoparse(s))
    for cells in (["Jan 5 2020 10:00 PM", "2020-W02-1"], pd.Series(["Jan 5 2020", "2020-W02-1"], dtype="string")):
        calls.clear()
        H.parse_time_col(pd.DataFrame({"t": cells}), "t", C.DataType.INPUT)
        assert calls[0][0] == "parse" and ("isoparse", "2020-W02-1") in calls
    monkeypatch.setattr(statistics, "mean", lambda steps: 1.0)
    monkeypatch.setattr(statistics, "stdev", lambda steps: 0.5)
    stamps = pd.Series([pd.Timestamp("2020-01-01"), pd.Timestamp("2020-01-02"), pd.Timestamp("2020-01-03")],
                       dtype=object)  # the statistics module's own way
    H.validate_time_interval(pd.DataFrame({"t": stamps}), "t", [], C.DataType.INPUT)
    assert msgs.calls == [("QUORELTSLIBS0004W", (" in the input data",))]
    assert not {"dateutil", "parse", "isoparse", "statistics", "mean", "stdev"} & set(vars(input_guard))


def test_missing_time_values_removed_by_position():
    df = pd.DataFrame({"t": [1.0, np.nan, 3.0, 4.0], "v": list("abcd")}, index=[5, 5, 7, 5])
    H.parse_time_col(df, "t", C.DataType.INPUT)
    assert df.index.tolist() == [5, 7, 5] and df["v"].tolist() == ["a", "c", "d"]
    assert df["t"].dtype == np.float64
    df = pd.DataFrame({"t": ["2020-01-01", None, "2020-01-03"]}, index=pd.date_range("2000", periods=3))
    H.parse_time_col(df, "t", C.DataType.INPUT)
    assert df.index.tolist() == [pd.Timestamp("2000-01-01"), pd.Timestamp("2000-01-03")]


def test_datetime_kinds(msgs):
    naive = pd.DataFrame({"t": pd.date_range("2020-01-01", periods=3, freq="H")})
    H.parse_time_col(naive, "t", C.DataType.INPUT)
    assert str(naive["t"].dt.tz) == "UTC" and naive["t"][0] == pd.Timestamp("2020-01-01", tz="UTC")
    aware = pd.DataFrame({"t": pd.date_range("2020-01-01", periods=3, freq="H", tz="Europe/Paris")})
    H.parse_time_col(aware, "t", C.DataType.HOLDOUT)
    assert str(aware["t"].dt.tz) == "UTC" and aware["t"][0] == pd.Timestamp("2019-12-31 23:00", tz="UTC")
    dates = pd.DataFrame({"t": pd.Series([dt.date(2020, 1, 1), dt.date(2020, 1, 2)], dtype=object)})
    H.parse_time_col(dates, "t", C.DataType.INPUT)  # object columns count as text
    assert dates["t"].dtype == "datetime64[ns]"
    cat = pd.DataFrame({"t": pd.Series(pd.to_timedelta([1, 2], unit="s"))})
    with pytest.raises(Exception) as e:
        H.parse_time_col(cat, "t", C.DataType.TRAINING)
    assert raised(e) == ("QUORELTSLIBS0077E", (": timedelta64[ns](timedelta64) in the training data",))
    with pytest.raises(TypeError, match="Argument 'time_col' has incorrect type"):
        H.parse_time_col(cat, 1, C.DataType.INPUT)


# ---- step statistics ----

STEP_COLUMNS = [
    lambda r: pd.date_range("2020-01-01", periods=400, freq="H").delete([10, 50, 51]),
    lambda r: pd.to_datetime(np.cumsum([r.randint(1, 10**12) for _ in range(400)]) + 10**18),
    lambda r: pd.to_datetime(np.cumsum([r.randint(1, 10**6) for _ in range(400)]), unit="us", utc=True),
    lambda r: np.cumsum([r.randint(1, 10**9) for _ in range(400)]).astype(np.int64),
    lambda r: np.cumsum([r.randint(1, 3) for _ in range(400)]).astype(np.int64),
    lambda r: np.cumsum([r.uniform(0, 1e-3) for _ in range(400)]),
    lambda r: np.cumsum([r.choice([1e-300, 1e300, 5e-324, 3.0]) for _ in range(50)]),
    lambda r: np.array([1, 2, 3, 4]),
    lambda r: np.array([12.0, 24.0, 32.0, 42.0]),  # steps 12, 8, 10: exactly 20 per cent
    lambda r: pd.to_datetime(["2020-01-01", "2020-01-01 00:00:00.0000015", "2020-01-01 00:00:00.000003",
                              "2020-01-03"]),
    lambda r: pd.Series([pd.Timestamp("2020-01-01"), pd.Timestamp("2020-01-02"), pd.Timestamp("2020-01-04")],
                        dtype=object),
]


@pytest.mark.parametrize("make", STEP_COLUMNS)
def test_step_statistics_match_statistics_module(monkeypatch, make):
    """Mean and stdev equal statistics.mean/stdev bit for bit: the square root
    gets the same exact fraction, and verdicts agree on either side of the
    reference boundary."""
    df = pd.DataFrame({"t": make(random.Random(11))})
    mean_ref, stdev_ref = reference.step_statistics(df, "t")
    # no public function gives statistics.stdev's rounding of an exact fraction:
    # the native sums hand theirs to this private one, which must be there
    assert hasattr(statistics, "_float_sqrt_of_frac"), "statistics._float_sqrt_of_frac is gone"
    real = statistics._float_sqrt_of_frac
    seen = []

    def sqrt_rec(n, m):
        seen.append((n, m))
        return real(n, m)

    monkeypatch.setattr(statistics, "_float_sqrt_of_frac", sqrt_rec)
    if df["t"].dtype != object:  # the native sums, not the statistics module
        with monkeypatch.context() as m:
            m.setattr(statistics, "mean", None)
            m.setattr(statistics, "stdev", None)
            H.validate_time_interval(df, "t", [], C.DataType.INPUT)
    else:
        H.validate_time_interval(df, "t", [], C.DataType.INPUT)
    reference.step_statistics(df, "t")
    assert len(seen) == 2 and seen[0] == seen[1]
    # verdicts around the boundary the reference mean puts at 20.0
    for stdev in (0.2 * mean_ref, math.nextafter(0.2 * mean_ref, 0), math.nextafter(0.2 * mean_ref, math.inf),
                  stdev_ref):
        monkeypatch.setattr(statistics, "_float_sqrt_of_frac", lambda n, m, s=stdev: s)
        w1, w2 = [], []
        H.validate_time_interval(df, "t", w1, C.DataType.INPUT)
        reference.validate_time_interval(df, "t", w2, C.DataType.INPUT)
        assert w1 == w2
    assert H.validate_time_interval(df, "t", None, C.DataType.INPUT) is None




def test_time_interval_messages(msgs):
    hourly = pd.date_range("2020-01-01", periods=100, freq="H").delete(40)
    w = []
    H.validate_time_interval(pd.DataFrame({"t": hourly}), "t", w, C.DataType.INPUT)
    assert w == []
    alt = pd.to_datetime(np.cumsum([3600 * (1 + 2 * (i % 2)) for i in range(50)]), unit="s")
    H.validate_time_interval(pd.DataFrame({"t": alt}), "t", w, C.DataType.HOLDOUT)
    assert msgs.calls == [("QUORELTSLIBS0004W", (" in the holdout data",))]
    H.validate_time_interval(pd.DataFrame({"t": [1, 2, 3, 4]}), "t", w, C.DataType.INPUT)
    assert len(w) == 1
    with pytest.raises(Exception) as e:
        H.validate_time_interval(pd.DataFrame({"t": [5, 5, 5]}), "t", w, C.DataType.INPUT)
    assert raised(e) == ("QUORELTSLIBS0071E", ("t", " in the input data"))
    # fewer than two steps: nothing to judge
    for rows in ([], [1], [1, 1]):
        assert H.validate_time_interval(pd.DataFrame({"t": rows}), "t", w, C.DataType.INPUT) is None
