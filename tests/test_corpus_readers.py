"""quorel_ts_libs.deps.mirk.ml.causal_modeling.algorithms.corpus_readers: the
event-sequence record `Data`, the keyed container `Dataset` and the five event
dataset loaders, over small bz2-compressed pickle files written by the tests."""
import bz2
import inspect
import io
import os
import pickle
import types
import warnings

import numpy as np
import pandas as pd
import pytest

from fakes.named_pipes import returns_soon
from quorel_ts_libs.deps.mirk import time_series as ts_module
from quorel_ts_libs.deps.mirk.ml.causal_modeling.algorithms import corpus_readers as cr
from quorel_ts_libs.deps.mirk.ml.causal_modeling.algorithms.corpus_readers import Data, Dataset
from quorel_ts_libs.deps.mirk.ml.causal_modeling.algorithms.datamodel import tes

LOADERS = ["Sparse5Dataset", "Dense10Dataset", "CloudDataset", "MorvalenDataset", "Morvalen4KSubsetDataset"]


def record(ts, eid):
    d = Data()
    d.set_ts(np.asarray(ts))
    d.set_eid(np.asarray(eid))
    return d


def write(path, obj):
    with bz2.open(path, "wb") as f:
        pickle.dump(obj, f)


@pytest.fixture
def series_calls(monkeypatch):
    """Every frame handed to time_series, with its keywords."""
    calls = []

    def time_series(df, **kw):
        calls.append((df, kw))
        return "series"

    monkeypatch.setattr(cr, "time_series", time_series)
    return calls


# ---- module ---------------------------------------------------------------------------------
def test_module_and_classes():
    assert (cr.bz2, cr.pickle, cr.np, cr.pd) == (bz2, pickle, np, pd)
    assert cr.time_series is ts_module.time_series and cr.tes is tes
    assert Data.__bases__ == (tes,) and Dataset.__bases__ == (object,)
    assert all(getattr(cr, name).__bases__ == (Dataset,) for name in LOADERS)
    assert Data.__doc__ is None and Data.to_timeseries.__doc__ is None
    assert all("trusted source" in getattr(cr, name).__doc__ for name in LOADERS)
    assert str(inspect.signature(Data.to_timeseries)) == (
        "(self, ts_column='timestamp', value_column='value', scaling_factor=None)")
    assert str(inspect.signature(cr.CloudDataset)) == "(root)"


# ---- Data: names --------------------------------------------------------------------------------
@pytest.mark.parametrize("key", ["variable_names", "feature_names_dict", "event_type_names"])
def test_name_entries(key):
    a, b = Data(), Data()
    assert a._datadict == {}                                   # tes's own initialiser did not run
    with pytest.raises(KeyError) as ei:
        getattr(a, "get_" + key)()
    assert ei.value.args == (key,)
    names = ["x", "y"]
    assert getattr(a, "set_" + key)(names) is None
    names.append("z")
    assert getattr(a, "get_" + key)() is names and names == ["x", "y", "z"]
    other = ["other"]
    getattr(b, "set_" + key)(other)
    assert getattr(a, "get_" + key)() is names and getattr(b, "get_" + key)() is other


# ---- Data: conversions ----------------------------------------------------------------------------
def test_frame_and_array_forms():
    d = record([0.5, 1.0], [7, 9])
    frame = d.to_dataframe()
    assert list(frame.columns) == ["timestamp", "value"] and frame.values.tolist() == [[0.5, 7], [1.0, 9]]
    arr = d.to_array()
    assert arr.dtype == object and arr.shape == (2, 2) and arr.tolist() == [[0.5, 7], [1.0, 9]]
    assert [type(v) for v in arr[0]] == [float, int]
    ts, eid = d.to_array_tuple()
    assert ts.dtype == eid.dtype == object and ts.tolist() == [0.5, 1.0] and eid.tolist() == [7, 9]
    assert list(d.to_dataframe("t", "e").columns) == ["t", "e"]


@pytest.mark.parametrize("ts, eid, rows", [
    (np.array([[1.0], [2.0], [3.0]]), [4, 5, 6], [[1.0, 4], [2.0, 5], [3.0, 6]]),   # (n, 1) stamps
    (np.array([3.0]), [4], [[3.0, 4]]),                                           # one event stays one row
    (np.array([[3.0]]), [[4]], [[3.0, 4]]),
    (np.empty(0), np.empty(0), []),
])
def test_frame_squeezes_to_one_column_per_field(ts, eid, rows):
    d = record(ts, eid)
    assert d.to_dataframe().values.tolist() == rows
    assert d.to_array().shape == (len(rows), 2)


