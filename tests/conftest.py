import os

import pytest


def pytest_configure(config):
    """Child interpreters the tests start import the very build this run imports
    (pytest.ini's pythonpath, or its -o override)."""
    if os.environ.get("QUOREL_BUILD"):
        raise pytest.UsageError("QUOREL_BUILD is not read: name another build with "
                                "-o pythonpath=\"<build>/python <build>/testmods\"")
    os.environ["PYTHONPATH"] = os.pathsep.join(str(p) for p in config.getini("pythonpath"))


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
