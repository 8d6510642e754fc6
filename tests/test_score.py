"""quorel_ts_libs.utils.score: setting accessors of Score, and save/load of pipeline files."""
import errno
import gzip
import inspect
import io
import json
import logging
import os
import pathlib
import pickle
import shutil
import stat
import struct
import subprocess
import sys
import textwrap

import numpy as np
import pytest
from sklearn.linear_model import LinearRegression
from sklearn.pipeline import Pipeline

from murl.operators import Operator
from quorel_ts_libs.sklearn.quorel_horizon_chain import QuorelTSPipeline
from quorel_ts_libs.utils import score as score_mod
from quorel_ts_libs.utils.score import Score

MOD = "quorel_ts_libs.utils.score"


class Est:
    """An estimator holding exactly the attributes it is given."""

    def __init__(self, **attrs):
        self.__dict__.update(attrs)


class Raising:
    """Every attribute named in `broken` is a property that raises."""

    def __init__(self, broken, **attrs):
        self.__dict__.update(attrs)
        self._broken = broken

    def __getattr__(self, name):
        if name in self.__dict__.get("_broken", ()):
            raise KeyError(name)  # not an AttributeError: still counts as absent
        raise AttributeError(name)


# ---- module and class ------------------------------------------------------
def test_module_setup():
    assert score_mod.sklearnPipeline is Pipeline
    assert score_mod.Operator is Operator and score_mod.QuorelTSPipeline is QuorelTSPipeline
    for name in ("logging", "pickle", "os", "gzip", "Messages", "Model_utils"):
        assert hasattr(score_mod, name)
    assert score_mod.logger is logging.getLogger(MOD)
    assert score_mod.logger.level == logging.WARNING
    assert Score.__bases__ == (object,) and Score.__module__ == MOD
    names = [k for k in vars(Score) if not k.startswith("__")]
    assert names == ["PREDICT_SLIDING_WINDOW", "PREDICT_FORECAST", "get_estimator", "get_lookback_win",
                     "get_target_columns", "get_feature_columns", "get_prediction_win", "save", "load",
                     "get_model_type"]
    assert (Score.PREDICT_SLIDING_WINDOW, Score.PREDICT_FORECAST) == ("sliding_window", "forecast")
    assert all(isinstance(vars(Score)[k], classmethod) for k in names[2:])
    assert str(inspect.signature(Score.save)) == "(pipeline_obj, file_path, verbose=False)"
    assert str(inspect.signature(Score.load)) == "(file_path, verbose=False)"
    assert Score.get_estimator.__doc__ is None and Score.get_prediction_win.__doc__ is None
    assert "exogenous" in Score.get_model_type.__doc__
    assert "trusted source" in Score.load.__doc__


# ---- get_estimator -----------------------------------------------------------
def test_get_estimator_opens_sklearn_pipelines_level_by_level():
    inner = Est(target_columns=[1])
    nested = Pipeline([("a", Pipeline([("b", Pipeline([("c", inner)]))]))])
    assert Score.get_estimator(nested) is inner
    assert Score.get_estimator(pipeline_obj=inner) is inner
    assert Score().get_estimator(nested) is inner                  # on an instance too


def test_get_estimator_opens_package_pipelines_only_onto_package_pipelines():
    leaf = Est(lookback_window=3)
    qp_leaf = QuorelTSPipeline([("m", leaf)])
    assert Score.get_estimator(Pipeline([("q", qp_leaf)])) is qp_leaf   # sklearn -> package: stop there
    assert Score.get_estimator(QuorelTSPipeline([("q", qp_leaf)])) is qp_leaf
    sk = Pipeline([("m", leaf)])
    qp_sk = QuorelTSPipeline([("s", sk)])
    assert Score.get_estimator(qp_sk) is qp_sk                          # package -> sklearn: not opened


def test_subclass_get_estimator_drives_every_accessor():
    class Sub(Score):
        @classmethod
        def get_estimator(cls, pipeline_obj):
            return Est(lookback_win=9, target_columns=[7], prediction_win=4, is_exogenous_pipeline_=True)

    assert Sub.get_lookback_win(None) == 9
    assert Sub.get_target_columns(None) == [7]
    assert Sub.get_prediction_win(None) == 4
    assert Sub.get_model_type(None) == "exogenous"


# ---- setting accessors -----------------------------------------------------------
@pytest.mark.parametrize("method, attrs, expected", [
    ("get_lookback_win", dict(lookback_win=5, lookback_window=7), 5),
    ("get_lookback_win", dict(lookback_window=7), 7),
    ("get_target_columns", dict(target_column_indices=[1], target_columns=[2]), [1]),
    ("get_target_columns", dict(target_columns=[2]), [2]),
    ("get_feature_columns", dict(feature_column_indices=[9], feature_columns=[0], look_ahead_fcolumns=[1]), [9]),
    ("get_feature_columns", dict(feature_columns=[0, 1], look_ahead_fcolumns=[2]), [0, 1, 2]),
    ("get_feature_columns", dict(feature_columns=[0, 1], look_ahead_fcolumns=None), [0, 1]),
    ("get_feature_columns", dict(feature_columns=[4]), [4]),
    ("get_feature_columns", dict(), []),
    ("get_prediction_win", dict(prediction_win=2, pred_win=3, prediction_horizon=4), 2),
    ("get_prediction_win", dict(pred_win=3, prediction_horizon=4), 3),
    ("get_prediction_win", dict(prediction_horizon=4), 4),
    ("get_prediction_win", dict(), 1),
])
def test_accessor_rows(method, attrs, expected):
    est = Est(**attrs)
    got = getattr(Score, method)(Pipeline([("m", est)]))   # through a pipeline: opened to the estimator
    assert got == expected
    if attrs and expected != []:                            # the stored object itself, no copy
        stored = [v for v in attrs.values() if v == expected]
        assert not stored or any(got is v for v in stored)


def test_accessor_fresh_empty_list_and_missing_attributes():
    a, b = Score.get_feature_columns(Est()), Score.get_feature_columns(Est())
    assert a == [] and a is not b
    with pytest.raises(AttributeError):
        Score.get_lookback_win(Est())
    with pytest.raises(AttributeError):
        Score.get_target_columns(Est())


def test_presence_test_discards_any_error():
    est = Raising(("lookback_win", "target_column_indices", "prediction_win", "feature_column_indices"),
                  lookback_window=8, target_columns=[3], pred_win=6, feature_columns=[1])
    assert Score.get_lookback_win(est) == 8
    assert Score.get_target_columns(est) == [3]
    assert Score.get_prediction_win(est) == 6
    assert Score.get_feature_columns(est) == [1]


