"""Stands in for the outside time-series library's `time_series` constructor.

`time_series(df, ts_column=..., value_column=...)` builds the library's
time-series object from a frame whose time-stamp column holds int64 stamps
(refused otherwise); the object keeps its own copy of the two columns, in
time order.
"""
import numpy as np


class TimeSeries:
    def __init__(self, timestamps, values):
        self.timestamps = timestamps
        self.values = values

    def __len__(self):
        return len(self.timestamps)


def time_series(df, ts_column="timestamp", value_column="value"):
    stamps = df[ts_column]
    if stamps.dtype != np.int64:
        raise TypeError("time stamps must be int64, got %s" % stamps.dtype)
    order = np.argsort(stamps.to_numpy(), kind="stable")
    return TimeSeries(stamps.to_numpy()[order], df[value_column].to_numpy()[order])
