"""Failure pattern analysis on a small synthetic fleet, end to end.

The data: eight assets with hourly temperature and vibration readings over 40
days and a failure table of "bearing" and "overheat" failures; before each
failure one sensor drifts for about two and a half days (fault_outlook_fleet.py).

The job:
1. configure a FailurePatternAnalysisPipeline: one prediction point per asset
   and day, a point labelled with the type of a failure that comes within the
   next 3 days;
2. give it two feature-generator groups (rolling statistics over the last day;
   a union of the last 3 days' statistics with the last day's range) and two
   model builders (a random forest, a scaled logistic regression);
3. execute: every generator x builder path is scored by cross validation with
   folds grouped by asset, on six assets; print each path's score and the one
   chosen;
4. refit the chosen path and predict the failure labels of the two held-out
   assets, printed next to the labels their failure table gives.

Run: PYTHONPATH=build/python /usr/bin/python3 examples/fault_outlook_demo.py
"""
import pathlib
import sys

HERE = pathlib.Path(__file__).resolve().parent
BUILD = HERE.parent / "build" / "python"
for path in (BUILD, HERE):
    if str(path) not in sys.path:
        sys.path.insert(0, str(path))

import numpy as np  # noqa: E402
from sklearn.ensemble import RandomForestClassifier  # noqa: E402
from sklearn.linear_model import LogisticRegression  # noqa: E402
from sklearn.pipeline import make_pipeline  # noqa: E402
from sklearn.preprocessing import StandardScaler  # noqa: E402

from fault_outlook_fleet import FAILURE_TIME_FORMAT, SENSOR_TIME_FORMAT, make_fleet  # noqa: E402
from quorel_ts_libs.deps.velk.failure_prediction.feature_generators import WindowStatsGenerator  # noqa: E402
from quorel_ts_libs.deps.velk.pipeline.fault_outlook import FailurePatternAnalysisPipeline  # noqa: E402

HELD_OUT = ["A07", "A08"]


def main():
    sensors, failures = make_fleet(n_assets=8, n_readings=24 * 40, seed=7)
    train = ~sensors["asset"].isin(HELD_OUT)
    pipeline = FailurePatternAnalysisPipeline(
        asset_id_column="asset", sensor_feature_columns=["temperature", "vibration"],
        failure_type_column="failure_type", sensor_datetime_column="timestamp",
        failure_datetime_column="failure_time", failure_detection_window="3D",
        sensor_datetime_format=SENSOR_TIME_FORMAT, failure_datetime_format=FAILURE_TIME_FORMAT,
        prediction_interval="1D")
    pipeline.set_stages(
        [[("day_stats", WindowStatsGenerator(lookback="1D"))],
         [("three_day_stats", WindowStatsGenerator(lookback="3D", aggregations=("mean", "std"))),
          ("day_range", WindowStatsGenerator(lookback="1D", aggregations=("min", "max")))]],
        [("forest", RandomForestClassifier(n_estimators=60, random_state=0)),
         ("logistic", make_pipeline(StandardScaler(), LogisticRegression(max_iter=2000)))])
    pipeline.set_cross_validation(cv_type="asset", cv_fold=3)

    best, score = pipeline.execute(sensors[train], failures[~failures["asset"].isin(HELD_OUT)])
    print(f"paths tried: {pipeline.number_of_combinations} (accuracy, folds grouped by asset)")
    for (features, model), path_score in zip(pipeline.best_estimators, pipeline.best_scores):
        print(f"  {features[0]:<26} -> {model[0]:<9} {path_score:.3f}")
    print(f"chosen: {best[0][0]} -> {best[1][0]} ({score:.3f})")

    pipeline.fit(sensors[train], failures[~failures["asset"].isin(HELD_OUT)])
    held_out = sensors[~train]
    predicted = pipeline.predict(held_out)
    table, actual = pipeline.get_feature_engineered_table(held_out, failures[failures["asset"].isin(HELD_OUT)],
                                                          include_groups=True)
    print(f"held-out assets {', '.join(HELD_OUT)}: {np.mean(predicted == actual.to_numpy()):.0%} of "
          f"{len(predicted)} days labelled as their failure table says; the days before a failure, "
          f"or predicted as one:")
    for (asset, day), label, truth in zip(table[["asset", "timestamp"]].itertuples(index=False), predicted, actual):
        if truth != "none" or label != "none":
            print(f"  {asset} {day:%Y-%m-%d}  predicted {label:<9} actual {truth}")


if __name__ == "__main__":
    main()
