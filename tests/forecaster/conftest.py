import pytest

from forecaster_data import series


@pytest.fixture
def X():
    return series()
