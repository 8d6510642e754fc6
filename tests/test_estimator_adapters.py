"""quorel_ts_libs.deps.tarvin_ts.blocks.estimator_adapters: block save and load, and the mixins."""
import inspect
import json
import logging
import os
import pathlib
import pickle
import re
import shutil
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import alog
from quorel_ts_libs.deps.tarvin_core import ModuleConfig
from quorel_ts_libs.deps.tarvin_core.blocks import BlockSaver
from quorel_ts_libs.deps.tarvin_ts import base_mixins
from quorel_ts_libs.deps.tarvin_ts.blocks import base as block_bases
from quorel_ts_libs.deps.tarvin_ts.blocks import estimator_adapters as ea
from quorel_ts_libs.deps.tarvin_ts.blocks.anomaly_detection.baseline_outlier_block import ZeroRAnomalyDetector
from quorel_ts_libs.deps.tarvin_ts.blocks.anomaly_detection.general_outlier_block import GeneralizedAnomalyModel
from quorel_ts_libs.deps.tarvin_ts.blocks.anomaly_detection.graphical_outlier_block import GaussianGraphicalModel
from quorel_ts_libs.deps.tarvin_ts.blocks.augmentors.noise_block import Noise
from quorel_ts_libs.deps.velk.anomaly_detection.algorithms.extended_lof import ExtendedLocalOutlierFactor
from fakes.named_pipes import returns_soon

Wrapper = ea.SKLearnEstimatorBlockWrapper
MISSING = "<KRD60736558E> Missing required 'model_binary' key in model config"
X = np.random.default_rng(0).normal(size=(40, 3))


# ---- module and classes ------------------------------------------------------------
def test_module_setup():
    assert ea.__doc__ == "\nMixin base classes for sklearn native estimators.\n"
    assert ea.os is os and ea.ModuleConfig is ModuleConfig and ea.BlockSaver is BlockSaver and ea.alog is alog
    assert ea.SKLearnEstimatorBaseMixin is base_mixins.SKLearnEstimatorBaseMixin
    assert ea.EstimatorBlockBase is block_bases.EstimatorBlockBase
    assert ea.log.channel == "SKLWRAPBLOCK" and ea.error.logger is ea.log
    assert Wrapper.__bases__ == (object,) and Wrapper.__module__ == ea.__name__
    assert Wrapper.__doc__ == "Base wrapper class that provides mechanism to save blocks"
    assert [k for k in vars(Wrapper) if not k.startswith("__")] == ["save", "load"]
    assert isinstance(vars(Wrapper)["load"], classmethod)
    assert str(inspect.signature(Wrapper.save)) == "(self, model_path: str)"
    assert str(inspect.signature(Wrapper.load)) == "(model_path: str) -> 'SKLearnEstimatorBlockWrapper'"
    assert "trusted source" in Wrapper.load.__doc__


@pytest.mark.parametrize("name, base_mixin, block_base, doc", [
    ("SKLearnEstimatorMixin", "SKLearnEstimatorBaseMixin", "EstimatorBlockBase",
     "This mixin base class provides a default implementation of train and fit\n"
     "    for mixin wrapper classes for blocks\n    "),
    ("SKLearnPredictorMixin", "SKLearnPredictorBaseMixin", "PredictorBlockBase",
     "This mixin base class provides a default implementation of run and\n"
     "    predict for mixin wrapper classes for blocks\n    "),
    ("SKLearnTransformerMixin", "SKLearnTransformerBaseMixin", "TransformerBlockBase",
     "This mixin base class provides a default implementation of run and\n"
     "    transform for mixin wrapper classes for blocks\n    "),
])
def test_mixins(name, base_mixin, block_base, doc):
    cls = getattr(ea, name)
    assert cls.__bases__ == (getattr(base_mixins, base_mixin), Wrapper, getattr(block_bases, block_base))
    assert cls.__doc__ == doc and set(vars(cls)) == {"__module__", "__doc__"}
    # the block base's own save and load are shadowed by the wrapper's
    assert cls.save is Wrapper.save and cls.load.__func__ is Wrapper.load.__func__


