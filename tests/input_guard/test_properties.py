"""process_data on random tables and jobs: empty, one-row, NaN/inf, mixed types,
huge values, text in every shape.  Whatever the input, the call returns or
raises a catalogued error, a TypeError or a ValueError; nothing else (no
ZeroDivisionError, AttributeError, KeyError, OverflowError, no C++ error).
Seeded, so every run tries the same tables."""
import warnings

import numpy as np
import pandas as pd
from hypothesis import HealthCheck, given, seed, settings
from hypothesis import strategies as st

from guard_helpers import AP, FC
from quorel_ts_libs.utils import constants as C
from quorel_ts_libs.utils.input_guard import DataHelper

LABELS = ["t", "y", "x", "lab"]

floats = st.floats(allow_nan=True, allow_infinity=True, width=64)
ints = st.integers(min_value=-2**63, max_value=2**63 - 1)
stamps = st.datetimes(min_value=pd.Timestamp("1678-01-02").to_pydatetime(),
                      max_value=pd.Timestamp("2261-12-30").to_pydatetime())
texts = st.one_of(
    floats.map(repr), ints.map(str), st.text(max_size=6), stamps.map(str), stamps.map(lambda d: d.isoformat()),
    st.sampled_from(["", '""', '"1.5"', " 2 ", "nan", "-inf", "1e400", "2020-01-01", "Jan 5 2020", "abc"]),
)
cells = st.one_of(st.none(), floats, ints, texts, stamps, st.booleans())


@st.composite
def columns(draw, n):
    """One column of n values, as a table built by hand or read from a file holds it."""
    kind = draw(st.sampled_from(["float", "int", "text", "mixed", "stamps", "regular"]))
    if kind == "float":
        return np.array(draw(st.lists(floats, min_size=n, max_size=n)), dtype=float)
    if kind == "int":
        return np.array(draw(st.lists(ints, min_size=n, max_size=n)), dtype=np.int64)
    if kind == "text":
        return pd.Series(draw(st.lists(texts, min_size=n, max_size=n)), dtype=object)
    if kind == "mixed":
        return pd.Series(draw(st.lists(cells, min_size=n, max_size=n)), dtype=object)
    if kind == "stamps":
        return pd.Series(draw(st.lists(stamps, min_size=n, max_size=n)), dtype="datetime64[ns]")
    # regular steps, as text, date-times or numbers, rows in any order
    start = draw(stamps)
    step = draw(st.sampled_from(["H", "D", "T", "S"]))
    values = pd.date_range(pd.Timestamp(start).floor("s"), periods=n, freq=step)
    as_text = draw(st.booleans())
    out = pd.Series(values.strftime("%Y-%m-%d %H:%M:%S") if as_text else values, dtype=object if as_text else None)
    if draw(st.booleans()):
        out = out.astype("int64") if not as_text else out
    return out.sample(frac=1, random_state=draw(st.integers(0, 9))).to_numpy()


@st.composite
def tables(draw, max_rows=40):
    n = draw(st.sampled_from([0, 1, 2, 3]) | st.integers(min(10, max_rows), max_rows))
    return pd.DataFrame({label: draw(columns(n)) for label in LABELS})


references = st.sampled_from(["y"] * 4 + ["x", "t", "lab", "zz", 0, 1, 2, 3, 9, -1, 1.0, -1.0, None, True])
column_args = references | st.lists(references, max_size=3)


@seed(20261217)
@settings(max_examples=300, deadline=None, database=None, print_blob=False,
          suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large, HealthCheck.function_scoped_fixture])
@given(df=tables(), holdout=st.integers(0, 3).flatmap(lambda k: tables(12) if k == 0 else st.none()),
       learning_type=st.sampled_from([FC, AP]),
       target_columns=column_args, feature_columns=column_args,
       timestamp_column=st.sampled_from(["t", 0, "y", None, -1, 7, 0.0]),
       anomaly_label_column=st.sampled_from([None, "lab", 3, -1, "zz"]),
       holdout_size=st.sampled_from([0.1, 0.2, 0.3] * 4 + [0.5, 1, 2, 5, 12.7, 0, -1, 1e300, float("inf"), float("nan")]))
def test_process_data_raises_only_what_callers_can_expect(limits, df, holdout, learning_type, target_columns,
                                                          feature_columns, timestamp_column, anomaly_label_column,
                                                          holdout_size):
    # limits that small tables meet, so most jobs go through every step
    for lt in (FC, AP):
        limits[lt][C.ROW].update({C.MIN: 5, C.THRESHOLD: 8, C.HOLDOUT_MIN: 1})
    warn_msg = []
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            out = DataHelper.process_data(df, learning_type, target_columns, feature_columns, timestamp_column,
                                          anomaly_label_column, holdout_size, holdout, "S", warn_msg)
    except (TypeError, ValueError):
        return
    except Exception as e:  # noqa: BLE001 - sorted below
        assert type(e) is Exception and str(e).startswith("QUORELTSLIBS"), repr(e)
        return
    assert len(out) == 7 and isinstance(out[0], pd.DataFrame)
    assert all(isinstance(w, str) and w.startswith("QUORELTSLIBS") for w in warn_msg)