def test_operator_reads_target_columns_of_the_argument():
    class Op(Operator):
        pass

    pipe = Pipeline([("op", Op())])
    pipe.target_columns = [5, 6]
    assert Score.get_target_columns(pipe) == [5, 6]
    with pytest.raises(AttributeError):                     # a bare Pipeline has none of its own
        Score.get_target_columns(Pipeline([("op", Op())]))


def test_package_pipeline_reads_its_last_step():
    leaf = Est(lookback_window=11, target_columns=[0], feature_columns=[0, 1], prediction_horizon=6)
    qp = QuorelTSPipeline([("m", leaf)])
    assert Score.get_lookback_win(qp) == 11
    assert Score.get_target_columns(qp) == [0]
    assert Score.get_feature_columns(qp) == [0, 1]
    assert Score.get_prediction_win(qp) == 6
    with pytest.raises(AttributeError):                     # read without a presence test
        Score.get_prediction_win(QuorelTSPipeline([("m", Est())]))


# ---- get_model_type -----------------------------------------------------------------
@pytest.fixture
def names_recorder(monkeypatch):
    calls = []

    class Utils:
        result = ("ExogenousModel", "x")

        @staticmethod
        def get_names_from_quorel_estimator(est):
            calls.append(est)
            return Utils.result

    monkeypatch.setattr(score_mod, "Model_utils", Utils)
    return calls, Utils


@pytest.mark.parametrize("flag, expected", [
    (True, "exogenous"), (1, "exogenous"), (0, "non-exogenous"), (None, "non-exogenous"), ([], "non-exogenous")])
def test_model_type_from_flag(flag, expected, names_recorder):
    assert Score.get_model_type(Pipeline([("m", Est(is_exogenous_pipeline_=flag))])) == expected
    assert names_recorder[0] == []


def test_model_type_through_model_utils(names_recorder):
    calls, Utils = names_recorder
    leaf = LinearRegression()
    qp = QuorelTSPipeline([("m", leaf)])
    assert Score.get_model_type(qp) == "exogenous"
    assert calls == [leaf]
    Utils.result = ("exogenous lower case", None)
    assert Score.get_model_type(qp) == "non-exogenous"
    for bad in (("one",), ("a", "b", "c")):
        Utils.result = bad
        with pytest.raises(ValueError, match="unpack"):
            Score.get_model_type(qp)
    # neither exactly Pipeline nor exactly QuorelTSPipeline: no call, non-exogenous
    calls.clear()

    class SubQ(QuorelTSPipeline):
        pass

    assert Score.get_model_type(SubQ([("m", leaf)])) == "non-exogenous"
    assert Score.get_model_type(leaf) == "non-exogenous"
    assert calls == []


def test_model_type_with_the_stand_in_utility():
    est = LinearRegression()
    est.exogenous = True
    assert Score.get_model_type(QuorelTSPipeline([("m", est)])) == "exogenous"
    assert Score.get_model_type(QuorelTSPipeline([("m", LinearRegression())])) == "non-exogenous"


# ---- save and load ------------------------------------------------------------------------
def test_save_load_round_trip(tmp_path, capsys):
    path = tmp_path / "model.pkl"
    obj = {"w": np.arange(3.0), "name": "m"}
    assert Score.save(obj, str(path), verbose=True) is True
    out = capsys.readouterr().out
    assert out == "Saved model  %s  to file  %s\n" % (obj, path)
    with gzip.open(path, "rb") as f:                      # a gzip stream holding one pickle
        raw = f.read()
    assert raw[1] == pickle.HIGHEST_PROTOCOL
    back = Score.load(str(path))
    assert back is not obj and back["name"] == "m" and np.array_equal(back["w"], obj["w"])
    assert Score.load(path, verbose=True)["name"] == "m"   # a path object too
    assert capsys.readouterr().out == "Loading Model(s) from location  %s\n" % path
    assert Score.save(obj, os.fsencode(path)) is True       # and bytes
    assert sorted(os.listdir(tmp_path)) == ["model.pkl"]   # no temporary file left behind


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_load_reads_every_protocol(tmp_path, protocol):
    path = tmp_path / "p.gz"
    with gzip.open(path, "wb") as f:
        pickle.dump([1, 2.5, "x"], f, protocol=protocol)
    assert Score.load(str(path)) == [1, 2.5, "x"]


def test_save_failures_return_false_and_warn_with_the_cause(tmp_path, caplog):
    caplog.set_level(logging.WARNING, logger=MOD)
    assert Score.save([1], str(tmp_path / "missing" / "m.pkl")) is False
    assert Score.save(lambda: 1, str(tmp_path / "m.pkl")) is False      # cannot be pickled
    assert Score.save([1], str(tmp_path)) is False                       # a directory
    recs = [r for r in caplog.records if r.name == MOD]
    assert [(r.levelname, r.exc_info) for r in recs] == [("WARNING", False)] * 3
    causes = [r.getMessage().partition("Could not save pipeline: ")[2] for r in recs]
    assert causes[0].startswith("[Errno %d] %s: " % (errno.ENOENT, os.strerror(errno.ENOENT)))
    assert str(tmp_path / "missing") in causes[0]
    assert causes[1].startswith("Can't pickle")
    assert causes[2] == "[Errno %d] %s: %r" % (errno.EISDIR, os.strerror(errno.EISDIR), str(tmp_path))
    assert os.listdir(tmp_path) == []


def test_failure_without_text_logs_its_type(tmp_path, caplog):
    class Silent:
        def __reduce__(self):
            raise LookupError

    assert Score.save(Silent(), str(tmp_path / "m.pkl")) is False
    assert [r.getMessage() for r in caplog.records if r.name == MOD] == ["Could not save pipeline: LookupError"]


def test_failed_save_keeps_the_previous_file(tmp_path):
    path = str(tmp_path / "model.pkl")
    assert Score.save({"version": 1}, path)
    before = pathlib.Path(path).read_bytes()

    class Unpicklable:
        def __reduce__(self):
            raise RuntimeError("boom halfway")

    assert Score.save([np.zeros(10000), Unpicklable()], path) is False   # fails mid-stream
    assert pathlib.Path(path).read_bytes() == before
    assert Score.load(path) == {"version": 1}
    assert os.listdir(tmp_path) == ["model.pkl"]


@pytest.mark.parametrize("name", ["a" * 250 + ".pkl", "\u00e9" * 125 + ".pkl", "m" * 255],
                         ids=["254 bytes", "254 bytes in 2-byte characters", "255 bytes"])
def test_save_takes_every_legal_file_name(tmp_path, name):
    """The temporary file beside the target keeps within the folder's name limit."""
    assert len(os.fsencode(name)) >= 254
    path = str(tmp_path / name)
    assert Score.save({"v": 1}, path) is True                          # a new file
    assert Score.save({"v": 2}, path) is True                          # and over it
    assert Score.load(path) == {"v": 2} and os.listdir(tmp_path) == [name]