def test_record_without_events_and_equal_names():
    empty = Data()
    frame = empty.to_dataframe()
    assert list(frame.columns) == ["timestamp", "value"] and len(frame) == 0
    d = record([0.5, 1.0], [7, 9])
    same = d.to_dataframe("x", "x")
    assert list(same.columns) == ["x"] and same["x"].tolist() == [7, 9]
    seq = d.to_timestamped_event_sequence("x", "x")
    assert seq.get_ts().tolist() == [7, 9]


def test_timestamped_event_sequence_is_a_plain_copy():
    d = record([0.5, 1.0], [7, 9])
    d.set_variable_names(["a"])
    seq = d.to_timestamped_event_sequence()
    assert type(seq) is tes and "variable_names" not in seq._datadict
    assert seq.get_ts().tolist() == [0.5, 1.0] and seq.get_eid().tolist() == [7, 9]
    assert d.get_variable_names() == ["a"] and d.get_ts().tolist() == [0.5, 1.0]


@pytest.mark.parametrize("stamps, factor, expected", [
    ([1.5, 2.0004], None, [1500, 2000]),
    ([1.5, 2.0004], 1, [1, 2]),
    ([1.5, 2.0004], 0, [0, 0]),                                 # 0 is a factor, not "use the default"
    ([1.4, -1.4], 1, [1, -1]),                                   # fractions truncate toward zero
    ([1.001, 0.007, 1420070400.123], None, [1001, 7, 1420070400123]),   # not 1000, 7, ...122
    ([3, 4], 10, [30, 40]),
])
def test_to_timeseries_stamps(series_calls, stamps, factor, expected):
    d = record(np.array(stamps), np.array([5, 6, 7][:len(stamps)]))
    assert d.to_timeseries(scaling_factor=factor) == "series"
    (frame, kw), = series_calls
    assert kw == {"ts_column": "timestamp", "value_column": "value"}
    assert frame["timestamp"].dtype == np.int64 and frame["timestamp"].tolist() == expected
    assert frame["value"].tolist() == [5, 6, 7][:len(stamps)]
    assert d.get_ts().tolist() == stamps                        # the record is unchanged


def test_to_timeseries_factor_and_failures(series_calls):
    class Seconds(Data):
        def to_timeseries_scaling_factor(self, ts_column="timestamp", value_column="value"):
            return 1

    assert Data().to_timeseries_scaling_factor("a", "b") == 1000
    d = Seconds()
    d.set_ts(np.array([2.5]))
    d.set_eid(np.array(["e"]))
    d.to_timeseries("t", "v")
    frame, kw = series_calls[-1]
    assert frame["t"].tolist() == [2] and frame["v"].tolist() == ["e"] and kw == {"ts_column": "t",
                                                                                  "value_column": "v"}
    with pytest.raises(ValueError):
        record([1.0, np.nan], [1, 2]).to_timeseries()


def test_to_timeseries_builds_the_library_series():
    series = record([2.0, 1.0], [8, 9]).to_timeseries()
    assert series.timestamps.tolist() == [1000, 2000] and series.values.tolist() == [9, 8]


# ---- Dataset ----------------------------------------------------------------------------------------
def test_dataset_keys_count_assignments():
    ds, r1, r2 = Dataset(), Data(), Data()
    ds[0] = r1
    ds[0] = r2
    assert ds[0] is r2 and ds.get_keys() == [0, 0] and ds.get_size() == 2
    keys = ds.get_keys()
    assert keys is ds.get_keys()
    keys.append(5)
    assert ds.get_size() == 3
    with pytest.raises(KeyError) as ei:
        ds[7]
    assert ei.value.args == (7,)
    with pytest.raises(TypeError):
        ds[[1, 2]] = r1
    assert ds.get_size() == 3


# ---- the loaders --------------------------------------------------------------------------------------
def raw(ts_key, eid_key, ts, eid, nest=None):
    rec = {ts_key: np.asarray(ts), eid_key: np.asarray(eid)}
    return {nest: rec} if nest else rec


