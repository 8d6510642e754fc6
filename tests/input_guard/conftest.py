import copy
from fractions import Fraction

import pytest

from quorel_ts_libs.utils import constants as C
from quorel_ts_libs.utils.messages.messages import Messages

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


@pytest.fixture
def msgs(monkeypatch):
    rec = Recorder()
    monkeypatch.setattr(Messages, "get_message", rec)
    return rec


@pytest.fixture
def limits():
    """INPUT_DATA_LIMITATION, restored in place after the test."""
    saved = copy.deepcopy(C.INPUT_DATA_LIMITATION)
    yield C.INPUT_DATA_LIMITATION
    C.INPUT_DATA_LIMITATION.clear()
    C.INPUT_DATA_LIMITATION.update(saved)


def raised(excinfo):
    """(id, args) of a catalogued error raised through the recorder."""
    text = excinfo.value.args[0]
    mid, _, args = text.partition("(")
    return mid, eval("(" + args, {"Fraction": Fraction})