def path_of_length(root, length, name="m.pkl"):
    """root/<folders>/name with its folders made, exactly `length` bytes long."""
    folder, fd = deep_folder(root, length - 1 - len(name))
    os.close(fd)
    path = os.path.join(folder, name)
    assert len(os.fsencode(path)) == length
    return path


class Failing:
    """The module's os, except that the function `name` fails with errno `code`."""

    def __init__(self, name, code):
        self.failing, self.code = name, code

    def __getattr__(self, name):
        if name != self.failing:
            return getattr(os, name)

        def fail(*args, **kwargs):
            raise OSError(self.code, os.strerror(self.code))
        return fail


def NoRename():
    """A rename over the target refused, as for a file bind-mounted on its own."""
    return Failing("replace", errno.EBUSY)


@pytest.mark.parametrize("rename", [True, False], ids=["renamed", "copied into the target"])
@pytest.mark.parametrize("length", [4074, 4095])
def test_save_takes_paths_up_to_the_system_limit(tmp_path, monkeypatch, length, rename):
    """The temporary file's name is longer than the target's: that never makes a
    path the system takes too long."""
    path = path_of_length(tmp_path, length)
    if not rename:
        monkeypatch.setattr(score_mod, "os", NoRename())
    assert Score.save({"v": 1}, path) is True                          # a new file
    assert Score.save({"v": 2}, path) is True                          # and over it
    monkeypatch.undo()
    assert Score.load(path) == {"v": 2} and os.listdir(os.path.dirname(path)) == ["m.pkl"]


def tree(root):
    """Every entry below root: links as their text, files as their bytes, folders as None."""
    out = {}
    for folder, dirs, files in os.walk(root):
        for n in dirs + files:
            p = os.path.join(folder, n)
            out[os.path.relpath(p, root)] = (os.readlink(p) if os.path.islink(p) else
                                             None if os.path.isdir(p) else pathlib.Path(p).read_bytes())
    return out


@pytest.fixture
def folder(tmp_path):
    """d/ with a saved m.pkl, a plain file, a sub-folder and links of each kind."""
    d = tmp_path / "d"
    (d / "sub" / "deeper").mkdir(parents=True)
    assert Score.save({"v": 0}, str(d / "m.pkl"))
    (d / "afile").write_bytes(b"plain")
    for link, text in [("to_m", "m.pkl"), ("through_file", "afile/../x.pkl"), ("loop_a", "loop_b"),
                       ("loop_b", "loop_a"), ("dangling", "sub/new.pkl"), ("to_deeper", "sub/deeper")]:
        os.symlink(text, d / link)
    return d


@pytest.mark.parametrize("given, written", [
    ("m.pkl/.", None), ("m.pkl/..", None), ("afile/../x.pkl", None), ("missing/../x.pkl", None),
    ("through_file", None), ("loop_a", None), (".", None), ("sub/..", None),
    ("sub/../y.pkl", "y.pkl"), ("sub/./y.pkl", "sub/y.pkl"), ("to_m", "m.pkl"),
    ("dangling", "sub/new.pkl"), ("to_deeper/../y.pkl", "sub/y.pkl"),
])
def test_save_answers_for_the_path_it_was_given(folder, monkeypatch, given, written):
    """The system resolves the path as opening it for writing does: what it refuses
    is False with nothing written anywhere; what save writes, load of the same
    path reads back, and a link stays a link to the file written."""
    monkeypatch.chdir(folder)
    before = tree(folder)
    result = Score.save({"v": 1}, given)
    if written is None:
        assert result is False and tree(folder) == before
        with pytest.raises(OSError):
            gzip.open(given, "wb")
        return
    assert result is True and Score.load(given) == {"v": 1} and Score.load(written) == {"v": 1}
    after = tree(folder)
    changed = {k for k in after if before.get(k, "new") != after[k]}
    assert changed == {written} and [k for k in after if ".tmp" in k] == []
    assert all(after[k] == before[k] for k in before if os.path.islink(folder / k))


class BadStr:
    def __str__(self):
        raise ValueError("no text")


def test_failed_verbose_print_still_reports_false(tmp_path):
    path = tmp_path / "m.pkl"
    assert Score.save(BadStr(), str(path), verbose=True) is False
    assert path.exists()                                    # the file was written all the same


def test_save_does_not_swallow_interrupts(tmp_path):
    class Stop:
        def __reduce__(self):
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        Score.save(Stop(), str(tmp_path / "m.pkl"))
    assert os.listdir(tmp_path) == []


def _write(path, data):
    pathlib.Path(path).write_bytes(data)
    return str(path)


def _flipped(data, offset):
    """data with the lowest bit of the byte at offset flipped."""
    return data[:offset] + bytes([data[offset] ^ 1]) + data[offset + 1:]


def _stored_list():
    """A saved list(range(5000)) whose deflate blocks are stored as they are, so a
    flipped payload bit changes a number (2500 becomes 2501), nothing else."""
    data = gzip.compress(pickle.dumps(list(range(5000)), protocol=5), compresslevel=0)
    return data, data.index(b"M\xc4\x09") + 1


@pytest.mark.parametrize("make, message_id", [
    (lambda d: str(d / "absent.pkl"), "QUORELTSLIBS0003E"),
    (lambda d: str(d), "QUORELTSLIBS0003E"),
    (lambda d: _write(d / "plain.pkl", pickle.dumps([1])), "QUORELTSLIBS0001E"),
    (lambda d: _write(d / "empty.pkl", b""), "QUORELTSLIBS0001E"),
    (lambda d: _write(d / "cut.pkl", gzip.compress(pickle.dumps(list(range(1000))))[:-30]), "QUORELTSLIBS0001E"),
    # corrupt or cut where only the gzip trailer (checksum, length) tells
    (lambda d: _write(d / "flipped.pkl", _flipped(*_stored_list())), "QUORELTSLIBS0001E"),
    (lambda d: _write(d / "crc.pkl", _flipped(_stored_list()[0], -6)), "QUORELTSLIBS0001E"),
    (lambda d: _write(d / "size.pkl", _flipped(_stored_list()[0], -2)), "QUORELTSLIBS0001E"),
    (lambda d: _write(d / "last.pkl", _stored_list()[0][:-1]), "QUORELTSLIBS0001E"),
    (lambda d: _write(d / "trailer.pkl", _stored_list()[0][:-8]), "QUORELTSLIBS0001E"),
    (lambda d: _write(d / "nine.pkl", gzip.compress(pickle.dumps(list(range(5000))))[:-9]), "QUORELTSLIBS0001E"),
    (lambda d: _write(d / "none.pkl", gzip.compress(pickle.dumps(None))), "QUORELTSLIBS0002E"),
    (lambda d: _write(d / "unknown.pkl", gzip.compress(b"\x80\x04\x95\x1a\x00\x00\x00\x00\x00\x00\x00"
                                                       b"\x8c\x0bno_such_mod\x94\x8c\x01X\x94\x93\x94.")),
     "QUORELTSLIBS0001E"),
])
def test_load_errors(tmp_path, caplog, recorder, capsys, make, message_id):
    path = make(tmp_path)
    with pytest.raises(Exception) as info:
        Score.load(path, verbose=True)
    assert type(info.value) is Exception
    text = score_mod.Messages.get_message(path, message_id=message_id)
    assert info.value.args == (text,)
    assert recorder[0] == ((path,), message_id)
    assert [(r.levelname, r.getMessage()) for r in caplog.records if r.name == MOD] == [("ERROR", text)]
    assert capsys.readouterr().out.startswith("Loading Model(s) from location  ")
    if message_id == "QUORELTSLIBS0001E":
        assert info.value.__context__ is not None         # the underlying error is kept
    else:
        assert info.value.__context__ is None