# ---- save and load for real ----------------------------------------------------------
BLOCKS = {
    "zero_r": (lambda: ZeroRAnomalyDetector(), lambda b: b.predict(X)),
    "generalized": (lambda: GeneralizedAnomalyModel(
        base_learner=ExtendedLocalOutlierFactor(n_neighbors=5), fit_function="fit",
        predict_function="fit_predict_score", score_sign=-1), lambda b: b.anomaly_score(X)),
    "graphical": (lambda: GaussianGraphicalModel(), lambda b: b.anomaly_score(X)),
    "noise": (lambda: Noise(noise_level=0.5, random_state=3), lambda b: b.transform(X)),
}


@pytest.mark.parametrize("kind", BLOCKS)
def test_round_trip(tmp_path, caplog, kind):
    make, output = BLOCKS[kind]
    block = make().fit(X)
    (tmp_path / "sub").mkdir()
    given = str(tmp_path / "sub" / ".." / "blk")                 # normalised by save only
    with caplog.at_level(alog.DEBUG2, logger="SKLWRAPBLOCK"):
        assert block.save(given) is None
        loaded = type(block).load(given)
    assert [r.getMessage() for r in caplog.records if r.name == "SKLWRAPBLOCK"] == [
        "Saving model to " + str(tmp_path / "blk"), "Loading model from " + given]
    assert type(loaded) is type(block) and loaded.wrapped_model is not block.wrapped_model
    np.testing.assert_array_equal(output(loaded), output(block))
    config = json.loads((tmp_path / "blk" / "config.json").read_text())
    assert config["model_binary"] == os.path.join("artifacts", "model.pkl")
    assert (tmp_path / "blk" / "artifacts" / "model.pkl").is_file()
    assert sorted(os.listdir(tmp_path)) == ["blk", "sub"]         # no staging left behind


def test_round_trip_through_a_fresh_process(tmp_path):
    block = GaussianGraphicalModel().fit(X)
    block.save(str(tmp_path / "blk"))
    np.save(tmp_path / "X.npy", X)
    code = textwrap.dedent(f"""
        import numpy as np
        from quorel_ts_libs.deps.tarvin_ts.blocks.anomaly_detection.graphical_outlier_block import (
            GaussianGraphicalModel)
        b = GaussianGraphicalModel.load({str(tmp_path / "blk")!r})
        np.save({str(tmp_path / "out.npy")!r}, b.anomaly_score(np.load({str(tmp_path / "X.npy")!r})))
    """)
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    np.testing.assert_array_equal(np.load(tmp_path / "out.npy"), block.anomaly_score(X))


def test_load_builds_the_class_it_is_called_on(tmp_path):
    class MyNoise(Noise):
        pass

    Noise(noise_level=0.25).save(str(tmp_path / "blk"))
    loaded = MyNoise.load(model_path=str(tmp_path / "blk"))
    assert type(loaded) is MyNoise and loaded.wrapped_model.noise_level == 0.25


# ---- arguments ----------------------------------------------------------------------------
class MyStr(str):
    pass


@pytest.mark.parametrize("value, got", [(pathlib.Path("blk"), "PosixPath"), (MyStr("blk"), "MyStr"),
                                        (b"blk", "bytes"), (1, "int"), (10**40, "int"), (float("nan"), "float"),
                                        (np.array("blk"), "numpy.ndarray"), (np.zeros((2, 2, 2)), "numpy.ndarray"),
                                        (np.zeros(0), "numpy.ndarray"), (object(), "object")])
def test_model_path_must_be_exactly_str(tmp_path, caplog, value, got):
    message = f"Argument 'model_path' has incorrect type (expected str, got {got})"
    with caplog.at_level(1):
        with pytest.raises(TypeError) as save_err:
            Noise().save(value)
        with pytest.raises(TypeError) as load_err:
            Noise.load(value)
    assert str(save_err.value) == str(load_err.value) == message
    assert caplog.records == []


