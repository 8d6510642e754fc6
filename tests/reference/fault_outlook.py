"""The feature-table assembly of the failure pattern analysis pipeline, written
plainly with pandas: one feature transformation's rows, keyed on "asset_id" and
"datetime", joined to the target table, renamed to the configured columns and
rid of rows with a missing or infinite value."""
import numpy as np
import pandas as pd


def key_name(name):
    if "__" not in name:
        return name
    piece = name.split("__")[1]
    return "asset_id" if "asset_id" in piece else "datetime" if "datetime" in piece else name


def configured_name(pipeline, column):
    if "asset_id" in column:
        return pipeline.asset_id_column
    if "datetime" in column:
        return pipeline.sensor_datetime_column
    if "target_label" in column:
        return pipeline.failure_type_column
    return column


def specialdatatransforms(pipeline, transformation, sensor_table, target_table):
    values = transformation.fit_transform(sensor_table, target_table)
    table = pd.DataFrame(values, columns=[key_name(n) for n in transformation.get_feature_names()])
    table = table.loc[:, ~table.columns.duplicated()].copy()
    table["datetime"] = pd.to_datetime(table["datetime"], format="%Y-%m-%d %H:%M:%S")
    merged = pd.merge(target_table, table, on=["asset_id", "datetime"], how="outer")
    merged.columns = [configured_name(pipeline, c) for c in merged.columns]
    before = len(merged)
    merged = merged.replace([np.inf, -np.inf], np.nan).dropna()
    if len(merged) / before < 0.6:
        print("size is reduced significantly")
    return merged, transformation
