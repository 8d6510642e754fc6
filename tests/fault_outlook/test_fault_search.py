"""FailurePatternAnalysisPipeline: path search, refit, feature tables and predictions."""
import contextlib
import copy
import pickle
import subprocess
import sys
import textwrap

import numpy as np
import pandas as pd
import pytest
import sklearn.model_selection
from sklearn.dummy import DummyClassifier
from sklearn.tree import DecisionTreeClassifier

from fakes.failure_fakes import Found, builder_class
import readme_commands
from fault_outlook_fleet import make_fleet
from quorel_ts_libs.deps.velk.failure_prediction.feature_generators import WindowStatsGenerator

NOT_EXECUTED = "Execute the pipeline before calling 'fit' method."


def day_stats():
    return WindowStatsGenerator(lookback="1D", aggregations=("mean", "max"))


def velk(kind="x.velk.pipeline", **kw):
    return builder_class(kind)(**kw)


def test_execute_scores_every_path_and_keeps_a_copy_of_the_best(pipeline, tables):
    tree = DecisionTreeClassifier(max_depth=3, random_state=0)
    pipeline.set_stages([[("day", day_stats())], [("a", day_stats()), ("b", WindowStatsGenerator("2D"))]],
                        [("prior", DummyClassifier()), ("tree", tree)])
    best, score = pipeline.execute(*tables)

    assert (pipeline.cv, pipeline.cv_fold) == ("asset", 5)
    assert pipeline.number_of_combinations == len(pipeline.best_scores) == len(pipeline.best_estimators) == 4
    assert [[f[0], m[0]] for f, m in pipeline.best_estimators] == [
        ["day", "prior"], ["day", "tree"], ["a+b", "prior"], ["a+b", "tree"]]
    assert score == max(pipeline.best_scores) and (best, score) == (pipeline.best_estimator, pipeline.best_score)
    index = pipeline.best_scores.index(score)
    entry = pipeline.best_estimators[index]
    assert [s[0] for s in best] == [s[0] for s in entry]
    assert best[0][1] is not entry[0][1] and best[1][1] is not entry[1][1]       # a deep copy
    assert entry[1] is pipeline.model_builders[index % 2]                         # the path's own pair
    assert pipeline._X_names == tables[0].columns.tolist()
    assert list(pipeline.labelDb.columns) == ["asset_id", "datetime", "target_label"]


def test_asset_folds_are_shared_by_builders_and_never_split_an_asset(pipeline, tables):
    a, b = velk(), velk("x.velk.auto")
    pipeline.set_stages([[("day", day_stats())]], [("a", a), ("b", b)])
    pipeline.set_cross_validation("asset", 3)
    pipeline.execute(*tables)
    [(_, folds_a)], [(_, folds_b)] = a.calls, b.calls
    assert len(folds_a) == 3 and [(list(tr), list(te)) for tr, te in folds_a] == \
        [(list(tr), list(te)) for tr, te in folds_b]
    table, _ = pipeline._specialdatatransforms(pipeline.feature_generators[0][1], pipeline.sensorDb,
                                               pipeline.labelDb)
    assets = table["asset"].to_numpy()
    for train, test in folds_a:
        assert not set(assets[train]) & set(assets[test])
    assert sorted(np.concatenate([test for _, test in folds_a])) == list(range(len(table)))


@pytest.mark.parametrize("module, calls, new_model_step", [
    ("tests.velk.pipeline", [("execute", 3)], True),
    ("tests.velk.auto_search", [("automate", 3)], True),
    ("tests.velk.smart_builder", [("fit", 3)], False),
    ("tests.velk.smart.auto", [("automate", 3)], True),          # "auto" is tested before "smart"
])
def test_toolkit_builders_by_kind(pipeline, tables, module, calls, new_model_step):
    builder = velk(module, fixed_score=0.25)
    pipeline.set_stages([[("day", day_stats())]], [("m", builder)])
    pipeline.set_cross_validation("iid", 3)
    best, score = pipeline.execute(*tables)
    assert builder.calls == calls and pipeline.best_scores == [0.25] == [score]
    model_step = pipeline.best_estimators[0][1]
    if new_model_step:
        assert isinstance(model_step, tuple) and model_step[0] == "m" and isinstance(model_step[1], Found)
    else:
        assert model_step is pipeline.model_builders[0]


