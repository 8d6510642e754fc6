"""FailurePatternAnalysisPipeline: construction, stages and the stage graph."""

import pytest
from sklearn.base import clone
from sklearn.dummy import DummyClassifier
from sklearn.pipeline import FeatureUnion

import quorel_ts_libs.deps.velk.pipeline.fault_outlook as fo
from fault_helpers import CONFIG, new_pipeline
from fakes.failure_fakes import CannedGenerator
from quorel_ts_libs.deps.velk.failure_prediction.feature_generators import WindowStatsGenerator
from quorel_ts_libs.deps.velk.pipeline.velk_pipeline import VELKPipeline


def generator(**settings):
    return WindowStatsGenerator(**settings)


def test_constructor_stores_configuration_and_starts_unstaged():
    by_position = fo.FailurePatternAnalysisPipeline(*CONFIG.values())
    by_keyword = new_pipeline()
    for p in (by_position, by_keyword):
        assert {k: getattr(p, k) for k in CONFIG} == CONFIG
        assert p.feature_generators is p.model_builders is p.cv is p._X_names is p.best_estimator is None
        assert isinstance(p, VELKPipeline)
    assert by_keyword.get_params() == CONFIG
    assert clone(by_keyword).get_params() == CONFIG and "FailurePatternAnalysisPipeline(" in repr(by_keyword)
    assert fo.FailurePatternAnalysisPipeline.__init__.__isabstractmethod__
    assert fo.FailurePatternAnalysisPipeline.__module__ == "quorel_ts_libs.deps.velk.pipeline.fault_outlook"


@pytest.mark.parametrize("args, kwargs", [
    (list(CONFIG.values())[:-1], {}),
    (list(CONFIG.values()) + ["extra"], {}),
    (list(CONFIG.values()), {"bogus": 1}),
])
def test_constructor_refuses_calls_off_its_signature(args, kwargs):
    with pytest.raises(TypeError):
        fo.FailurePatternAnalysisPipeline(*args, **kwargs)


def test_set_stages_groups_completes_copies_and_hands_them_to_the_graph(pipeline):
    single = generator(lookback="1D")
    a, b, c = generator(asset_id_column="own_asset"), generator(), generator()
    builders = [("dummy", DummyClassifier())]
    groups = [[("single", single)], [("a", a), ("b", b), ("c", c)]]
    assert pipeline.set_stages(groups, builders) is None

    (name1, t1), (name2, union) = pipeline.feature_generators
    assert name1 == "single" and type(t1) is WindowStatsGenerator and t1 is not single
    assert name2 == "a+b+c" and isinstance(union, FeatureUnion)
    assert [n for n, _ in union.transformer_list] == ["a", "b", "c"]
    assert all(t not in (a, b, c) for _, t in union.transformer_list)
    # the stored copies are completed from the pipeline, a setting of their own is kept
    assert t1.asset_id_column == "asset" and t1.sensor_feature_columns == ["temperature", "vibration"]
    assert t1.sensor_datetime_column == "timestamp" and t1.sensor_datetime_format == CONFIG["sensor_datetime_format"]
    assert union.transformer_list[0][1].asset_id_column == "own_asset"
    # the caller's objects are untouched; the model builders are shared
    assert single.asset_id_column is None and a.asset_id_column == "own_asset"
    assert pipeline.model_builders is builders
    assert pipeline._velkgraph.stages == [pipeline.feature_generators, builders]
    assert [[p[0][0], p[1][0]] for p in pipeline.paths] == [["single", "dummy"], ["a+b+c", "dummy"]]


@pytest.mark.parametrize("own, completed", [
    (None, True), ("", True), ([], True), ("kept", False), (["kept"], False),
])
def test_only_unset_generator_settings_are_filled(pipeline, own, completed):
    canned = CannedGenerator([], [], asset_id_column=own, sensor_feature_columns=own,
                             sensor_datetime_column=own, sensor_datetime_format=own)
    [[(_, t)]] = pipeline._auto_set_param_for_feature_extractor([[("g", canned)]])
    settings = ["asset_id_column", "sensor_feature_columns", "sensor_datetime_column", "sensor_datetime_format"]
    assert t.updates == ([(s, CONFIG[s]) for s in settings] if completed else [])
    assert canned.updates == []


