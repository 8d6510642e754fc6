"""ArtifactCatalog: construction, version histories, listing, filters and look-ups."""
import inspect
import itertools
import logging
import os
import random
import subprocess
import sys
import textwrap

import pytest

from catalog_fakes import MemRepo, chain, version
from quorel_ts_libs.deps.tarvin_core.beta.catalog import model_shelf as ms
from reference import model_shelf as ref

AC = ms.ArtifactCatalog


def test_module_body_and_class_layout():
    import typing
    import uuid
    import zipfile
    import anytree
    import quorel_ts_libs.deps.tarvin_core as tc
    from quorel_ts_libs.deps.tarvin_core.beta import catalog
    from quorel_ts_libs.deps.tarvin_core import toolkit
    assert (ms.os, ms.zipfile, ms.UUID, ms.Dict, ms.Set) == (os, zipfile, uuid.UUID, typing.Dict, typing.Set)
    assert (ms.Node, ms.RenderTree, ms.findall) == (anytree.Node, anytree.RenderTree, anytree.findall)
    assert ms.tarvin_core is tc and ms.ModuleBase is tc.ModuleBase
    assert ms.Repository is catalog.Repository and ms.ModelCommitMetadata is catalog.ModelCommitMetadata
    assert ms.alog is toolkit.alog and ms.error_handler is toolkit.error_handler
    assert ms.log.channel == "CATALOG" and ms.error.logger is ms.log
    assert AC.__bases__ == (object,) and AC.__doc__ == "ArtifactCatalog of all available saved models"
    assert [k for k in vars(AC) if k == "__init__" or not k.startswith("__")] == [
        "__init__", "repositories", "load", "save", "models", "cached", "cache", "delete", "exists", "print_tree",
        "_update_all_repos", "_build_model_histories", "_filter_models", "_find_by_name", "_find_by_uuid",
        "_default_repo", "_add_repository_tree", "_uuids_in_tree", "_create_node"]
    assert isinstance(vars(AC)["repositories"], property)
    assert AC.repositories.__doc__ == "Returns the underlying repositories, which expose a lower-level API"
    assert AC.exists.__doc__ == "Check for the existence of a model, either by name or ID"
    assert AC.models.__doc__.startswith("Returns all cataloged models that meet the optional filtering criteria.")
    for k in ("_build_model_histories", "_filter_models", "_uuids_in_tree"):
        assert isinstance(vars(AC)[k], staticmethod)
    assert str(inspect.signature(AC.models)) == ("(self, kind=None, feature=None, algorithm=None, language=None, "
                                                 "latest_only=False, show_deleted=False)")
    assert str(inspect.signature(AC.save)) == "(self, model, languages_supported, parent=None, model_name=None)"


@pytest.mark.parametrize("defaults", [[], [True, True], [False, False], [True, True, False]])
def test_exactly_one_default_repository(defaults):
    with pytest.raises(ValueError, match="^No default repo$"):
        AC([MemRepo(default=d) for d in defaults])


def test_repositories_list_is_kept_not_copied():
    repos = [MemRepo(default=True)]
    c = AC(repos)
    assert c.repositories is repos and c._repositories is repos
    late = MemRepo([version("late")], name="late")
    repos.append(late)
    assert "late" in c.models()
    repos[0].default_repository = False
    with pytest.raises(IndexError):
        c._default_repo()


@pytest.mark.parametrize("order", list(itertools.permutations(range(3))))
def test_history_follows_parent_links_in_any_order(order):
    a, b, c = chain("m", 3)
    held = [[a, b, c][i] for i in order]
    assert AC._build_model_histories({v.uuid: v for v in held}) == {"m": [a, b, c]}


def test_single_version_whatever_its_parent():
    v = version("solo")
    v.parent_uuid = "points nowhere"
    assert AC._build_model_histories({v.uuid: v}) == {"solo": [v]}


def test_many_histories_match_the_plain_walk():
    rnd = random.Random(7)
    versions = [v for i in range(40) for v in chain(f"m{i}", rnd.randint(1, 6))]
    rnd.shuffle(versions)
    commits = {v.uuid: v for v in versions}
    got = AC._build_model_histories(commits)
    assert list(got.items()) == list(ref.build_model_histories(commits).items())


def malformed():
    a, b = chain("m", 2)
    fork = version("m", parent=a)                     # a has two children
    x, y = version("c"), version("c")
    x.parent_uuid, y.parent_uuid = y.uuid, x.uuid     # a cycle: nobody to start from
    return {"fork": [a, b, fork], "cycle": [x, y], "two roots": [version("r"), version("r")]}


@pytest.mark.parametrize("case", ["fork", "cycle", "two roots"])
def test_malformed_history_fails_as_the_walk_does(case):
    held = {v.uuid: v for v in malformed()[case]}
    with pytest.raises(AssertionError) as ei:
        AC._build_model_histories(held)
    assert ei.value.args == ()
    with pytest.raises(AssertionError):
        ref.build_model_histories(held)