def test_saved_none_and_load_in_a_fresh_process(tmp_path):
    path = str(tmp_path / "none.pkl")
    assert Score.save(None, path) is True
    with pytest.raises(Exception, match="QUORELTSLIBS0002E"):
        Score.load(path)
    good = str(tmp_path / "good.pkl")
    assert Score.save({"k": [1, 2]}, good)
    code = textwrap.dedent(f"""
        from quorel_ts_libs.utils.score import Score
        print(Score.load({good!r}))
    """)
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    assert r.stdout == "{'k': [1, 2]}\n"


def test_module_names_are_read_at_call_time(monkeypatch, tmp_path):
    calls = []

    class FakeOs:
        path = os.path

        def __getattr__(self, name):
            return getattr(os, name)

    fake = FakeOs()
    monkeypatch.setattr(score_mod, "os", fake)
    monkeypatch.setattr(fake, "path", type("P", (), {
        "exists": staticmethod(lambda p: calls.append(("exists", p)) or False),
        "isfile": staticmethod(os.path.isfile)})())
    with pytest.raises(Exception, match="QUORELTSLIBS0003E"):
        Score.load("x")
    assert calls == [("exists", "x")]


def test_save_over_a_file_keeps_its_permissions(tmp_path):
    path = tmp_path / "model.pkl"
    path.write_bytes(b"old")
    os.chmod(path, 0o640)
    assert Score.save([1, 2], str(path)) is True
    assert (path.stat().st_mode & 0o7777) == 0o640 and Score.load(str(path)) == [1, 2]


@pytest.mark.skipif(not sys.platform.startswith("linux") or os.geteuid() != 0,
                    reason="needs root on Linux to save as another user")
def test_save_over_a_file_the_saver_may_not_write_fails(shared_folder):
    """A rename over the file would need only the folder's permission: the file's own counts."""
    os.chmod(shared_folder, 0o777)
    target = shared_folder / "model.pkl"
    assert Score.save([1, 2], str(target)) is True                    # root's, 0644
    assert run_as(lambda: Score.save([3], str(target))) is False
    assert Score.load(str(target)) == [1, 2] and os.listdir(shared_folder) == ["model.pkl"]


@pytest.mark.skipif(not hasattr(os, "mkfifo"), reason="needs named pipes")
def test_save_into_a_named_pipe_writes_through_it(tmp_path):
    import stat
    import threading

    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    got = []

    def reader():
        with open(fifo, "rb") as r:
            got.append(r.read())

    t = threading.Thread(target=reader, daemon=True)
    t.start()
    assert Score.save({"k": 1}, str(fifo)) is True
    t.join(10)
    assert stat.S_ISFIFO(os.lstat(fifo).st_mode)                  # the node itself is left in place
    assert got and pickle.loads(gzip.decompress(got[0])) == {"k": 1}
    assert os.listdir(tmp_path) == ["pipe"]


# ---- a folder that takes no new file ---------------------------------------------------
class NoNewFiles:
    """The module's os, except that making a file fails as in a folder the caller
    may not write: existing files can still be opened (O_CREAT too) and written."""

    def __getattr__(self, name):
        return getattr(os, name)

    @staticmethod
    def open(path, flags, mode=0o777, *, dir_fd=None):
        if flags & os.O_CREAT and (flags & os.O_EXCL or not os.path.lexists(path if dir_fd is None else
                                                                             f"/proc/self/fd/{dir_fd}/{path}")):
            raise PermissionError(errno.EACCES, os.strerror(errno.EACCES), path)
        return os.open(path, flags, mode, dir_fd=dir_fd)


def test_save_writes_in_place_when_no_temporary_file_can_be_made(tmp_path, monkeypatch, caplog):
    path = tmp_path / "model.pkl"
    path.write_bytes(b"old")
    os.chmod(path, 0o640)
    inode = path.stat().st_ino
    monkeypatch.setattr(score_mod, "os", NoNewFiles())
    assert Score.save({"v": 2}, str(path)) is True
    assert not caplog.records
    assert Score.save({"v": 3}, str(tmp_path / "new.pkl")) is False      # nothing to write in place
    monkeypatch.undo()
    assert Score.load(str(path)) == {"v": 2}
    assert path.stat().st_ino == inode and (path.stat().st_mode & 0o7777) == 0o640
    assert sorted(os.listdir(tmp_path)) == ["model.pkl"]


def test_in_place_save_of_an_unpicklable_object_keeps_the_file(tmp_path, monkeypatch):
    path = tmp_path / "model.pkl"
    assert Score.save({"version": 1}, str(path))
    before = path.read_bytes()

    class Unpicklable:
        def __reduce__(self):
            raise RuntimeError("boom halfway")

    monkeypatch.setattr(score_mod, "os", NoNewFiles())
    assert Score.save([np.zeros(10000), Unpicklable()], str(path)) is False
    monkeypatch.undo()
    assert path.read_bytes() == before and os.listdir(tmp_path) == ["model.pkl"]


def immutable(folder):
    """Marks folder immutable (no new entries, even for root); False where the
    file system or the user cannot."""
    try:
        done = subprocess.run(["chattr", "+i", str(folder)], capture_output=True)
    except OSError:
        return False
    return done.returncode == 0


@pytest.mark.skipif(os.geteuid() == 0, reason="root writes into any folder")
def test_save_into_a_read_only_folder_writes_the_target_in_place(tmp_path):
    folder = tmp_path / "ro"
    folder.mkdir()
    (folder / "model.pkl").write_bytes(b"old")
    os.chmod(folder, 0o555)
    try:
        assert Score.save([1, 2], str(folder / "model.pkl")) is True
        assert Score.save([1, 2], str(folder / "other.pkl")) is False    # nothing to write in place
        assert Score.load(str(folder / "model.pkl")) == [1, 2] and os.listdir(folder) == ["model.pkl"]
    finally:
        os.chmod(folder, 0o755)


