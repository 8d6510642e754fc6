"""A synthetic fleet for failure pattern analysis: sensor readings and failures.

Each asset reads a temperature and a vibration sensor every hour. Before each of
its failures the sensor that goes with the failure type drifts away from its
normal level over `drift_hours` ("bearing": vibration rises, "overheat":
temperature rises); the asset is repaired at the failure and reads normally
again. Times are text, as a plant's export would give them.
"""
import numpy as np
import pandas as pd

SENSOR_TIME_FORMAT = "%Y-%m-%d %H:%M:%S"
FAILURE_TIME_FORMAT = "%Y-%m-%d %H:%M"
FAILURE_TYPES = ("bearing", "overheat")


def make_fleet(n_assets=8, n_readings=24 * 40, drift_hours=60, seed=0):
    """(sensor table, failure table) of `n_assets` assets with `n_readings` hourly readings each."""
    rng = np.random.default_rng(seed)
    times = pd.Timestamp("2023-01-02") + pd.to_timedelta(np.arange(n_readings), unit="h")
    sensors, failures = [], []
    for k in range(n_assets):
        asset = f"A{k + 1:02d}"
        temperature = 60.0 + rng.normal(0.0, 1.0, n_readings)
        vibration = 0.5 + rng.normal(0.0, 0.05, n_readings)
        at = int(rng.integers(drift_hours + 48, drift_hours + 24 * 12))
        while at < n_readings:
            kind = FAILURE_TYPES[int(rng.integers(len(FAILURE_TYPES)))]
            ramp = np.linspace(0.0, 1.0, drift_hours)
            if kind == "bearing":
                vibration[at - drift_hours:at] += 0.6 * ramp
            else:
                temperature[at - drift_hours:at] += 12.0 * ramp
            failures.append((asset, times[at].strftime(FAILURE_TIME_FORMAT), kind))
            at += int(rng.integers(24 * 10, 24 * 25))
        sensors.append(pd.DataFrame({"asset": asset, "timestamp": times.strftime(SENSOR_TIME_FORMAT),
                                     "temperature": temperature.round(3), "vibration": vibration.round(4)}))
    sensor_table = pd.concat(sensors, ignore_index=True)
    failure_table = pd.DataFrame(failures, columns=["asset", "failure_time", "failure_type"])
    return sensor_table, failure_table
