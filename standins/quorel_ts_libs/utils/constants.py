"""Stands in for the outside package constants module.

Only the names input validation imports, with values of our own choosing.
`INPUT_DATA_LIMITATION` is a plain dict: tests may change it in place.
"""
from enum import Enum
from fractions import Fraction

LEARNING_TYPE_TIMESERIES_FORECASTING = "timeseries_forecasting"
LEARNING_TYPE_TIMESERIES_ANOMALY_PREDICTION = "timeseries_anomaly_prediction"

COLUMN_ROLE_TARGET = "target"
COLUMN_ROLE_FEATURE = "feature"
COLUMN_ROLE_SUPPORTING_FEATURE = "supporting_feature"
COLUMN_ROLE_TIMESTAMP = "timestamp"
COLUMN_ROLE_ANOMALY_LABEL = "anomaly_label"

TSHIRT_SIZE_SMALL = "S"
TSHIRT_SIZE_MEDIUM = "M"
TSHIRT_SIZE_LARGE = "L"
TSHIRT_SIZE_EXTRA_LARGE = "XL"


class DataType(Enum):
    TRAINING = "training"
    HOLDOUT = "holdout"
    INPUT = "input"


ROW = "row"
COLUMN = "column"
MIN = "min"
MAX = "max"
THRESHOLD = "threshold"
HOLDOUT_MAX_RATIO = "holdout_max_ratio"
HOLDOUT_MIN = "holdout_min"
HOLDOUT_MAX = "holdout_max"


def _sizes(columns, rows):
    return {size: {COLUMN: {MAX: c}, ROW: {MAX: r}}
            for size, c, r in zip((TSHIRT_SIZE_SMALL, TSHIRT_SIZE_MEDIUM,
                                   TSHIRT_SIZE_LARGE, TSHIRT_SIZE_EXTRA_LARGE), columns, rows)}


INPUT_DATA_LIMITATION = {
    LEARNING_TYPE_TIMESERIES_FORECASTING: {
        ROW: {MIN: 10, THRESHOLD: 100, HOLDOUT_MAX_RATIO: Fraction(1, 3)},
        **_sizes((20, 50, 100, 500), (100_000, 500_000, 1_000_000, 5_000_000)),
    },
    LEARNING_TYPE_TIMESERIES_ANOMALY_PREDICTION: {
        ROW: {MIN: 10, HOLDOUT_MAX_RATIO: 0.5, HOLDOUT_MIN: 5, HOLDOUT_MAX: 100_000},
        **_sizes((20, 50, 100, 500), (100_000, 500_000, 1_000_000, 5_000_000)),
    },
}