def test_save_into_an_immutable_folder_writes_the_target_in_place(tmp_path):
    folder = tmp_path / "frozen"
    folder.mkdir()
    (folder / "model.pkl").write_bytes(b"old")
    if not immutable(folder):
        pytest.skip("no immutable folders here (chattr missing, unsupported, or not root)")
    try:
        assert Score.save({"k": 1}, str(folder / "model.pkl")) is True
        assert Score.save({"k": 1}, str(folder / "other.pkl")) is False
        assert Score.load(str(folder / "model.pkl")) == {"k": 1} and os.listdir(folder) == ["model.pkl"]
    finally:
        subprocess.run(["chattr", "-i", str(folder)], check=True)


# ---- values that are not what a parameter expects ---------------------------------------
@pytest.mark.filterwarnings("ignore::DeprecationWarning")  # an array where a path belongs
@pytest.mark.parametrize("call, error, text", [
    (lambda: Score.load(None), TypeError, "stat: path should be string, bytes, os.PathLike or integer, not NoneType"),
    (lambda: Score.load(float("nan")), TypeError, "stat: path should be string, bytes, os.PathLike or integer, not float"),
    (lambda: Score.load(10 ** 400), OverflowError, "fd is greater than maximum"),
    (lambda: Score.load(np.array([])), Exception, "QUORELTSLIBS0003E"),
    (lambda: Score.get_lookback_win(None), AttributeError, "'NoneType' object has no attribute 'lookback_window'"),
    (lambda: Score.get_prediction_win(np.zeros((2, 2, 2))), None, 1),
    (lambda: Score.get_model_type(np.array(1.0)), None, "non-exogenous"),
    (lambda: Score.save([1], None), None, False),
    (lambda: Score.save([1], 10 ** 400), None, False),
    (lambda: Score.save([1], float("inf")), None, False),
])
def test_values_of_the_wrong_kind_get_pythons_errors(call, error, text):
    if error is None:
        assert call() == text
        return
    with pytest.raises(Exception) as ei:
        call()
    assert type(ei.value) is error and str(ei.value).startswith(text)
    assert not any(m in str(ei.value) for m in ("Unable to cast", "C++", "std::", "pybind11"))


# ---- targets that cannot be replaced by a rename ------------------------------------------
def run_as(fn, uid=65534, gid=65534, groups=()):
    """fn() in a forked child running as uid/gid (65534: nobody) with the
    supplementary groups given; its result (True/False), or None when fn raised."""
    pid = os.fork()
    if pid == 0:  # pragma: no cover - the child
        code = 3
        try:
            os.setgroups(list(groups))
            os.setgid(gid)
            os.setuid(uid)
            code = {True: 0, False: 1}.get(fn(), 2)
        finally:
            os._exit(code)
    _, status = os.waitpid(pid, 0)
    return {0: True, 1: False}.get(os.waitstatus_to_exitcode(status))


def bind_mounted(folder, tmp_path):
    """model.pkl is a file bind-mounted on its own (as into a container): rename gives EBUSY."""
    source = tmp_path / "source.pkl"
    source.write_bytes(b"old")
    if subprocess.run(["mount", "--bind", str(source), str(folder / "model.pkl")], capture_output=True).returncode:
        pytest.skip("cannot bind-mount here")
    return lambda: subprocess.run(["umount", str(folder / "model.pkl")], check=True)


def append_only(folder, tmp_path):
    """The folder takes new entries but lets none be removed or renamed over."""
    if subprocess.run(["chattr", "+a", str(folder)], capture_output=True).returncode:
        pytest.skip("no append-only folders here")
    return lambda: subprocess.run(["chattr", "-a", str(folder)], check=True)


def protected_regular(value):
    """fs.protected_regular set to value for the test's run; the undo, or a skip
    where it cannot be set."""
    knob = pathlib.Path("/proc/sys/fs/protected_regular")
    try:
        old = knob.read_text()
        if int(old) != value:
            knob.write_text(str(value))
    except OSError:
        pytest.skip("cannot set fs.protected_regular here")
    return lambda: int(old) == value or knob.write_text(old)


def sticky_other_users_file(folder, tmp_path):
    """A sticky world-writable folder (as /tmp) holding another user's writable file,
    saved to as uid 65534: rename gives EPERM.  Root passes sticky checks, so the
    save runs in a child that gives up root."""
    os.chmod(folder, 0o1777)
    os.chmod(folder / "model.pkl", 0o666)
    return protected_regular(0)          # else the system refuses the open itself


def append_only_unlisted(folder, tmp_path):
    """An append-only folder that uid 65534 may write and search but not read, holding
    a file it may write: the save runs as uid 65534."""
    os.chmod(folder / "model.pkl", 0o666)
    os.chmod(folder, 0o333)
    return append_only(folder, tmp_path)


@pytest.mark.skipif(not sys.platform.startswith("linux") or os.geteuid() != 0,
                    reason="needs root on Linux to build the fixture")
@pytest.mark.parametrize("refusal", [bind_mounted, append_only, sticky_other_users_file, append_only_unlisted])
def test_save_writes_in_place_where_the_rename_is_refused(refusal, shared_folder, tmp_path, caplog):
    folder = shared_folder
    target = folder / "model.pkl"
    target.write_bytes(b"old")
    undo = refusal(folder, tmp_path)
    try:
        if refusal in (sticky_other_users_file, append_only_unlisted):
            assert run_as(lambda: Score.save({"v": 2}, str(target))) is True
        else:
            assert Score.save({"v": 2}, str(target)) is True
        assert Score.load(str(target)) == {"v": 2}
        assert os.listdir(folder) == ["model.pkl"]                      # no temporary file left
        assert not [r for r in caplog.records if r.name == MOD]
        if refusal is bind_mounted:
            assert Score.load(str(tmp_path / "source.pkl")) == {"v": 2}  # written through the mount
    finally:
        if undo:
            undo()


@pytest.mark.skipif(not sys.platform.startswith("linux") or os.geteuid() != 0,
                    reason="needs root on Linux to save as another user")
def test_save_replaces_the_target_in_a_folder_it_may_write_but_not_list(shared_folder):
    folder = shared_folder
    target = folder / "model.pkl"
    target.write_bytes(b"old")
    os.chown(target, 65534, 65534)
    inode = target.stat().st_ino
    os.chmod(folder, 0o733)                                             # others: write and search only
    assert run_as(lambda: Score.save({"v": 2}, str(target))) is True
    assert Score.load(str(target)) == {"v": 2} and os.listdir(folder) == ["model.pkl"]
    assert target.stat().st_ino != inode                               # renamed over, not written in place


