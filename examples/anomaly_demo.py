"""Anomalies in a monitored metric with WindowAD.

The metric is the weekly atmospheric CO2 concentration measured at Mauna Loa
(1958-2001, the data set that statsmodels ships).  The pipeline learns what eight
consecutive weekly changes look like up to 1990; after that, three one-week
spikes and a lasting level shift are injected, and every week from 1990 on is
labelled (-1 anomalous, 1 normal) against the largest training score plus 10 %.
The script prints which injected anomalies were labelled.

Run: PYTHONPATH=build/python /usr/bin/python3 examples/anomaly_demo.py
"""
import numpy as np
import pandas as pd
import statsmodels.api as sm
from sklearn.covariance import EllipticEnvelope
from sklearn.preprocessing import FunctionTransformer

from quorel_ts_libs.deps.velk.preprocessing.ts_transformer import TimeTensorTransformer
from quorel_ts_libs.deps.velk.time_series.pipeline._span_detector import WindowAD

WEEKS = 8                                       # rows per window
SPIKES, SHIFT = (150, 300, 420), 520            # weeks after the start of 1990
SPIKE_PPM, SHIFT_PPM = 3.0, 2.5


class Distance(EllipticEnvelope):
    """Robust Mahalanobis distance of a window from the training windows: the larger, the stranger."""

    def anomaly_score(self, X):
        return self.mahalanobis(X)


def main():
    co2 = sm.datasets.co2.load_pandas().data["co2"].interpolate()
    split = co2.index.searchsorted(pd.Timestamp("1990-01-01"))
    train = co2.iloc[:split].to_numpy().reshape(-1, 1)
    test = co2.iloc[split:].to_numpy().reshape(-1, 1).copy()
    dates = co2.index[split:]
    for week in SPIKES:
        test[week] += SPIKE_PPM
    test[SHIFT:] += SHIFT_PPM

    pipeline = WindowAD([("windows", TimeTensorTransformer()),
                         ("weekly_change", FunctionTransformer(np.diff, kw_args={"axis": 1})),
                         ("distance", Distance(random_state=0))],
                        lookback_win=WEEKS, scoring_method="max_oneshot_label", scoring_threshold=10)
    pipeline.fit(train)
    labels = pipeline.predict(test, prediction_type="batch")[:, 0]

    # An anomaly at week t is in the windows that end at weeks t .. t + WEEKS - 1.
    found = set()
    print("injected anomalies (%d weeks scored, %d labelled anomalous):" % (len(labels), (labels == -1).sum()))
    for kind, week in [("spike", w) for w in SPIKES] + [("level shift", SHIFT)]:
        hit = (labels[week:week + WEEKS] == -1).any()
        found.update(range(week, week + WEEKS))
        print("  %-11s %s  %s" % (kind, dates[week].date(), "labelled" if hit else "missed"))
    others = sorted(set(np.flatnonzero(labels == -1)) - found)
    print("other weeks labelled anomalous: %s" % (", ".join(str(dates[w].date()) for w in others) or "none"))


if __name__ == "__main__":
    main()