def test_none_path(caplog):
    with caplog.at_level(1, logger="SKLWRAPBLOCK"):
        with pytest.raises(TypeError, match="not NoneType"):
            Noise().save(None)                                   # from the path functions
        assert caplog.records == []
        with pytest.raises(TypeError, match="not NoneType"):
            Noise.load(None)                                     # passes the type test
    assert [r.getMessage() for r in caplog.records] == ["Loading model from None"]


# ---- the saver as save drives it ------------------------------------------------------------
class FakeSaver:
    """Records how save drives it; its exit swallows errors when `suppress`."""
    made = []
    add_dir_result = ("rel", "/abs")
    suppress = False

    def __init__(self, *args, **kwargs):
        self.args, self.kwargs, self.calls = args, kwargs, []
        FakeSaver.made.append(self)

    def __enter__(self):
        self.calls.append("enter")
        return "not used"

    def add_dir(self, name):
        self.calls.append(("add_dir", name))
        return self.add_dir_result

    def update_config(self, mapping):
        self.calls.append(("update_config", mapping))

    def __exit__(self, *exc):
        self.calls.append(("exit", exc[0]))
        return self.suppress


@pytest.fixture
def fake_saver(monkeypatch):
    FakeSaver.made = []
    monkeypatch.setattr(ea, "BlockSaver", FakeSaver)
    written = []
    monkeypatch.setattr(Noise, "_save_artifacts", lambda self, path: written.append(path))
    return written


def test_save_drives_the_saver(monkeypatch, fake_saver):
    monkeypatch.setattr(ea.lib_config, "library_name", "lib-x")         # read at each call
    block = Noise()
    assert block.save("a/../blk") is None
    (saver,) = FakeSaver.made
    assert saver.args == (block,) and saver.kwargs == {
        "model_path": "blk", "library_name": "lib-x", "library_version": ea.lib_config.library_version}
    assert saver.calls == ["enter", ("add_dir", "artifacts"),
                           ("update_config", {"model_binary": os.path.join("rel", "model.pkl")}), ("exit", None)]
    assert fake_saver == [os.path.join("/abs", "model.pkl")]


@pytest.mark.parametrize("suppress", [False, True])
@pytest.mark.parametrize("add_dir_result, error, text", [
    (("rel", "/abs", "extra"), ValueError, "too many values to unpack (expected 2)"),
    ("ab", OSError, "disk full"),                                # unpacks: 'a', 'b'; the hook fails
])
def test_saver_exit_decides_on_errors(monkeypatch, fake_saver, suppress, add_dir_result, error, text):
    monkeypatch.setattr(FakeSaver, "add_dir_result", add_dir_result)
    monkeypatch.setattr(FakeSaver, "suppress", suppress)

    def failing(self, path):
        raise OSError("disk full")

    monkeypatch.setattr(Noise, "_save_artifacts", failing)
    if suppress:
        assert Noise().save("blk") is None
    else:
        with pytest.raises(error, match="^" + re.escape(text) + "$"):
            Noise().save("blk")
    assert FakeSaver.made[0].calls[-1] == ("exit", error)


# ---- a failed save, bad artifacts ----------------------------------------------------------
def test_failed_save_leaves_nothing_load_accepts(monkeypatch, tmp_path):
    Noise(noise_level=0.25).save(str(tmp_path / "old"))

    def failing(self, path):
        with open(path, "wb") as f:
            f.write(b"half")
        raise OSError("disk full")

    monkeypatch.setattr(Noise, "_save_artifacts", failing)
    for name in ("new", "old"):
        with pytest.raises(OSError, match="disk full"):
            Noise(noise_level=0.75).save(str(tmp_path / name))
    assert sorted(os.listdir(tmp_path)) == ["old"]
    assert Noise.load(str(tmp_path / "old")).wrapped_model.noise_level == 0.25   # the earlier block stands


@pytest.fixture
def saved(tmp_path):
    """A saved Noise block, and a helper to rewrite its configuration's model entry."""
    path = tmp_path / "blk"
    Noise().save(str(path))

    def set_entry(value):
        config = json.loads((path / "config.json").read_text())
        if value is None:
            del config["model_binary"]
        else:
            config["model_binary"] = value
        (path / "config.json").write_text(json.dumps(config))
    return path, set_entry


