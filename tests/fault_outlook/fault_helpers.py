"""Configuration and small tables shared by the failure pattern analysis tests."""
import pathlib
import sys

import pandas as pd

EXAMPLES = pathlib.Path(__file__).resolve().parents[2] / "examples"
if str(EXAMPLES) not in sys.path:
    sys.path.insert(0, str(EXAMPLES))

from fault_outlook_fleet import FAILURE_TIME_FORMAT, SENSOR_TIME_FORMAT  # noqa: E402
from quorel_ts_libs.deps.velk.pipeline.fault_outlook import FailurePatternAnalysisPipeline  # noqa: E402

CONFIG = dict(asset_id_column="asset", sensor_feature_columns=["temperature", "vibration"],
              failure_type_column="failure_type", sensor_datetime_column="timestamp",
              failure_datetime_column="failure_time", failure_detection_window="2D",
              sensor_datetime_format=SENSOR_TIME_FORMAT, failure_datetime_format=FAILURE_TIME_FORMAT,
              prediction_interval="1D")


def new_pipeline(**changes):
    return FailurePatternAnalysisPipeline(**{**CONFIG, **changes})


def sensor_rows(*rows):
    """A sensor table from (asset, time text, temperature, vibration) rows."""
    return pd.DataFrame(rows, columns=["asset", "timestamp", "temperature", "vibration"])
