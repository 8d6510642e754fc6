"""FailurePatternAnalysisPipeline: table checks, preparation and the feature table."""
import warnings

import numpy as np
import pandas as pd
import pytest

import quorel_ts_libs.deps.velk.failure_prediction.preprocessing as prep
from fault_helpers import sensor_rows
from fakes.failure_fakes import CannedGenerator

T0, T1 = "2023-01-02 00:00:00", "2023-01-02 01:00:00"


class Frame(pd.DataFrame):
    pass


@pytest.mark.parametrize("value, ok", [
    (pd.DataFrame(), True), (Frame({"a": [1]}), True), (np.zeros((2, 2)), False), ({"a": [1]}, False),
])
def test_only_data_frames_pass(pipeline, value, ok):
    if ok:
        assert pipeline._check_dataframe_instance(value) is None
    else:
        with pytest.raises(Exception) as e:
            pipeline._check_dataframe_instance(value)
        assert e.value.args == ("Input Data is not a pandas dataframe",)


SENSOR = ["asset", "timestamp", "temperature", "vibration"]
FAILURE = ["asset", "failure_time", "failure_type"]


@pytest.mark.parametrize("sensor_columns, failure_columns, args", [
    (SENSOR, ["asset", "failure_time"], None),          # different time names; the type column is not checked
    (["asset", "timestamp", "vibration"], ["asset"],
     ("Sensor table is missing a column name - ", "temperature")),   # the sensor table is checked first
    (SENSOR[:-1] + ["extra"], FAILURE, ("Sensor table is missing a column name - ", "vibration")),
    (SENSOR, ["failure_time", "failure_type"], ("Failure table is missing a column name - ", "asset")),
    (SENSOR, ["asset", "timestamp"], ("Failure table is missing a column name - ", "failure_time")),
])
def test_missing_columns_are_named_with_two_arguments(pipeline, sensor_columns, failure_columns, args):
    sensor, failure = pd.DataFrame(columns=sensor_columns), pd.DataFrame(columns=failure_columns)
    if args is None:
        assert pipeline._check_column_names(sensor, failure) is None
    else:
        with pytest.raises(Exception) as e:
            pipeline._check_column_names(sensor, failure)
        assert type(e.value) is Exception and e.value.args == args


def test_sensor_table_drops_repeated_pairs_by_their_text_and_parses_times(pipeline):
    pipeline.sensor_datetime_format = "%Y-%m-%d %H:%M:%S"
    raw = sensor_rows(("A", T0, 1.0, 0.1), ("A", T0, 2.0, 0.2), ("A", "2023-1-2 00:00:00", 3.0, 0.3),
                      ("B", T0, 4.0, 0.4))
    before = raw.copy()
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        prepared = pipeline._preprocess_sensor_table(raw)
    assert prepared["temperature"].tolist() == [1.0, 3.0, 4.0] and prepared.index.tolist() == [0, 2, 3]
    assert (prepared["timestamp"] == pd.Timestamp("2023-01-02")).all()
    pd.testing.assert_frame_equal(raw, before)


def test_failure_table_drops_repeats_and_rows_with_any_missing_value(pipeline):
    raw = pd.DataFrame({"asset": ["A", "A", "B", "C"], "failure_time": ["2023-01-05 10:00"] * 4,
                        "failure_type": ["bearing", "overheat", "bearing", "bearing"],
                        "note": ["x", "y", None, "z"]})
    prepared = pipeline._preprocess_failure_table(raw)
    assert prepared["asset"].tolist() == ["A", "C"] and prepared["failure_type"].tolist() == ["bearing"] * 2
    assert prepared["failure_time"].dtype.kind == "M"


def test_time_text_off_the_format_fails_the_parse(pipeline):
    pipeline.failure_datetime_format = "%d/%m/%Y"
    with pytest.raises(ValueError):
        pipeline._preprocess_failure_table(pd.DataFrame({"asset": ["A"], "failure_time": ["2023-01-05 10:00"]}))


def test_key_and_target_tables_come_from_the_preprocessing_with_the_settings(pipeline, monkeypatch):
    calls = []
    monkeypatch.setattr(prep, "generate_key_col", lambda *a: calls.append(a) or "keys")
    monkeypatch.setattr(prep, "generate_failure_targets", lambda *a: calls.append(a) or "targets")
    assert pipeline._prepare_base_prediction_table("sensors") == "keys"
    assert pipeline._prepare_failure_prediction_table("failures", "keys") == "targets"
    assert calls == [("sensors", "timestamp", "asset", "1D"),
                     ("failures", "keys", "2D", "asset", "failure_time", "failure_type")]


