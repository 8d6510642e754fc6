import os
import pathlib
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[1]
# The importable tree and the test-only native modules: build/, or the folder of
# another build named by QUOREL_BUILD (make sanitize).
BUILD = pathlib.Path(os.environ.get("QUOREL_BUILD") or ROOT / "build")
for p in (BUILD / "python", BUILD / "testmods"):
    if str(p) not in sys.path:
        sys.path.insert(0, str(p))
os.environ["PYTHONPATH"] = os.pathsep.join([str(BUILD / "python"), str(BUILD / "testmods")])


@pytest.fixture
def recorder(monkeypatch):
    """Records every call of the message catalog as (args, message_id)."""
    from quorel_ts_libs.utils.messages.messages import Messages
    calls = []
    real = Messages.get_message

    def get_message(*args, message_id):
        calls.append((args, message_id))
        return real(*args, message_id=message_id)

    monkeypatch.setattr(Messages, "get_message", get_message)
    return calls