def test_malformed_history_without_assertions():
    """python -O: the walk runs on and fails with KeyError or IndexError."""
    code = textwrap.dedent("""
        import sys
        sys.path[:0] = [%r]
        from catalog_fakes import chain, version
        from quorel_ts_libs.deps.tarvin_core.beta.catalog.model_shelf import ArtifactCatalog as AC
        a, b = chain("m", 2)
        x, y = version("c"), version("c")
        x.parent_uuid, y.parent_uuid = y.uuid, x.uuid
        for held in ([a, b, version("m", parent=a)], [version("r"), version("r")], [x, y]):
            try:
                AC._build_model_histories({v.uuid: v for v in held})
            except Exception as e:
                print(type(e).__name__, e.args == (held[-1].parent_uuid,))
    """) % os.path.dirname(__file__)
    r = subprocess.run([sys.executable, "-O", "-c", code], capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split("\n")[:3] == ["KeyError True", "KeyError True", "IndexError False"]


@pytest.fixture
def catalog():
    """Three repositories: 'shared' in the first and the third, 'old' all deleted, filters to try."""
    calls = []
    first = MemRepo(chain("shared", 2) + chain("k", 2, kind="K") + [version("old", deleted=True)],
                    name="first", default=True, calls=calls)
    mixed = chain("mixed", 2, kind="K")
    mixed[1].kind = "other"                           # only the first version decides
    latest_k = chain("latest", 2, kind="other")
    latest_k[1].kind = "K"
    second = MemRepo(mixed + latest_k + chain("lang", 1, languages=("scala", "java")), name="second",
                     calls=calls)
    third = MemRepo(chain("shared", 3, feature="f3"), name="third", calls=calls)
    c = AC([first, second, third])
    c.calls = calls
    return c


def test_models_fetches_then_lists_histories(catalog):
    listing = catalog.models()
    assert catalog.calls == [("fetch", "first"), ("fetch", "second"), ("fetch", "third")]
    third = catalog.repositories[2]
    assert listing["shared"] == list(third.commits.values())       # the later repository's history whole
    assert "old" not in listing and set(listing) == {"shared", "k", "mixed", "latest", "lang"}
    assert catalog.models(latest_only=True) == listing
    assert catalog.models(show_deleted=True)["old"][0].deleted


@pytest.mark.parametrize("filters, names", [
    (dict(kind=""), {"shared", "k", "mixed", "latest", "lang"}),
    (dict(kind="K"), {"k", "mixed"}),
    (dict(kind="K", feature="nope"), set()),
    (dict(feature="f3"), {"shared"}),
    (dict(language="java"), {"lang"}),
    (dict(algorithm="arima", language="python"), {"shared", "k", "mixed", "latest"}),
])
def test_filters_read_the_first_version(catalog, filters, names):
    assert set(catalog.models(**filters)) == names
    assert set(ref.models(catalog.repositories, **filters)) == names


@pytest.mark.parametrize("call", [lambda c: c.models(kind=b"K"), lambda c: c.models(language=1),
                                  lambda c: AC._filter_models({}, None, None, str_sub("x")),
                                  lambda c: c._find_by_name(str_sub("shared")),
                                  lambda c: c.exists(str_sub("shared"))])
def test_text_parameters_take_exactly_str(catalog, call):
    with pytest.raises(TypeError, match=r"^Argument '\w+' has incorrect type \(expected str, got \w+\)$"):
        call(catalog)
    assert catalog.calls == []                        # before anything ran


class str_sub(str):
    pass


def test_find_and_exists(catalog):
    third = catalog.repositories[2]
    history, repo = catalog._find_by_name("shared")
    assert repo is third and history == list(third.commits.values())
    a, b = catalog._find_by_name("nothing"), catalog._find_by_name("nothing")
    assert a == ([], None) and a[0] is not b[0]
    old = catalog._find_by_name("old")
    assert old[1] is catalog.repositories[0] and old[0][0].deleted     # found, deleted and all
    catalog.calls.clear()
    v = history[1]
    assert catalog._find_by_uuid(v.uuid) == (v, third) and catalog.calls == []   # no fetch by UUID
    assert catalog._find_by_uuid("nope") == (None, None)
    assert catalog.exists("shared") and not catalog.exists("old") and not catalog.exists("nothing")
    assert catalog.exists(v.uuid) and not catalog.exists(old[0][0].uuid) and not catalog.exists(12)


def test_listing_calls_the_module_class_not_an_override(catalog):
    class Sub(AC):
        @staticmethod
        def _build_model_histories(model_uuid_map):
            raise AssertionError("not used")

    sub = Sub(catalog.repositories)
    assert set(sub.models()) == set(catalog.models())


def test_a_real_anytree_is_preferred_to_the_stand_in(tmp_path):
    """An anytree importable from another sys.path entry is loaded instead of the stand-in."""
    real = tmp_path / "anytree"
    real.mkdir()
    (real / "__init__.py").write_text("from .node import Node, RenderTree, findall\nREAL = True\n")
    (real / "node.py").write_text("from anytree_backing import Node, RenderTree, findall\n")
    (tmp_path / "anytree_backing.py").write_text(
        "import importlib.util, os, sys\n"
        "spec = importlib.util.spec_from_file_location('_standin_copy', %r)\n"
        "m = importlib.util.module_from_spec(spec); spec.loader.exec_module(m)\n"
        "Node, RenderTree, findall = m.Node, m.RenderTree, m.findall\n"
        % os.path.join(os.path.dirname(ms.__file__).split("quorel_ts_libs")[0], "anytree", "_standin.py"))
    code = textwrap.dedent("""
        import anytree
        from quorel_ts_libs.deps.tarvin_core.beta.catalog import model_shelf as ms
        print(getattr(anytree, "REAL", False), ms.Node is anytree.Node, anytree.__file__)
    """)
    env = dict(os.environ, PYTHONPATH=os.environ["PYTHONPATH"] + os.pathsep + str(tmp_path))
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, timeout=120)
    assert r.returncode == 0, r.stderr
    real_flag, same, path = r.stdout.split()
    assert (real_flag, same, path) == ("True", "True", str(real / "__init__.py"))
