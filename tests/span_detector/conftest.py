import pytest

from span_helpers import NumpyProxy
from quorel_ts_libs.deps.velk.time_series.pipeline import _span_detector as mod


@pytest.fixture(params=["native", "plain"])
def path(request, monkeypatch):
    """Runs a test on the native loops and again on the interpreter-level forms."""
    if request.param == "plain":
        monkeypatch.setattr(mod, "np", NumpyProxy())
    return request.param