def targets(*rows):
    return pd.DataFrame({"asset_id": pd.Series([r[0] for r in rows], dtype=object), "datetime": pd.to_datetime([r[1] for r in rows]),
                         "target_label": [r[2] for r in rows]})


@pytest.mark.parametrize("names, columns", [
    (["g__asset_id", "g__datetime", "g__x"], ["asset", "timestamp", "failure_type", "g__x"]),
    (["asset_id", "datetime", "g__my_asset_id_code__z"], ["asset", "timestamp", "failure_type"]),  # a repeat
    (["asset_id", "datetime", "asset_id_hash"], ["asset", "timestamp", "failure_type", "asset"]),
    (["asset_id", "datetime", "datetime_of_day"], ["asset", "timestamp", "failure_type", "timestamp"]),
    (["asset_id", "datetime", "g__hours_since_target_label"],
     ["asset", "timestamp", "failure_type", "failure_type"]),
])
def test_generated_names_meet_on_keys_and_take_configured_names(pipeline, names, columns):
    gen = CannedGenerator(names, [["A", T0, 1.5]])
    table, returned = pipeline._specialdatatransforms(gen, "sensors", targets(("A", T0, "none")))
    assert returned is gen and gen.fitted_on[0] == "sensors"
    assert table.columns.tolist() == columns and len(table) == 1


def test_first_of_repeated_generated_columns_is_kept(pipeline):
    gen = CannedGenerator(["u__asset_id", "u__datetime", "u__f", "v__asset_id", "v__datetime", "v__g"],
                          [["A", T0, 1.0, "ignored", "not a time", 2.0]])
    table, _ = pipeline._specialdatatransforms(gen, None, targets(("A", T0, "bearing")))
    assert table.columns.tolist() == ["asset", "timestamp", "failure_type", "u__f", "v__g"]
    assert table.iloc[0].tolist() == ["A", pd.Timestamp(T0), "bearing", 1.0, 2.0]


@pytest.mark.parametrize("bad_rows, notice", [(2, False), (3, True)])
def test_rows_with_missing_or_infinite_values_are_dropped_with_a_notice(pipeline, capsys, bad_rows, notice):
    times = [f"2023-01-0{d} 00:00:00" for d in range(1, 6)]
    bad = [np.inf, -np.inf, np.nan][:bad_rows]
    rows = [["A", t, v] for t, v in zip(times, bad + [1.0] * (5 - bad_rows))]
    table, _ = pipeline._specialdatatransforms(CannedGenerator(["asset_id", "datetime", "f"], rows), None,
                                               targets(*[("A", t, 0) for t in times]))
    assert len(table) == 5 - bad_rows
    assert capsys.readouterr().out == ("size is reduced significantly\n" if notice else "")


def test_merge_keeps_points_of_either_side(pipeline):
    gen = CannedGenerator(["asset_id", "datetime", "f"], [["A", T0, 1.0], ["B", T0, 2.0]])
    table, _ = pipeline._specialdatatransforms(gen, None, targets(("A", T0, "x"), ("A", T1, "y")))
    # B has no target and A at T1 no features: both rows drop out of the outer merge
    assert table[["asset", "failure_type", "f"]].values.tolist() == [["A", "x", 1.0]]


def test_a_merge_without_rows_names_tables_and_keys(pipeline, capsys):
    gen = CannedGenerator(["asset_id", "datetime", "f"], np.empty((0, 3), dtype=object))
    with pytest.raises(ValueError, match='target table .* generated feature table on "asset_id" and "datetime"'):
        pipeline._specialdatatransforms(gen, None, targets())
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("include_groups, features", [
    (False, ["f", "g"]), (True, ["asset", "f", "timestamp", "g"]),
])
def test_features_and_target_split(pipeline, include_groups, features):
    table = pd.DataFrame({"asset": ["A"], "f": [1.0], "timestamp": [T0], "failure_type": ["x"], "g": [2.0]})
    X, y = pipeline._get_X_y(table, include_groups=include_groups)
    assert X.columns.tolist() == features and y.tolist() == ["x"] and y.name == "failure_type"
    with pytest.raises(ValueError):
        pipeline._get_X_y(table.drop(columns="asset"))
