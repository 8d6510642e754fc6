"""Shared helpers of the input_guard tests."""
import math
from fractions import Fraction

from quorel_ts_libs.utils import constants as C

FC = C.LEARNING_TYPE_TIMESERIES_FORECASTING
AP = C.LEARNING_TYPE_TIMESERIES_ANOMALY_PREDICTION


class Recorder:
    """Stands in for Messages.get_message: keeps (id, args) and returns a text
    that names both."""

    def __init__(self):
        self.calls = []

    def __call__(self, *args, message_id):
        self.calls.append((message_id, args))
        return f"{message_id}{args!r}"

    @property
    def ids(self):
        return [c[0] for c in self.calls]


def raised(excinfo):
    """(id, args) of a catalogued error raised through the recorder."""
    text = excinfo.value.args[0]
    mid, _, args = text.partition("(")
    return mid, eval("(" + args, {"Fraction": Fraction, "inf": math.inf})