@pytest.fixture
def artifact_reads(monkeypatch):
    reads = []
    real = Noise._load_artifacts.__func__
    monkeypatch.setattr(Noise, "_load_artifacts", classmethod(lambda cls, p: reads.append(p) or real(cls, p)))
    return reads


def test_missing_key_goes_through_the_error_handler(saved, artifact_reads, caplog):
    path, set_entry = saved
    set_entry(None)
    with pytest.raises(ValueError) as ei:
        Noise.load(str(path))
    assert str(ei.value) == MISSING and artifact_reads == []
    assert [(r.name, r.getMessage()) for r in caplog.records if r.levelno >= logging.ERROR] == [
        ("SKLWRAPBLOCK", MISSING)]


@pytest.mark.parametrize("entry, error", [
    ("OUTSIDE/model.pkl", "is an absolute path"),
    ("../outside/model.pkl", "leaves the block directory"),
    ("artifacts/../../outside/model.pkl", "leaves the block directory"),
    ("../blk/artifacts/model.pkl", "leaves the block directory"),   # judged as written, even coming back
    ("artifacts/link/../../../outside/model.pkl", "leaves the block directory"),
    ("..\\outside\\model.pkl", "leaves the block directory"),        # Windows separators, on every platform
    (5, "is not a str"),
])
def test_model_file_outside_the_block_is_refused(tmp_path, saved, artifact_reads, entry, error):
    path, set_entry = saved
    (tmp_path / "outside").mkdir()
    (path / "artifacts" / "model.pkl").rename(tmp_path / "outside" / "model.pkl")
    os.symlink(tmp_path / "outside" / "model.pkl", path / "artifacts" / "link.pkl")
    if isinstance(entry, str):
        entry = entry.replace("OUTSIDE", str(tmp_path / "outside"))
    set_entry(entry)
    with pytest.raises((ValueError, TypeError)) as ei:
        Noise.load(str(path))
    assert str(ei.value) == (f"Refusing to load the block at {str(path)!r}: its model file entry "
                             f"'model_binary' = {entry!r} {error}")
    assert artifact_reads == []


def test_entries_that_stay_inside_load(saved):
    path, set_entry = saved
    os.symlink("model.pkl", path / "artifacts" / "inner.pkl")
    for entry in ("artifacts/../artifacts/model.pkl", "artifacts/inner.pkl"):
        set_entry(entry)
        assert type(Noise.load(str(path))) is Noise


def test_symbolic_links_inside_the_block_are_followed(tmp_path, saved):
    """Blob stores and deduplicated caches lay a block out as links to shared files."""
    path, set_entry = saved
    store = tmp_path / "store"
    store.mkdir()
    (path / "artifacts" / "model.pkl").rename(store / "blob")
    os.symlink(store / "blob", path / "artifacts" / "model.pkl")      # a file linked out
    assert Noise.load(str(path)).wrapped_model.noise_level == Noise().wrapped_model.noise_level
    shutil.move(str(path / "artifacts"), str(store / "dir"))
    os.symlink(store / "dir", path / "artifacts")                      # the whole directory linked out
    set_entry(os.path.join("artifacts", "model.pkl"))
    assert type(Noise.load(str(path))) is Noise


@pytest.mark.parametrize("damage, error, text", [
    (lambda p: __import__("shutil").rmtree(p), FileNotFoundError, "No saved block here"),
    (lambda p: (p / "config.json").write_text("{not json"), ValueError, "Corrupt block configuration"),
    (lambda p: (p / "config.json").write_text("[1, 2]"), ValueError, "Corrupt block configuration"),
    (lambda p: (p / "artifacts" / "model.pkl").write_bytes(b"garbage"), ValueError, "Cannot read the model file"),
    (lambda p: (p / "artifacts" / "model.pkl").write_bytes(pickle.dumps({"a": 1})), TypeError,
     "holds a dict, not a Noise"),
    (lambda p: (p / "artifacts" / "model.pkl").unlink(), FileNotFoundError, "No such file"),
])
def test_bad_artifacts_name_the_path(saved, damage, error, text):
    path, _ = saved
    damage(path)
    with pytest.raises(error, match=text) as ei:
        Noise.load(str(path))
    assert str(path) in str(ei.value)