def test_scikit_learn_builders_get_cross_val_score_alone(pipeline, tables, monkeypatch):
    seen = []
    monkeypatch.setattr(sklearn.model_selection, "cross_val_score",
                        lambda est, X, y, **kw: seen.append((est, X.shape, kw)) or np.array([0.5, 1.0]))
    builder = builder_class("sklearn_extras.velk.auto")()           # "sklearn" wins over the toolkit words
    pipeline.set_stages([[("day", day_stats())]], [("m", builder)])
    pipeline.set_cross_validation("iid", 3)
    pipeline.execute(*tables)
    [(est, shape, kw)] = seen
    assert est is builder and kw == {"cv": 3} and shape[1] == 4 and pipeline.best_scores == [0.75]


def test_unknown_builder_ends_the_run_after_the_earlier_paths(pipeline, tables):
    pipeline.set_stages([[("day", day_stats())]], [("ok", velk(fixed_score=0.9)), ("odd", object())])
    with pytest.raises(Exception) as e:
        pipeline.execute(*tables)
    assert e.value.args == ("Unknwon model for execution",)
    assert pipeline.number_of_combinations == 1 and pipeline.best_scores == [0.9]
    assert pipeline.best_estimator is None and not hasattr(pipeline, "best_score")   # nothing chosen yet


@pytest.mark.parametrize("cv_type, error, text", [
    ("time", NotImplementedError, "Need More time"),
    ("Asset", Exception, "Wrong selection"),
])
def test_unsupported_cross_validation_fails_at_the_first_path(pipeline, tables, cv_type, error, text):
    builder = velk()
    pipeline.set_stages([[("day", day_stats())]], [("m", builder)])
    assert pipeline.set_cross_validation(cv_type) is None
    with pytest.raises(error) as e:
        pipeline.execute(*tables)
    assert type(e.value) is error and e.value.args == (text,)
    assert not hasattr(builder, "calls") and pipeline.number_of_combinations == 0


@pytest.mark.parametrize("scores, chosen", [
    ([np.nan, 0.7, 0.9, 0.9], 2),
    ([None, 0.1], 1),
    ([0.4, 0.4], 0),
    ([np.nan, None], None),
])
def test_the_first_highest_number_wins(pipeline, tables, scores, chosen):
    builders = [(f"m{i}", velk(fixed_score=s)) for i, s in enumerate(scores)]
    pipeline.set_stages([[("day", day_stats())]], builders)
    all_nan = pytest.warns(RuntimeWarning, match="All-NaN") if chosen is None else contextlib.nullcontext()
    with all_nan:
        best, score = pipeline.execute(*tables)
    assert pipeline.best_scores == scores
    if chosen is None:
        assert (best, score) == (None, None)
    else:
        assert score is scores[chosen] and best[1][0] == f"m{chosen}"


@pytest.mark.parametrize("break_run", [
    lambda p, s, f: p.set_stages([[("day", day_stats())]], [("ok", velk(fixed_score=0.1)), ("odd", object())]),
    lambda p, s, f: p.set_cross_validation("time"),
    lambda p, s, f: s.drop(columns="vibration", inplace=True),
    lambda p, s, f: p.set_stages([[("day", day_stats())]], [("m", velk(fail=True))]),
])
def test_a_run_that_fails_keeps_the_earlier_choice(pipeline, tables, break_run):
    pipeline.set_stages([[("day", day_stats())]], [("m", DecisionTreeClassifier(max_depth=2, random_state=0))])
    best, score = pipeline.execute(*tables)
    break_run(pipeline, *tables)
    with pytest.raises(Exception):
        pipeline.execute(*tables)
    assert pipeline.best_estimator is best and pipeline.best_score is score
    fleet = make_fleet(n_assets=6, n_readings=24 * 12, drift_hours=36, seed=3)
    assert pipeline.fit(*fleet) is pipeline.best_estimator and len(pipeline.predict(fleet[0])) > 0


def test_a_run_that_selects_nothing_clears_the_earlier_choice(pipeline, tables):
    pipeline.set_stages([[("day", day_stats())]], [("m", velk(fixed_score=0.8))])
    assert pipeline.execute(*tables)[1] == 0.8
    pipeline.set_stages([[("day", day_stats())]], [])
    assert pipeline.execute(*tables) == (None, None) and pipeline.number_of_combinations == 0
    with pytest.raises(Exception, match="Execute the pipeline"):
        pipeline.fit(*tables)