EVENTS = ([0.1, 0.2, 0.3, 0.4], [3, 1, 3, 2])
LAYOUTS = {  # class: (file, raw record of EVENTS)
    "Dense10Dataset": ("Dense10.pickle.bz2", raw("ts", "etype", *EVENTS, nest="temporalEvents")),
    "CloudDataset": ("cloud.pickle.bz2", raw("timestamp", "eventtypes", *EVENTS)),
    "Morvalen4KSubsetDataset": ("Morvalen_4K_subset.pickle.bz2", raw("timestamps", "event_types", *EVENTS)),
    "Sparse5Dataset": ("Sparse5.pickle.bz2", [raw("ts", "et", *EVENTS), raw("ts", "et", [5.0], ["b"]),
                                              raw("ts", "et", [], [])]),
}


@pytest.mark.parametrize("name", list(LAYOUTS))
@pytest.mark.parametrize("as_path", [False, True])
def test_loader_reads_its_file(tmp_path, name, as_path):
    file, obj = LAYOUTS[name]
    write(tmp_path / file, obj)
    cls = getattr(cr, name)
    ds = cls(tmp_path) if as_path else cls(root=str(tmp_path))
    n = len(obj) if isinstance(obj, list) else 1
    assert ds.size == n and ds.get_keys() == list(range(n)) and ds.get_size() == n
    assert type(ds.raw_data_list) is list and len(ds.raw_data_list) == n
    first = ds[0]
    assert type(first) is Data
    assert first.get_event_type_names() == [1, 2, 3] and first.get_variable_names() is first.get_event_type_names()
    assert first.get_ts().tolist() == EVENTS[0] and first.get_eid().tolist() == EVENTS[1]
    rec = ds.raw_data_list[0]
    rec = rec.get("temporalEvents", rec)
    assert any(first.get_ts() is v for v in rec.values())       # handed over as stored
    with pytest.raises(KeyError):
        first.get_feature_names_dict()
    if name == "Sparse5Dataset":
        assert ds[1].get_variable_names() == ["b"] and ds[2].get_variable_names() == []


def test_sparse5_over_an_empty_list(tmp_path):
    write(tmp_path / "Sparse5.pickle.bz2", [])
    ds = cr.Sparse5Dataset(tmp_path)
    assert ds.size == 0 and ds.get_keys() == [] and ds.get_size() == 0


def test_populate_again_appends_keys(tmp_path):
    write(tmp_path / "cloud.pickle.bz2", LAYOUTS["CloudDataset"][1])
    ds = cr.CloudDataset(tmp_path)
    first = ds[0]
    ds._populate()
    assert ds.get_keys() == [0, 0] and ds.size == 1 and ds[0] is not first


# ---- the event table ----------------------------------------------------------------------------------
START, END = 1420070400000, 1435708800000   # 2015-01-01 and 2015-07-01, UTC, in milliseconds


def rows(eid, times, entity="Router", cause=1):
    return [{"FIRSTOCCURRENCE": t, "ENTITYTYPE": entity, "QRLXCAUSETYPE": cause, "EVENTID": eid, "NOTE": i}
            for i, t in enumerate(times)]


def event_table():
    inside = [START + 1000 * k for k in range(1, 12)]
    table = (rows(100, [END] + inside[:9] + [START])               # 11 rows, both window ends included
             + rows(100, [START - 1, END + 1, np.nan], cause=2)   # outside the window
             + rows(200, inside[:10])                              # exactly 10: removed
             + rows(300, inside[:10]) + rows(300, inside[:3], entity="router")  # other entity: not counted
             + rows(300, inside[3:6], cause=0)
             + rows(400, inside[:10]) + rows(400, inside[:10])[-1:]   # the 11th row repeats the 10th
             + rows(500, inside, cause=np.nan))                     # a missing cause passes
    return pd.DataFrame(table).sample(frac=1.0, random_state=0)


def test_event_table_filter(tmp_path):
    write(tmp_path / "data_Morvalen.pickle.bz2", event_table())
    ds = cr.MorvalenDataset(tmp_path)
    assert ds.size == 1 and ds.get_keys() == [0]
    rec, = ds.raw_data_list
    frame = rec["dataframe"]
    assert list(frame.columns) == ["FIRSTOCCURRENCE", "ENTITYTYPE", "QRLXCAUSETYPE", "EVENTID", "NOTE"]
    assert frame.index.tolist() == list(range(22))
    assert sorted(frame["EVENTID"].value_counts().items()) == [(100, 11), (500, 11)]
    assert frame["FIRSTOCCURRENCE"].is_monotonic_increasing
    assert frame["FIRSTOCCURRENCE"].min() == START and frame["FIRSTOCCURRENCE"].max() == END
    np.testing.assert_array_equal(rec["timestamps"], frame["FIRSTOCCURRENCE"].to_numpy() / 1000.0)
    np.testing.assert_array_equal(rec["eventtypes"], frame["EVENTID"].to_numpy())
    assert ds[0].get_variable_names() == [100, 500] and ds[0].get_ts() is rec["timestamps"]


