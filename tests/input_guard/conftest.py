import copy

import pytest

from guard_helpers import Recorder
from quorel_ts_libs.utils import constants as C
from quorel_ts_libs.utils.messages.messages import Messages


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