def test_load_artifacts_must_give_a_mapping(monkeypatch, saved):
    path, _ = saved
    for result, text in [(None, "argument after ** must be a mapping, not NoneType"),
                         ([("noise_level", 1)], "argument after ** must be a mapping, not list"),
                         ({"bogus": 1}, "bogus")]:
        monkeypatch.setattr(Noise, "_load_artifacts", classmethod(lambda cls, p, r=result: r))
        with pytest.raises(TypeError, match=re.escape(text)):
            Noise.load(str(path))


# ---- files that are not regular files ----------------------------------------------------------
needs_fifo = pytest.mark.skipif(not hasattr(os, "mkfifo"), reason="needs named pipes")


@needs_fifo
@pytest.mark.parametrize("where", ["config.json", "artifacts/model.pkl", "linked"])
def test_named_pipe_is_refused_not_read(tmp_path, saved, artifact_reads, where):
    path, set_entry = saved
    if where == "linked":                                      # the model file links to a pipe
        os.mkfifo(tmp_path / "pipe")
        (path / "artifacts" / "model.pkl").unlink()
        os.symlink(tmp_path / "pipe", path / "artifacts" / "model.pkl")
        fifo = tmp_path / "pipe"
    else:
        fifo = path / where
        fifo.unlink()
        os.mkfifo(fifo)
    shown = path / ("artifacts/model.pkl" if where == "linked" else where)
    error = returns_soon(lambda: Noise.load(str(path)), fifo)
    text = "Not a regular file: " if where == "config.json" else "Refusing to read a named pipe: "
    assert type(error) is OSError and str(error) == f"{text}{str(shown)!r}"
    assert artifact_reads == []


def test_configuration_nested_too_deep_is_corrupt(saved):
    path, _ = saved
    (path / "config.json").write_text("[" * 100000 + "]" * 100000)
    with pytest.raises(ValueError, match="^Corrupt block configuration .*nested too deep") as ei:
        Noise.load(str(path))
    assert str(path / "config.json") in str(ei.value)


@pytest.mark.parametrize("entry, make", [
    ("artifacts/parts", lambda d: (d / "parts").mkdir()),           # a hook keeping its model as parts
    ("artifacts/gone.pkl", lambda d: None),                         # missing: the hook says what it says
    ("", lambda d: None),                                           # empty: the block directory itself
])
def test_entries_that_are_not_regular_files_reach_the_hook(monkeypatch, saved, entry, make):
    """Only what reading could block on or never finish is refused; the hook has the rest."""
    path, set_entry = saved
    make(path / "artifacts")
    set_entry(entry)
    seen, own_error = [], LookupError("the hook's own")

    def hook(cls, p):
        seen.append(p)
        raise own_error

    monkeypatch.setattr(Noise, "_load_artifacts", classmethod(hook))
    with pytest.raises(LookupError) as ei:
        Noise.load(str(path))
    assert ei.value is own_error and seen == [os.path.join(str(path), entry)]


@pytest.mark.skipif(not os.path.exists("/dev/zero"), reason="needs /dev/zero")
def test_character_device_and_socket_are_refused(tmp_path, saved, artifact_reads):
    import socket
    path, set_entry = saved
    os.symlink("/dev/zero", path / "artifacts" / "zero")          # links inside are followed
    with socket.socket(socket.AF_UNIX) as sock:
        sock.bind(str(path / "artifacts" / "sock"))
        for name, kind in [("zero", "a character device"), ("sock", "a socket")]:
            set_entry("artifacts/" + name)
            with pytest.raises(OSError) as ei:
                Noise.load(str(path))
            shown = os.path.join(str(path), "artifacts/" + name)
            assert type(ei.value) is OSError and str(ei.value) == f"Refusing to read {kind}: {shown!r}"
    assert artifact_reads == []