def test_event_table_edge_outcomes(tmp_path):
    path = tmp_path / "data_Morvalen.pickle.bz2"
    inside = [START + k for k in range(12)]
    write(path, pd.DataFrame(rows(100, inside[:10]) + rows(np.nan, inside[:1]) + rows(7, inside[:11])))
    rec, = cr.MorvalenDataset(tmp_path).raw_data_list               # a missing id: kept, never counted
    assert len(rec["eventtypes"]) == 12 and np.isnan(rec["eventtypes"]).sum() == 1
    assert (rec["eventtypes"] == 7).sum() == 11
    write(path, pd.DataFrame(rows(100, inside[:10])))              # nothing frequent enough
    ds = cr.MorvalenDataset(tmp_path)
    rec, = ds.raw_data_list
    assert ds.size == 1 and len(rec["timestamps"]) == len(rec["eventtypes"]) == len(rec["dataframe"]) == 0
    assert list(rec["dataframe"].columns) == ["FIRSTOCCURRENCE", "ENTITYTYPE", "QRLXCAUSETYPE", "EVENTID", "NOTE"]
    assert ds[0].get_variable_names() == [] and len(ds[0].to_dataframe()) == 0


# ---- bad input ------------------------------------------------------------------------------------------
def damaged(kind):
    data = bz2.compress(pickle.dumps(raw("timestamp", "eventtypes", *EVENTS)))
    return {"truncated bz2": data[: len(data) // 2], "not bz2": b"plain bytes, not a bz2 stream",
            "truncated pickle": bz2.compress(pickle.dumps(list(range(100)))[:50])}[kind]


@pytest.mark.parametrize("kind", ["truncated bz2", "not bz2", "truncated pickle"])
def test_damaged_file_errors_reach_the_caller_unchanged(tmp_path, kind):
    path = tmp_path / "cloud.pickle.bz2"
    path.write_bytes(damaged(kind))
    with pytest.raises(Exception) as plain:                       # the same steps written plainly
        with bz2.open(os.path.join(tmp_path, "cloud.pickle.bz2")) as f:
            pickle.load(f)
    with pytest.raises(Exception) as ei:
        cr.CloudDataset(tmp_path)
    assert type(ei.value) is type(plain.value) and str(ei.value) == str(plain.value)
    assert ei.value.__cause__ is None


@pytest.mark.parametrize("where", ["decompression", "unpickling"])
def test_loader_errors_are_the_very_objects_raised(tmp_path, monkeypatch, where):
    write(tmp_path / "cloud.pickle.bz2", {"timestamp": [1.0], "eventtypes": [1]})
    raised = OSError("Invalid data stream") if where == "decompression" else pickle.UnpicklingError("bad")

    class Failing(io.BytesIO):
        def read(self, *a):
            raise raised

    def fail(*a, **k):
        raise raised

    if where == "decompression":
        monkeypatch.setattr(cr, "bz2", types.SimpleNamespace(open=lambda *a: Failing()))
    else:
        monkeypatch.setattr(cr, "pickle", types.SimpleNamespace(load=fail, UnpicklingError=pickle.UnpicklingError))
    with pytest.raises(Exception) as ei:
        cr.CloudDataset(tmp_path)
    assert ei.value is raised and str(ei.value) == str(raised)


def test_missing_folder_file_and_fields(tmp_path):
    with pytest.raises(FileNotFoundError, match="Dense10.pickle.bz2"):
        cr.Dense10Dataset(tmp_path / "nowhere")
    with pytest.raises(FileNotFoundError) as ei:
        cr.Dense10Dataset(tmp_path)
    assert ei.value.filename == str(tmp_path / "Dense10.pickle.bz2")
    write(tmp_path / "Sparse5.pickle.bz2", [{"ts": [1.0]}])
    with pytest.raises(KeyError, match="et"):
        cr.Sparse5Dataset(tmp_path)
    write(tmp_path / "cloud.pickle.bz2", {"timestamp": [1.0, 2.0], "eventtypes": [1, "a"]})
    with pytest.raises(TypeError):                              # ids that cannot be ordered
        cr.CloudDataset(tmp_path)
    write(tmp_path / "data_Morvalen.pickle.bz2", pd.DataFrame({"FIRSTOCCURRENCE": [START]}))
    with pytest.raises(KeyError):
        cr.MorvalenDataset(tmp_path)
    with pytest.raises(TypeError):
        cr.CloudDataset()
    with pytest.raises(TypeError):
        cr.CloudDataset(tmp_path, tmp_path)


def test_file_closed_when_unpickling_fails(tmp_path, monkeypatch):
    (tmp_path / "cloud.pickle.bz2").write_bytes(damaged("truncated pickle"))
    opened = []

    def open_(path, *args):
        opened.append(bz2.open(path, *args))
        return opened[-1]

    monkeypatch.setattr(cr, "bz2", types.SimpleNamespace(open=open_))
    with pytest.raises(pickle.UnpicklingError):
        cr.CloudDataset(tmp_path)
    assert len(opened) == 1 and opened[0].closed


FILES = {name: LAYOUTS[name][0] for name in LAYOUTS} | {"MorvalenDataset": "data_Morvalen.pickle.bz2"}


@pytest.mark.skipif(not hasattr(os, "mkfifo"), reason="needs named pipes")
@pytest.mark.parametrize("name", LOADERS)
def test_named_pipe_is_refused_not_read(tmp_path, monkeypatch, name):
    fifo = tmp_path / FILES[name]
    os.mkfifo(fifo)
    opened = []
    monkeypatch.setattr(cr, "bz2", types.SimpleNamespace(open=lambda *a: opened.append(a) or bz2.open(*a)))
    error = returns_soon(lambda: getattr(cr, name)(tmp_path), fifo)
    assert type(error) is OSError and str(error) == f"Refusing to read a named pipe: {str(fifo)!r}"
    assert opened == []
    os.unlink(fifo)
    os.mkdir(fifo)                                              # a directory: opening it says so
    with pytest.raises(IsADirectoryError) as ei:
        getattr(cr, name)(tmp_path)
    assert ei.value.filename == str(fifo) and len(opened) == 1


# ---- odd values: the errors plain Python code gives, never C++ text ------------------------------
ODD = [None, "s", float("nan"), float("inf"), 10**40, np.array(3.0), np.zeros((2, 2, 2)), np.zeros(0), object()]


def outcome(fn):
    """What fn gives with warnings raised as errors: "ok", or the error's type and text."""
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        try:
            fn()
        except Exception as e:
            return type(e), str(e)
    return "ok"


def plain_timeseries(d, factor):
    factor = 1000 if factor is None else factor
    copy = d.to_dataframe().copy()
    copy["timestamp"] = copy["timestamp"].apply(lambda x: factor * x)
    return cr.time_series(copy.astype(dtype={"timestamp": "int64"}), ts_column="timestamp", value_column="value")


@pytest.mark.parametrize("value", ODD, ids=lambda v: type(v).__name__ + ":" + repr(v)[:12])
def test_odd_values_get_python_errors(series_calls, tmp_path, value):
    d = record([1.0, 2.0], [7, 9])
    assert outcome(lambda: d.to_timeseries(scaling_factor=value)) == outcome(lambda: plain_timeseries(d, value))
    odd = Data()
    odd.set_ts(value)
    odd.set_eid(value)
    calls = [lambda: cr.Dataset().__setitem__(value, d), lambda: cr.Dataset()[value],
             lambda: d.to_dataframe(value, "v"), lambda: d.to_timeseries(value, "v"),
             lambda: odd.to_array_tuple(), lambda: odd.to_timeseries(), lambda: odd.to_timestamped_event_sequence()]
    calls += [lambda n=n: getattr(cr, n)(value) for n in LOADERS]
    for name in ("CloudDataset", "Sparse5Dataset"):           # odd values inside the file
        write(tmp_path / FILES[name], {"timestamp": value, "eventtypes": value} if name == "CloudDataset" else value)
        calls.append(lambda n=name: getattr(cr, n)(tmp_path))
    for call in calls:
        got = outcome(call)
        assert not any(t in str(got) for t in ("C++", "Unable to cast", "std::", "pybind11")), got
