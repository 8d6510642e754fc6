import pytest

from fault_helpers import new_pipeline
from fault_outlook_fleet import make_fleet


@pytest.fixture
def pipeline():
    return new_pipeline()


@pytest.fixture(scope="session")
def fleet():
    """Six assets, twelve days of hourly readings, their failures: (sensor table, failure table)."""
    return make_fleet(n_assets=6, n_readings=24 * 12, drift_hours=36, seed=3)


@pytest.fixture
def tables(fleet):
    return fleet[0].copy(), fleet[1].copy()
