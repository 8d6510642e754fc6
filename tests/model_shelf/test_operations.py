"""ArtifactCatalog load, save, cached, cache and delete over real repository folders."""
import os
import subprocess
import sys
import textwrap
import uuid
import zipfile

import pytest

from catalog_fakes import MemRepo, chain, version
from quorel_ts_libs.deps.tarvin_core import ModuleBase
from quorel_ts_libs.deps.tarvin_core.beta.catalog import Repository, model_shelf as ms

AC = ms.ArtifactCatalog


class Model(ModuleBase):
    kind, feature, algorithm = "forecaster", "ts", "arima"

    def __init__(self, value):
        self.value = value


def repo(tmp_path, name, default=False):
    return Repository(name, name[:1], str(tmp_path / name / "local"), str(tmp_path / name / "remote"), default)


@pytest.fixture
def folders(tmp_path, monkeypatch):
    """A default and a second repository in real folders; temporary directories under tmp_path/tmp."""
    (tmp_path / "tmp").mkdir()
    monkeypatch.setattr("tempfile.tempdir", str(tmp_path / "tmp"))
    return tmp_path


def test_save_load_round_trip_across_two_catalogs(folders):
    c = AC([repo(folders, "main", True), repo(folders, "other")])
    v1 = c.save(Model(1), ["python"], model_name="fc")
    v2 = c.save(Model(2), ["python"], model_name="fc")             # parent: the name's latest version
    assert v2.parent_uuid == v1.uuid and v1.parent_uuid is None
    # a second catalog over the same folders sees what the first saved
    d = AC([repo(folders, "main", True), repo(folders, "other")])
    assert [v.uuid for v in d.models()["fc"]] == [v1.uuid, v2.uuid]
    assert d.load("fc").value == 2 and d.load(v1.uuid).value == 1
    assert os.listdir(folders / "tmp") == []                       # every temporary directory removed
    d.delete("fc")
    assert not c.exists("fc") and c.models(show_deleted=True)["fc"][0].deleted


def test_load_resolves_then_caches_then_extracts(folders):
    main = repo(folders, "main", True)
    c = AC([main])
    v1 = c.save(Model(1), ["python"], model_name="fc")
    v2 = c.save(Model(2), ["python"], model_name="fc")
    os.unlink(os.path.join(main.root, v2.repo_path))
    assert not c.cached(v2.uuid) and c.cached("fc")                 # by name: the first version
    c.delete(v2.uuid)
    assert c.load("fc").value == 2                                  # the deleted latest version, pulled again
    with pytest.raises(ValueError, match="^Model does not exist$"):
        c.load(v2.uuid)
    for missing in ("nothing", uuid.uuid4()):
        with pytest.raises(ValueError, match="^Model does not exist$"):
            c.load(missing)
    assert c.cached(v2.uuid) is True and c.cached(v1.uuid) is True


def test_load_failures_leave_no_temporary_directory(folders, monkeypatch):
    main = repo(folders, "main", True)
    c = AC([main])
    v = c.save(Model(1), ["python"], model_name="fc")
    archive = os.path.join(main.root, v.repo_path)
    monkeypatch.setattr(main, "pull", lambda commit: None)        # the archive stays missing
    os.unlink(archive)
    with pytest.raises(FileNotFoundError):
        c.load("fc")
    assert os.listdir(folders / "tmp") == []
    monkeypatch.undo()
    monkeypatch.setattr("tempfile.tempdir", str(folders / "tmp"))
    with open(archive, "wb") as f:
        f.write(b"not a zip archive")
    monkeypatch.setattr(main, "pull", lambda commit: None)
    with pytest.raises(zipfile.BadZipFile):
        c.load(v.uuid)
    monkeypatch.setattr(ms.tarvin_core, "load", lambda path: (_ for _ in ()).throw(RuntimeError("loader")))
    c2 = AC([repo(folders, "fresh", True)])
    c2.save(Model(3), ["python"], model_name="x")
    with pytest.raises(RuntimeError, match="loader"):
        c2.load("x")
    assert os.listdir(folders / "tmp") == []


@pytest.mark.parametrize("member", ["../escaped.txt", "/abs/escaped.txt", "a/../../escaped.txt", "..\\escaped.txt"])
def test_archive_members_outside_the_directory_are_refused(folders, monkeypatch, member):
    main = repo(folders, "main", True)
    c = AC([main])
    v = c.save(Model(1), ["python"], model_name="fc")
    archive = os.path.join(main.root, v.repo_path)
    with zipfile.ZipFile(archive, "a") as z:
        z.writestr(member, "x")
    monkeypatch.setattr(main, "pull", lambda commit: None)
    with pytest.raises(ValueError, match="would land outside the extraction directory"):
        c.load("fc")
    assert os.listdir(folders / "tmp") == [] and not (folders / "escaped.txt").exists()


