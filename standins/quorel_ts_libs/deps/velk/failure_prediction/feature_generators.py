"""Stands in for a feature generator of the modelling toolkit's failure prediction.

`WindowStatsGenerator` gives, at each prediction point of an asset (the rows of
the key or target table passed as `y`), rolling statistics of every sensor
column over the readings of the `lookback` before the point's last reading.
Its rows are the asset, the point's time as "%Y-%m-%d %H:%M:%S" text, then the
statistics, named "<statistic>_<column>"; `get_feature_names()` gives the names
in that order. Settings left None are filled in by the failure pattern analysis
pipeline through `_update_param`.
"""
import pandas as pd
from sklearn.base import BaseEstimator, TransformerMixin


class WindowStatsGenerator(BaseEstimator, TransformerMixin):
    def __init__(self, lookback="3D", aggregations=("mean", "std", "min", "max"), asset_id_column=None,
                 sensor_feature_columns=None, sensor_datetime_column=None, sensor_datetime_format=None):
        self.lookback = lookback
        self.aggregations = aggregations
        self.asset_id_column = asset_id_column
        self.sensor_feature_columns = sensor_feature_columns
        self.sensor_datetime_column = sensor_datetime_column
        self.sensor_datetime_format = sensor_datetime_format

    def _update_param(self, name, value):
        setattr(self, name, value)

    def get_feature_names(self):
        return ["asset_id", "datetime"] + [f"{agg}_{col}" for col in self.sensor_feature_columns
                                           for agg in self.aggregations]

    def fit(self, X, y=None):
        return self

    def fit_transform(self, X, y=None):
        return self.fit(X, y).transform(X, y)

    def transform(self, X, y=None):
        """Rows at the points of `y` ("asset_id", "datetime"), else at every reading."""
        columns = list(self.sensor_feature_columns)
        readings = X[[self.asset_id_column, self.sensor_datetime_column] + columns].set_axis(
            ["asset_id", "datetime"] + columns, axis=1)
        if not pd.api.types.is_datetime64_any_dtype(readings["datetime"]):
            readings["datetime"] = pd.to_datetime(readings["datetime"], format=self.sensor_datetime_format)
        keys = readings[["asset_id", "datetime"]] if y is None else y[["asset_id", "datetime"]]
        stats = pd.concat([self._rolling(asset, group, columns)
                           for asset, group in readings.sort_values("datetime").groupby("asset_id", sort=False)])
        rows = pd.merge_asof(keys.reset_index(drop=True).reset_index().sort_values("datetime"),
                             stats.sort_values("datetime"), on="datetime", by="asset_id",
                             tolerance=pd.Timedelta(self.lookback)).sort_values("index")
        rows["datetime"] = rows["datetime"].dt.strftime("%Y-%m-%d %H:%M:%S")
        return rows[self.get_feature_names()].to_numpy(dtype=object)

    def _rolling(self, asset, group, columns):
        stats = group.set_index("datetime")[columns].rolling(self.lookback).agg(list(self.aggregations))
        stats.columns = [f"{agg}_{col}" for col, agg in stats.columns]
        stats.insert(0, "asset_id", asset)
        stats.insert(1, "datetime", group["datetime"].to_numpy())
        return stats.reset_index(drop=True)