@pytest.mark.parametrize("exists", [False, True])
def test_save_to_a_path_with_a_trailing_slash_fails_as_opening_it_does(tmp_path, caplog, exists):
    target = tmp_path / "m.pkl"
    if exists:
        assert Score.save({"v": 1}, str(target)) is True
    before = sorted(os.listdir(tmp_path))
    assert Score.save({"v": 2}, str(target) + os.sep) is False
    (rec,) = [r for r in caplog.records if r.name == MOD]
    assert rec.levelname == "WARNING" and rec.getMessage().startswith("Could not save pipeline: [Errno ")
    assert sorted(os.listdir(tmp_path)) == before
    if exists:
        assert Score.load(str(target)) == {"v": 1}


# ---- saves that keep the file ------------------------------------------------------------
ROOT_ON_LINUX = pytest.mark.skipif(not sys.platform.startswith("linux") or os.geteuid() != 0,
                                   reason="needs root on Linux to build the fixture")


@pytest.fixture
def shared_folder():
    """A new folder in /tmp, 0755: reachable by other users (a pytest tmp_path is not)."""
    folder = pathlib.Path(__import__("tempfile").mkdtemp(dir="/tmp"))
    os.chmod(folder, 0o755)
    yield folder
    subprocess.run(["rm", "-rf", str(folder)], check=True)


