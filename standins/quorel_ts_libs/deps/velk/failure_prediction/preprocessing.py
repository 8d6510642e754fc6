"""Stands in for the modelling toolkit's failure-prediction preprocessing.

`generate_key_col` gives the prediction points of each asset: the end of every
`prediction_interval` (a fixed pandas offset such as "1D" or "6H") that holds a
reading. `generate_failure_targets` labels each point with the type of the
asset's next failure when that failure comes after the point and at most
`failure_detection_window` later; other points get 0 when failure types are
numbers, "none" otherwise.
"""
import pandas as pd
from pandas.api.types import is_numeric_dtype


def generate_key_col(sensor_table, datetime_column, asset_id_column, prediction_interval):
    keys = pd.DataFrame({
        "asset_id": sensor_table[asset_id_column].to_numpy(),
        "datetime": sensor_table[datetime_column].dt.ceil(prediction_interval).to_numpy(),
    })
    return keys.drop_duplicates().sort_values(["asset_id", "datetime"]).reset_index(drop=True)


def generate_failure_targets(failure_table, failure_keys, failure_detection_window, asset_id_column,
                             failure_datetime_column, failure_type_column):
    failures = pd.DataFrame({
        "asset_id": failure_table[asset_id_column].to_numpy(),
        "failure_time": failure_table[failure_datetime_column].to_numpy(),
        "target_label": failure_table[failure_type_column].to_numpy(),
    }).sort_values("failure_time")
    keys = failure_keys[["asset_id", "datetime"]].sort_values("datetime")
    targets = pd.merge_asof(keys, failures, left_on="datetime", right_on="failure_time", by="asset_id",
                            direction="forward", allow_exact_matches=False,
                            tolerance=pd.Timedelta(failure_detection_window))
    numeric = is_numeric_dtype(failures["target_label"])
    labels = targets["target_label"].fillna(0 if numeric else "none")
    targets["target_label"] = labels.astype(failures["target_label"].dtype) if numeric else labels
    return targets[["asset_id", "datetime", "target_label"]].sort_values(["asset_id", "datetime"]) \
        .reset_index(drop=True)
