"""FailurePatternAnalysisPipeline: the path search (`execute`) on 50 assets x 2,000
hourly readings (examples/fault_outlook_fleet.py), 3 feature generators x 3 model
builders, 5 folds grouped by asset.  Prints where the time goes: preparing the
tables (parsing, key and target tables), feature generation (the generators'
fit_transform), merging (the rest of the feature-table assembly: names, the outer
merge, the clean-up) and cross validation (cross_val_score).

Then the feature-table assembly alone, ours against the same steps written plainly
with pandas (tests/reference/fault_outlook.py), on one generator's precomputed
rows, so that only the assembly is timed: minimum of interleaved repetitions,
ratio plain / ours (about 1: the same pandas work, no overhead of ours).
"""
import contextlib
import io
import time

import pandas as pd
import sklearn.model_selection
from sklearn.ensemble import RandomForestClassifier
from sklearn.linear_model import LogisticRegression
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import StandardScaler
from sklearn.tree import DecisionTreeClassifier

import benchkit
from fakes.failure_fakes import CannedGenerator
from fault_outlook_fleet import FAILURE_TIME_FORMAT, SENSOR_TIME_FORMAT, make_fleet
from quorel_ts_libs.deps.velk.failure_prediction.feature_generators import WindowStatsGenerator
from quorel_ts_libs.deps.velk.pipeline.fault_outlook import FailurePatternAnalysisPipeline
from tests.reference import fault_outlook as ref

N_ASSETS, N_READINGS = 50, 2000


class Clock:
    """Seconds spent in wrapped callables, by phase (where the time of one search goes)."""

    def __init__(self):
        self.spent = {}

    def wrap(self, phase, fn):
        def timed(*args, **kwargs):
            start = time.perf_counter()
            try:
                return fn(*args, **kwargs)
            finally:
                self.spent[phase] = self.spent.get(phase, 0.0) + time.perf_counter() - start
        return timed


def new_pipeline():
    return FailurePatternAnalysisPipeline(
        asset_id_column="asset", sensor_feature_columns=["temperature", "vibration"],
        failure_type_column="failure_type", sensor_datetime_column="timestamp",
        failure_datetime_column="failure_time", failure_detection_window="3D",
        sensor_datetime_format=SENSOR_TIME_FORMAT, failure_datetime_format=FAILURE_TIME_FORMAT,
        prediction_interval="6H")


def staged(clock):
    pipeline = new_pipeline()
    pipeline.set_stages(
        [[("day", WindowStatsGenerator(lookback="1D"))],
         [("three_days", WindowStatsGenerator(lookback="3D", aggregations=("mean", "std")))],
         [("half_day", WindowStatsGenerator(lookback="12H", aggregations=("min", "max")))]],
        [("forest", RandomForestClassifier(n_estimators=30, random_state=0)),
         ("tree", DecisionTreeClassifier(max_depth=6, random_state=0)),
         ("logistic", make_pipeline(StandardScaler(), LogisticRegression(max_iter=500)))])
    for _, generator in pipeline.feature_generators:
        generator.fit_transform = clock.wrap("feature generation", generator.fit_transform)
    for method in ("_preprocess_sensor_table", "_preprocess_failure_table", "_prepare_base_prediction_table",
                   "_prepare_failure_prediction_table"):
        setattr(pipeline, method, clock.wrap("tables", getattr(pipeline, method)))
    pipeline._specialdatatransforms = clock.wrap("assembly", pipeline._specialdatatransforms)
    return pipeline


def search(sensors, failures):
    clock = Clock()
    pipeline = staged(clock)
    real = sklearn.model_selection.cross_val_score
    sklearn.model_selection.cross_val_score = clock.wrap("cross validation", real)
    try:
        total = benchkit.clock(pipeline.execute, sensors, failures)
    finally:
        sklearn.model_selection.cross_val_score = real
    spent = clock.spent
    spent["merging"] = spent.pop("assembly") - spent["feature generation"]
    return total, spent, pipeline


def assembly_inputs(pipeline):
    """One generator's rows, precomputed: the assembly is then all that runs."""
    generator = pipeline.feature_generators[0][1]
    rows = generator.fit_transform(pipeline.sensorDb, pipeline.labelDb)
    return CannedGenerator(generator.get_feature_names(), rows), pipeline.sensorDb, pipeline.labelDb


def assembly_ratio(pipeline, reps=15):
    canned, sensors, targets = assembly_inputs(pipeline)
    pd.testing.assert_frame_equal(pipeline._specialdatatransforms(canned, sensors, targets)[0],
                                  ref.specialdatatransforms(pipeline, canned, sensors, targets)[0])
    with contextlib.redirect_stdout(io.StringIO()):
        best = benchkit.interleaved({"ours": lambda: pipeline._specialdatatransforms(canned, sensors, targets),
                                     "plain": lambda: ref.specialdatatransforms(pipeline, canned, sensors, targets)},
                                    reps)
    return best["ours"], best["plain"], len(targets)


def main():
    sensors, failures = make_fleet(n_assets=N_ASSETS, n_readings=N_READINGS, seed=0)
    print(f"fleet: {N_ASSETS} assets x {N_READINGS} readings, {len(failures)} failures; "
          "3 generators x 3 builders, 5 folds grouped by asset")
    best = None
    for _ in range(2):
        run = search(sensors, failures)
        best = run if best is None or run[0] < best[0] else best
    total, spent, pipeline = best
    print(f"execute: {total:.2f} s ({pipeline.number_of_combinations} paths, "
          f"{len(pipeline.labelDb)} prediction points)")
    for phase in ("tables", "feature generation", "merging", "cross validation"):
        print(f"  {phase:<19} {spent[phase]:7.3f} s  {spent[phase] / total:6.1%}")
    rest = total - sum(spent.values())
    print(f"  {'rest (copies etc.)':<19} {rest:7.3f} s  {rest / total:6.1%}")
    ours, plain, rows = assembly_ratio(pipeline)
    print(f"feature-table assembly of {rows} points: ours {ours * 1e3:.2f} ms, plain pandas {plain * 1e3:.2f} ms, "
          f"ratio plain/ours {plain / ours:.2f}")


if __name__ == "__main__":
    main()