@pytest.mark.skipif(not hasattr(os, "mkfifo") or not os.path.exists("/dev/zero"), reason="needs POSIX files")
@pytest.mark.parametrize("kind, make", [
    ("a character device", lambda p: os.symlink("/dev/zero", p)),   # would be read until memory runs out
    ("a named pipe", os.mkfifo),                                     # opening would wait for a writer
])
def test_archive_that_reading_never_finishes_is_refused(folders, monkeypatch, kind, make):
    from fakes.named_pipes import returns_soon      # here: a child process imports this file
    main = repo(folders, "main", True)
    c = AC([main])
    v = c.save(Model(1), ["python"], model_name="fc")
    archive = os.path.join(main.root, v.repo_path)
    os.unlink(archive)
    make(archive)
    monkeypatch.setattr(main, "pull", lambda commit: None)
    error = returns_soon(lambda: c.load("fc"), archive)
    assert type(error) is OSError and str(error) == f"Refusing to read {kind}: {archive!r}"
    assert os.listdir(folders / "tmp") == []


def test_save_targets_and_parents():
    calls = []
    main = MemRepo(name="main", default=True, calls=calls)
    fc = chain("fc", 2)
    other = MemRepo(fc, name="other", calls=calls)
    c = AC([main, other])
    model = object()
    # a new name: the default repository, no parent
    assert c.save(model, ["py"], model_name="new") == ("committed", "main", {
        "loaded_model": model, "languages_supported": ["py"], "model_name": "new", "parent": None})
    # a name with versions elsewhere: that repository, its latest version as parent
    assert c.save(model, ["py"], model_name="fc")[1:] == ("other", {
        "loaded_model": model, "languages_supported": ["py"], "model_name": "fc", "parent": fc[1]})
    # an explicit parent: the default repository, named after the parent unless a name is given
    assert c.save(model, ["py"], parent=fc[0])[2]["model_name"] == "fc"
    assert c.save(model, ["py"], parent=fc[0], model_name="renamed")[1:3] == ("main", {
        "loaded_model": model, "languages_supported": ["py"], "model_name": "renamed", "parent": fc[0]})
    assert [k for k in calls if k[0] == "commit"][0] == ("commit", "main", (
        "loaded_model", "languages_supported", "model_name", "parent"))


def test_save_errors_before_anything_is_committed():
    calls = []
    c = AC([MemRepo(name="main", default=True, calls=calls)])
    for name in (None, ""):
        with pytest.raises(ValueError, match="^Either model name or parent is required to catalog a model$"):
            c.save(object(), ["py"], model_name=name)
    with pytest.raises(TypeError, match=r"^Argument 'model_name' has incorrect type \(expected str, got bytes\)$"):
        c.save(object(), ["py"], parent=version("p"), model_name=b"name")
    assert calls == []
    odd = version("p")
    odd.name = 5
    with pytest.raises(TypeError, match="^Expected unicode, got int$"):
        c.save(object(), ["py"], parent=odd)
    assert calls == [("fetch", "main")]                              # after the fetches, before any commit


def test_cache_delete_by_name_and_uuid():
    calls = []
    history = chain("fc", 3)
    history[1].deleted = True
    c = AC([MemRepo(history, name="main", default=True, calls=calls)])
    c.cache("fc")
    assert calls[-1] == ("pull", "main", history[2].uuid)           # the latest version
    c.cache(history[0].uuid)
    assert calls[-1] == ("pull", "main", history[0].uuid)
    calls.clear()
    c.delete("fc")
    assert [k for k in calls if k[0] == "delete"] == [("delete", "main", v.uuid) for v in history]
    calls.clear()
    assert c.delete(42) is None and c.delete(str(history[0].uuid)) is None
    assert [k for k in calls if k[0] == "delete"] == []             # a UUID spelled as text is a name
    c.delete(history[1].uuid)
    assert calls[-1] == ("delete", "main", history[1].uuid)


@pytest.mark.parametrize("method", ["cached", "cache", "delete"])
def test_unknown_uuid_fails_clearly(method):
    c = AC([MemRepo(name="main", default=True)])
    with pytest.raises(ValueError, match="no repository of the catalog holds the model"):
        getattr(c, method)(uuid.uuid4())


def test_repository_delete_never_removes_outside_its_folder(folders):
    main = repo(folders, "main", True)
    c = AC([main])
    v = c.save(Model(1), ["python"], model_name="fc")
    outside = folders / "precious.txt"
    outside.write_text("keep")
    v.repo_path = os.path.relpath(outside, main.root)               # a tampered record
    main.delete(v)
    assert outside.read_text() == "keep"


def test_load_in_a_fresh_process(folders):
    c = AC([repo(folders, "main", True)])
    c.save(Model(41), ["python"], model_name="fc")
    code = textwrap.dedent(f"""
        import sys
        sys.path.insert(0, {os.path.dirname(__file__)!r})
        from test_operations import Model
        from quorel_ts_libs.deps.tarvin_core.beta.catalog import Repository, model_shelf as ms
        c = ms.ArtifactCatalog([Repository("main", "m", {str(folders / 'main' / 'local')!r},
                                           {str(folders / 'main' / 'remote')!r}, True)])
        print(c.load("fc").value + 1)
    """)
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    assert r.stdout == "42\n"