def test_configuration_reaches_transformers_only_through_set_stages(pipeline):
    raw = [[("g", generator())]]
    pipeline.set_stages(raw, [])
    pipeline.asset_id_column = "machine"
    assert pipeline.feature_generators[0][1].asset_id_column == "asset"
    pipeline.set_stages(raw, [])
    assert pipeline.feature_generators[0][1].asset_id_column == "machine"


def test_create_graph_checks_the_stages_first(pipeline):
    with pytest.raises(Exception) as e:
        pipeline.create_graph()
    assert e.value.args == ("Feature Generators are not set",)
    pipeline.set_stages([], None)
    with pytest.raises(Exception) as e:
        pipeline.create_graph()
    assert e.value.args == ("Models Builders are not set",)
    pipeline.set_stages([], [])
    assert pipeline._velkgraph.stages == [[], []] and pipeline.create_graph() == []
    pipeline.set_stages([[("g", generator())]], [("m", DummyClassifier())])
    assert pipeline.create_graph() == [("g", "m")]


@pytest.mark.parametrize("groups, error", [
    ([("gen", generator())], AttributeError),           # a flat list of steps: a step read as a group
    ([[]], IndexError),                                  # a group without steps
    ([[(1, generator()), (2, generator())]], TypeError),  # names that cannot be joined
])
def test_bad_groups_fail_without_changing_the_stages(pipeline, groups, error):
    pipeline.set_stages([[("kept", generator())]], [])
    before = pipeline.feature_generators
    with pytest.raises(error):
        pipeline.set_stages(groups, [("m", DummyClassifier())])
    assert pipeline.feature_generators is before and pipeline.model_builders == []


def test_union_names_its_columns_by_step(pipeline):
    pipeline.set_stages([[("x", CannedGenerator(["asset_id", "f"], [])), ("y", CannedGenerator(["g"], []))]], [])
    _, union = pipeline.feature_generators[0]
    assert union.get_feature_names() == ["x__asset_id", "x__f", "y__g"]
    union.set_params(y="drop")
    assert union.get_feature_names() == ["x__asset_id", "x__f"]
    union.set_params(y=object())
    with pytest.raises(AttributeError, match="does not provide get_feature_names"):
        union.get_feature_names()
    union.set_params(y=GuardedNames())
    with pytest.raises(KeyError, match="guarded"):                  # there, as hasattr finds it
        union.get_feature_names()


class GuardedNames:
    @property
    def get_feature_names(self):
        raise KeyError("guarded")


def test_a_tuple_group_is_the_unions_transformer_list_and_fits(pipeline, tables, monkeypatch):
    completed = []
    complete = pipeline._auto_set_param_for_feature_extractor
    monkeypatch.setattr(pipeline, "_auto_set_param_for_feature_extractor",
                        lambda groups: completed.append(complete(groups)) or completed[-1])
    pipeline.set_stages([(("a", generator(lookback="1D")), ("b", generator(lookback="2D")))], [])
    _, union = pipeline.feature_generators[0]
    assert union.transformer_list is completed[0][0] and type(union.transformer_list) is tuple
    sensors = pipeline._preprocess_sensor_table(tables[0])
    keys = pipeline._prepare_base_prediction_table(sensors)
    assert union.fit_transform(sensors, keys).shape[0] > 0     # scikit-learn's union fits a tuple group


def test_the_module_resolves_only_its_union_lazily():
    assert issubclass(fo.FeatureGeneratorUnion, FeatureUnion)
    with pytest.raises(AttributeError, match="has no attribute 'nothing'"):
        fo.nothing