def deep_folder(root, length):
    """A folder below root whose path is exactly `length` bytes, made through folder
    descriptors from names of at most 255 bytes: (its path, a descriptor of it)."""
    fd = os.open(root, os.O_RDONLY | os.O_DIRECTORY)
    path = os.fsencode(root)
    while len(path) < length:
        need = length - len(path)                                 # "/" and a name per folder
        name = b"d" * (need - 1 if need <= 256 else 200)
        os.mkdir(name, dir_fd=fd)
        inner = os.open(name, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
        os.close(fd)
        fd, path = inner, path + b"/" + name
    return os.fsdecode(path), fd


def entries_at(fd):
    """Every entry of the folder open as fd: its kind, permission bits and content
    (a file's bytes, a link's text)."""
    out = {}
    for name in os.listdir(fd):
        st = os.stat(name, dir_fd=fd, follow_symlinks=False)
        if stat.S_ISREG(st.st_mode):
            with open(os.open(name, os.O_RDONLY, dir_fd=fd), "rb") as f:
                content = f.read()
        else:
            content = os.readlink(name, dir_fd=fd) if stat.S_ISLNK(st.st_mode) else None
        out[name] = (stat.S_IFMT(st.st_mode), st.st_mode & 0o7777, st.st_ino, content)
    return out


def make_entry(kind, fd, name):
    """`kind` at `name` in the folder open as fd; a named pipe gets a reader, so that
    nothing opening it for writing blocks (the reader's descriptor is returned)."""
    if kind in ("file", "read-only file"):
        with open(os.open(name, os.O_WRONLY | os.O_CREAT, 0o444 if kind == "read-only file" else 0o644,
                          dir_fd=fd), "wb") as f:
            f.write(b"old")
    elif kind == "named pipe":
        os.mkfifo(name, dir_fd=fd)
        return os.open(name, os.O_RDONLY | os.O_NONBLOCK, dir_fd=fd)
    elif kind == "device":
        try:
            os.mknod(name, 0o666 | stat.S_IFCHR, os.makedev(1, 3), dir_fd=fd)     # as /dev/null
        except PermissionError:
            pytest.skip("no device nodes here")
    elif kind == "symbolic link":
        os.symlink("elsewhere.pkl", name, dir_fd=fd)
    return None


@pytest.mark.parametrize("kind", ["nothing", "file", "read-only file", "named pipe", "device", "symbolic link"])
def test_a_path_past_the_system_limit_fails_as_opening_it_does(tmp_path, kind):
    """Opening a path of 4,096 bytes or more fails: save returns False and leaves
    whatever stands there as it was."""
    folder, fd = deep_folder(tmp_path, 4096 - len("/m.pkl"))
    reader = None
    try:
        reader = make_entry(kind, fd, "m.pkl")
        path = folder + "/m.pkl"
        assert len(os.fsencode(path)) >= 4096
        before = entries_at(fd)
        with pytest.raises(OSError) as plain:
            gzip.open(path, "wb")
        assert plain.value.errno == errno.ENAMETOOLONG
        assert Score.save({"v": 1}, path) is False
        assert entries_at(fd) == before
    finally:
        for d in (fd, reader):
            if d is not None:
                os.close(d)


@pytest.fixture
def long_chain(shared_folder):
    """shared/m.pkl -> <folder of 3,900 bytes>/l2 -> <name of 250 bytes>: a short path
    whose links spell out more than 4,095 bytes once joined.  Yields (m.pkl's
    path, a descriptor of the far folder, the far file's name)."""
    far, fd = deep_folder(shared_folder, 3900)                          # folders 0755: reachable by all
    name = "f" * 250
    os.symlink(name, "l2", dir_fd=fd)
    os.symlink(far + "/l2", shared_folder / "m.pkl")
    assert len(os.fsencode(far + "/" + name)) > 4095
    yield str(shared_folder / "m.pkl"), fd, name
    os.close(fd)


@ROOT_ON_LINUX
@pytest.mark.parametrize("case", ["0600 file", "named pipe", "a writable file in a folder the saver may not write"])
def test_a_save_through_links_longer_than_a_path_writes_the_file_they_reach(long_chain, case):
    """The system follows each link in turn, so opening the short path works: save
    writes the file at the end of the links as that open would, and the links stay."""
    path, fd, name = long_chain
    links = {"l2": os.readlink("l2", dir_fd=fd), "m.pkl": os.readlink(path)}
    reader = None
    if case == "named pipe":
        reader = make_entry("named pipe", fd, name)
    else:
        make_entry("file", fd, name)
        os.chmod(name, 0o600 if case == "0600 file" else 0o666, dir_fd=fd)
    before = os.stat(name, dir_fd=fd)
    try:
        if case.startswith("a writable file"):
            assert run_as(lambda: Score.save({"v": 1}, path)) is True
        else:
            assert Score.save({"v": 1}, path) is True
        after = os.stat(name, dir_fd=fd)
        assert after.st_mode == before.st_mode                               # the mode kept
        assert (after.st_ino == before.st_ino) == (case != "0600 file")        # renamed over, or written in place
        if reader is not None:
            assert pickle.loads(gzip.decompress(os.read(reader, 1 << 20))) == {"v": 1}
        else:
            assert Score.load(path) == {"v": 1}
        assert {"l2": os.readlink("l2", dir_fd=fd), "m.pkl": os.readlink(path)} == links
        assert sorted(entries_at(fd)) == sorted(["l2", name])                    # no temporary file left
    finally:
        if reader is not None:
            os.close(reader)


@ROOT_ON_LINUX
@pytest.mark.parametrize("saver", [{"uid": 0, "gid": 0}, {"uid": 65534, "gid": 65534, "groups": [1234]}],
                         ids=["root over a user's model", "a group member over the group's model"])
def test_a_save_keeps_the_files_owner_and_group(shared_folder, saver):
    """Opening a file for writing keeps its owner, group and mode: whoever could
    save it before still can."""
    group = saver.get("groups", [1000])[0]
    os.chown(shared_folder, 1000, group)
    os.chmod(shared_folder, 0o775)
    target = shared_folder / "model.pkl"
    target.write_bytes(b"old")
    os.chown(target, 1000, group)
    os.chmod(target, 0o664)
    assert run_as(lambda: Score.save({"v": 1}, str(target)), **saver) is True
    st = target.stat()
    assert (st.st_uid, st.st_gid, st.st_mode & 0o7777) == (1000, group, 0o664)
    assert Score.load(str(target)) == {"v": 1} and os.listdir(shared_folder) == ["model.pkl"]
    assert run_as(lambda: Score.save({"v": 2}, str(target)), uid=1000, gid=1000) is True   # its owner's next save
    assert Score.load(str(target)) == {"v": 2}


def test_a_save_writes_every_name_of_a_hard_linked_model(tmp_path):
    path, other = tmp_path / "m.pkl", tmp_path / "other.pkl"
    assert Score.save({"v": 1}, str(path)) is True
    os.link(path, other)
    assert Score.save({"v": 2}, str(path)) is True
    assert Score.load(str(other)) == {"v": 2} and os.path.samefile(path, other) and path.stat().st_nlink == 2
    assert sorted(os.listdir(tmp_path)) == ["m.pkl", "other.pkl"]


@pytest.mark.parametrize("way", [NoRename, NoNewFiles], ids=["rename refused", "in place"])
@pytest.mark.parametrize("replaced", [True, False], ids=["folder moved and replaced", "folder moved"])
def test_the_model_goes_into_the_file_the_path_named_when_the_save_began(tmp_path, monkeypatch, replaced, way):
    """A folder moved (and another put in its place) while the model is written: the
    model goes into the file the save began with, nothing into the new folder."""
    folder, moved = tmp_path / "d", tmp_path / "moved"
    folder.mkdir()
    assert Score.save({"v": 1}, str(folder / "m.pkl")) is True

    class MovesTheFolder:
        def __reduce__(self):
            os.rename(folder, moved)
            if replaced:
                folder.mkdir()
                (folder / "m.pkl").write_bytes(b"another process's file")
            return int, (7,)

    monkeypatch.setattr(score_mod, "os", way())
    assert Score.save([MovesTheFolder()], str(folder / "m.pkl")) is True
    monkeypatch.undo()
    assert Score.load(str(moved / "m.pkl")) == [7] and os.listdir(moved) == ["m.pkl"]
    if replaced:
        assert os.listdir(folder) == ["m.pkl"] and (folder / "m.pkl").read_bytes() == b"another process's file"
    else:
        assert not folder.exists()


# ---- saves that the system's own open decides ---------------------------------------------
def another_users_file_in_a_sticky_folder(folder):
    """Root saving a user's file in a sticky folder that all may write (as /tmp),
    where fs.protected_regular lets nobody but its owner open it with O_CREAT."""
    os.chmod(folder, 0o1777)
    target = folder / "model.pkl"
    target.write_bytes(b"old")
    os.chown(target, 1000, 1000)
    os.chmod(target, 0o666)
    return target, protected_regular(2)


def a_running_executable(folder):
    target = folder / "model.pkl"
    shutil.copy("/bin/sleep", target)
    child = subprocess.Popen([str(target), "60"])
    return target, lambda: (child.kill(), child.wait())


@ROOT_ON_LINUX
@pytest.mark.parametrize("make", [another_users_file_in_a_sticky_folder, a_running_executable])
def test_a_save_fails_where_the_systems_open_refuses(shared_folder, caplog, make):
    target, undo = make(shared_folder)
    try:
        before = target.stat(), target.read_bytes()
        try:
            os.close(os.open(target, os.O_WRONLY | os.O_CREAT))
        except OSError as e:
            plain = e
        else:
            pytest.skip("this system lets that file be opened for writing")
        assert Score.save({"v": 1}, str(target)) is False
        (rec,) = [r for r in caplog.records if r.name == MOD]
        assert rec.getMessage() == "Could not save pipeline: " + str(plain)
        after = target.stat()
        assert (after.st_ino, after.st_uid, after.st_mode, target.read_bytes()) == \
            (before[0].st_ino, before[0].st_uid, before[0].st_mode, before[1])
        assert os.listdir(shared_folder) == ["model.pkl"]
    finally:
        undo()


def in_own_mount_namespace(script, *args):
    """A Python script run under `unshare -m`, so that its mounts go with it: what it
    printed, read as JSON.  Skipped where this machine cannot make the namespace or
    the mounts (the script exits 77)."""
    prelude = textwrap.dedent("""
        import json, os, subprocess, sys
        from quorel_ts_libs.utils.score import Score

        def mount(*args):
            if subprocess.run(["mount", *args], capture_output=True).returncode:
                sys.exit(77)
    """)
    try:
        done = subprocess.run(["unshare", "-m", "--propagation", "private", sys.executable, "-c",
                               prelude + textwrap.dedent(script), *args], capture_output=True, text=True, timeout=120)
    except FileNotFoundError:
        pytest.skip("unshare is missing")
    if done.returncode == 77 or done.stderr.startswith("unshare:"):
        pytest.skip("cannot make a mount namespace or mount here: " + done.stderr)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


BIND_MOUNTED_INTO_A_READ_ONLY_FOLDER = """
    base = sys.argv[1]
    ro, source = os.path.join(base, "ro"), os.path.join(base, "source.pkl")
    os.mkdir(ro)
    assert Score.save({"v": 1}, source)
    target = os.path.join(ro, "model.pkl")
    open(target, "wb").close()
    mount("--bind", ro, ro)
    mount("-o", "remount,bind,ro", ro)
    mount("--bind", source, target)
    print(json.dumps({"saved": Score.save({"v": 2}, target), "loaded": Score.load(target) == {"v": 2},
                      "entries": sorted(os.listdir(ro))}))
"""

HARD_LINKED_ON_A_NEARLY_FULL_DISK = """
    disk = os.path.join(sys.argv[1], "disk")
    os.mkdir(disk)
    mount("-t", "tmpfs", "-o", "size=1m", "tmpfs", disk)
    names = [os.path.join(disk, "m.pkl"), os.path.join(disk, "other.pkl")]
    assert Score.save(os.urandom(300 * 1024), names[0])
    os.link(*names)
    new = os.urandom(600 * 1024)
    saved = Score.save(new, names[0])

    def holds_new(name):
        try:
            return Score.load(name) == new
        except Exception:
            return False
    print(json.dumps({"saved": saved, "loaded": all(map(holds_new, names)), "entries": sorted(os.listdir(disk))}))
"""


@ROOT_ON_LINUX
@pytest.mark.parametrize("script, entries", [
    (BIND_MOUNTED_INTO_A_READ_ONLY_FOLDER, ["model.pkl"]),
    (HARD_LINKED_ON_A_NEARLY_FULL_DISK, ["m.pkl", "other.pkl"]),
], ids=["a model bind-mounted into a read-only folder", "a hard-linked model on a nearly full disk"])
def test_a_save_writes_where_opening_writes(tmp_path, script, entries):
    assert in_own_mount_namespace(script, str(tmp_path)) == {"saved": True, "loaded": True, "entries": entries}
    if script is BIND_MOUNTED_INTO_A_READ_ONLY_FOLDER:
        assert Score.load(str(tmp_path / "source.pkl")) == {"v": 2}      # written through the mount


@pytest.mark.parametrize("opened", ["in memory", "on disk"])
def test_a_save_into_an_open_binary_file_writes_into_it(tmp_path, opened):
    stream = io.BytesIO() if opened == "in memory" else open(tmp_path / "m.pkl", "wb")
    with stream:
        stream.write(b"head:")
        assert Score.save({"v": 1}, stream) is True
        assert not stream.closed                                       # still the caller's
        if opened == "in memory":
            data = stream.getvalue()
    if opened == "on disk":
        data = (tmp_path / "m.pkl").read_bytes()
    assert data.startswith(b"head:") and pickle.loads(gzip.decompress(data[5:])) == {"v": 1}


ACL_USER_OBJ, ACL_USER, ACL_GROUP_OBJ, ACL_MASK, ACL_OTHER = 0x01, 0x02, 0x04, 0x10, 0x20


def acl_naming(uid, perm, owner, group, other):
    """An ACL as the system stores it in system.posix_acl_access or _default: the
    owner's, group's and others' permission bits, and user `uid` named with `perm`
    (the mask lets both the group and that user have theirs)."""
    entries = [(ACL_USER_OBJ, owner, None), (ACL_USER, perm, uid), (ACL_GROUP_OBJ, group, None),
               (ACL_MASK, perm | group, None), (ACL_OTHER, other, None)]
    return struct.pack("<I", 2) + b"".join(struct.pack("<HHI", tag, bits, 0xFFFFFFFF if who is None else who)
                                            for tag, bits, who in entries)


def attributes(path):
    return {name: os.getxattr(path, name) for name in os.listxattr(path)}


def a_named_user_in_the_acl(folder, target):
    os.setxattr(target, "system.posix_acl_access", acl_naming(1000, 6, owner=6, group=4, other=0))


def a_default_acl_in_the_folder(folder, target):
    os.setxattr(folder, "system.posix_acl_default", acl_naming(1000, 7, owner=7, group=5, other=5))


def a_user_attribute(folder, target):
    os.setxattr(target, "user.origin", b"lab")


def a_user_attribute_the_saver_may_not_read(folder, target):
    """Its owner, uid 65534, saves a file it may write but not read: its user.*
    attributes cannot be read, so cannot be given to a new file."""
    a_user_attribute(folder, target)
    os.chmod(folder, 0o777)
    os.chown(target, 65534, 65534)
    os.chmod(target, 0o200)
    return {"uid": 65534, "gid": 65534}


@ROOT_ON_LINUX
@pytest.mark.parametrize("make", [a_named_user_in_the_acl, a_default_acl_in_the_folder, a_user_attribute,
                                  a_user_attribute_the_saver_may_not_read])
def test_a_save_keeps_the_files_acl_and_extended_attributes(shared_folder, make):
    target = shared_folder / "model.pkl"
    target.write_bytes(b"old")
    os.chmod(target, 0o640)
    saver = make(shared_folder, target)
    before = target.stat().st_mode, attributes(target)
    if saver:
        assert run_as(lambda: Score.save({"v": 1}, str(target)), **saver) is True
    else:
        assert Score.save({"v": 1}, str(target)) is True
    assert (target.stat().st_mode, attributes(target)) == before
    assert Score.load(str(target)) == {"v": 1} and os.listdir(shared_folder) == ["model.pkl"]
    if make is a_named_user_in_the_acl:                                # the user named still saves
        assert run_as(lambda: Score.save({"v": 2}, str(target)), uid=1000, gid=1000) is True
        assert Score.load(str(target)) == {"v": 2} and attributes(target) == before[1]


def readable(path):
    try:
        os.close(os.open(path, os.O_RDONLY))
    except OSError:
        return False
    return True


@ROOT_ON_LINUX
@pytest.mark.parametrize("default_acl", [False, True],
                         ids=["0600 file", "0600 file in a folder whose default ACL lets the reader in"])
def test_nobody_reads_the_new_model_who_may_not_read_the_file(shared_folder, default_acl):
    """Whoever the file keeps out cannot open the temporary file while the model goes in."""
    target = shared_folder / "model.pkl"
    target.write_bytes(b"old")
    os.chmod(target, 0o600)
    if default_acl:
        os.setxattr(shared_folder, "system.posix_acl_default", acl_naming(65534, 4, owner=7, group=5, other=0))
    seen = []

    class Peeks:
        def __reduce__(self):
            for name in os.listdir(shared_folder):
                if name != "model.pkl":
                    seen.append(run_as(lambda: readable(shared_folder / name)))
            return int, (7,)

    assert Score.save([Peeks()], str(target)) is True
    assert seen == [False]                                           # one temporary file, closed to the reader
    assert Score.load(str(target)) == [7] and (target.stat().st_mode & 0o7777) == 0o600
    assert attributes(target) == {}


@pytest.mark.parametrize("failing, code", [("replace", errno.EIO), ("replace", errno.EROFS),
                                           ("replace", errno.EDQUOT), ("replace", errno.EPERM),
                                           ("fchown", errno.EIO)])
def test_an_error_but_a_refusal_fails_the_save_with_the_file_whole(tmp_path, monkeypatch, caplog, failing, code):
    """Only the refusals that writing in place does not share lead to writing in
    place (a rename refused with EBUSY, chown with EPERM)."""
    path = tmp_path / "model.pkl"
    assert Score.save({"v": 1}, str(path)) is True
    if failing == "fchown":
        if os.geteuid() != 0:
            pytest.skip("needs root to give the file away")
        os.chown(path, 1000, 1000)
    before = path.read_bytes()
    monkeypatch.setattr(score_mod, "os", Failing(failing, code))
    assert Score.save({"v": 2}, str(path)) is False
    monkeypatch.undo()
    assert path.read_bytes() == before and os.listdir(tmp_path) == ["model.pkl"]
    (rec,) = [r for r in caplog.records if r.name == MOD]
    assert rec.getMessage() == "Could not save pipeline: [Errno %d] %s" % (code, os.strerror(code))