@pytest.mark.parametrize("call", [
    lambda p, s, f: p.fit(s, f),
    lambda p, s, f: p.get_feature_engineered_table(s),
    lambda p, s, f: p.predict(s),
    lambda p, s, f: p.predict_proba(s),
])
def test_nothing_works_before_a_path_is_selected(pipeline, tables, call):
    with pytest.raises(Exception) as e:
        call(pipeline, *tables)
    assert e.value.args == (NOT_EXECUTED,) and pipeline._X_names is None


@pytest.fixture
def executed(pipeline, tables):
    pipeline.set_stages([[("a", day_stats()), ("b", WindowStatsGenerator("2D", aggregations=("std",)))]],
                        [("tree", DecisionTreeClassifier(max_depth=3, random_state=0))])
    pipeline.execute(*tables)
    return pipeline


def test_fit_refits_the_selected_path_and_predicts_per_point(executed, tables):
    before = executed.best_estimator
    scores, entries = executed.best_scores, copy.deepcopy(executed.best_estimators)
    fitted = executed.fit(*tables)
    assert fitted is executed.best_estimator and fitted is not before
    assert fitted[1] is before[1] and fitted[0] is not before[0] and fitted[0][0] == before[0][0] == "a+b"
    assert executed.best_scores is scores and executed.best_score == max(scores)
    assert [[f[0], m[0]] for f, m in executed.best_estimators] == [[f[0], m[0]] for f, m in entries]

    sensors = tables[0][tables[0]["asset"].isin(["A01", "A03"])]
    table = executed.get_feature_engineered_table(sensors)
    predicted, proba = executed.predict(sensors), executed.predict_proba(sensors)
    assert len(predicted) == len(table) == len(proba) < len(sensors)
    assert proba.shape[1] == len(fitted[1][1].classes_)
    assert set(predicted) <= set(fitted[1][1].classes_)


def test_feature_tables_from_arrays_and_with_failures(executed, tables):
    sensors, failures = tables
    executed.fit(sensors, failures)
    table = executed.get_feature_engineered_table(sensors)
    assert "failure_type" not in table and {"asset", "timestamp"}.isdisjoint(table.columns)
    pd.testing.assert_frame_equal(executed.get_feature_engineered_table(sensors.to_numpy()), table)
    grouped = executed.get_feature_engineered_table(sensors, include_groups=True)
    assert {"asset", "timestamp"} <= set(grouped.columns) and len(grouped) == len(table)
    X_, y_ = executed.get_feature_engineered_table(sensors, failures)
    pd.testing.assert_frame_equal(X_, table)
    assert y_.index.equals(X_.index) and set(y_) >= {"none", "bearing"}


@pytest.mark.parametrize("X, y, error, text", [
    (np.zeros((3, 5)), None, ValueError, "Data Dimension does not match"),
    (np.zeros((4, 3)), None, ValueError, "Data Dimension does not match"),     # rows == number of names
    ("sensors", np.zeros((2, 3)), Exception, "check input data"),
    ("sensors", pd.DataFrame({"asset": ["A01"]}), Exception, "check input data"),
])
def test_feature_table_refuses_mismatched_input(executed, tables, X, y, error, text):
    X = tables[0] if isinstance(X, str) else X
    with pytest.raises(error) as e:
        executed.get_feature_engineered_table(X, y)
    assert type(e.value) is error and e.value.args == (text,)


def test_fitted_pipeline_pickles_into_a_fresh_process(executed, tables, tmp_path):
    executed.fit(*tables)
    (tmp_path / "fitted.pkl").write_bytes(pickle.dumps(executed))
    tables[0].to_pickle(tmp_path / "sensors.pkl")
    np.save(tmp_path / "expected.npy", executed.predict(tables[0]).astype(str))
    code = textwrap.dedent(f"""
        import pickle, numpy as np, pandas as pd
        p = pickle.loads(open({str(tmp_path / 'fitted.pkl')!r}, "rb").read())
        got = p.predict(pd.read_pickle({str(tmp_path / 'sensors.pkl')!r})).astype(str)
        print((got == np.load({str(tmp_path / 'expected.npy')!r})).all())
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert out.strip() == "True"


def test_example_runs_end_to_end(tmp_path):
    done = readme_commands.run(readme_commands.command_for("fault_outlook_demo.py"), tmp_path, timeout=120)
    assert done.returncode == 0, done.stderr
    out = done.stdout
    assert "paths tried: 4" in out and "chosen: " in out and "held-out assets A07, A08" in out
    assert "the days before a failure, or predicted as one:" in out                # false alarms included
