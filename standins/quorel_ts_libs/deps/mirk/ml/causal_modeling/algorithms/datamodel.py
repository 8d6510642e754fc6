"""Stands in for the outside time-series library's event-sequence model.

`DataModel` is the base of the library's data models: each instance keeps its
entries in its own dictionary `_datadict`.  `tes` is the timestamped event
sequence: time stamps and event ids, one of each per event, kept in
`_datadict` under "ts" and "eid" and handed back as numpy arrays.  A sequence
whose events were never set reads back as two empty arrays.
"""
import numpy as np


class DataModel:
    def __init__(self):
        self._datadict = {}


class tes(DataModel):
    def __init__(self):
        super().__init__()
        self._datadict["kind"] = "tes"

    def set_ts(self, ts):
        self._datadict["ts"] = np.asarray(ts)

    def set_eid(self, eid):
        self._datadict["eid"] = np.asarray(eid)

    def get_ts(self):
        return self._datadict.get("ts", np.empty(0))

    def get_eid(self):
        return self._datadict.get("eid", np.empty(0))
