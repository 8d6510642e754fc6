"""ArtifactCatalog.print_tree: the coloured tree of repositories, groups and versions."""
import random
import signal

import pytest

from catalog_fakes import MemRepo, chain, version
from quorel_ts_libs.deps.tarvin_core.beta.catalog import model_shelf as ms
from reference import model_shelf as ref

AC = ms.ArtifactCatalog
G, R, E = "\x1b[32m", "\x1b[31m", "\x1b[0m"


@pytest.fixture
def local(monkeypatch):
    """Which versions count as cached: the set of their UUIDs."""
    uuids = set()
    monkeypatch.setattr(AC, "cached", lambda self, model: model in uuids)
    return uuids


def printed(capsys, catalog):
    assert catalog.print_tree() is None
    out = capsys.readouterr().out
    assert out.endswith("\n")
    return out[:-1].split("\n")


def test_empty_repository_prints_two_lines(capsys):
    assert printed(capsys, AC([MemRepo(name="main", nickname="m", default=True)])) == ["ArtifactCatalog", "\u2514\u2500\u2500 main(m)"]


def test_versions_numbered_by_depth_and_coloured(capsys, local):
    a, b, c = chain("fc", 3)
    sibling = version("fc", parent=a)             # derived from the same parent as b
    sibling.deleted = True                        # a deleted version prints like any other
    local.update({a.uuid, c.uuid})
    lines = printed(capsys, AC([MemRepo([c, sibling, b, a], name="main", nickname="m", default=True)]))
    assert lines == [
        "ArtifactCatalog",
        "\u2514\u2500\u2500 main(m)",
        "    \u2514\u2500\u2500 forecaster",
        "        \u2514\u2500\u2500 ts",
        "            \u2514\u2500\u2500 arima",
        f"                \u2514\u2500\u2500 {G}fc (v0){E}",
        f"                    \u251c\u2500\u2500 {R}fc (v1){E}",        # sibling: first in commits order
        f"                    \u2514\u2500\u2500 {R}fc (v1){E}",
        f"                        \u2514\u2500\u2500 {G}fc (v2){E}",
    ]


def test_versions_whose_parent_is_elsewhere_are_left_out(capsys, local):
    main_root, other_root = version("m"), version("o")
    orphan = version("m", parent=other_root)      # saved with a parent from the other repository
    grandchild = version("m", parent=orphan)
    moved = version("m", parent=main_root, kind="anomaly")   # another kind: under its parent
    catalog = AC([MemRepo([grandchild, orphan, main_root, moved], name="main", nickname="m", default=True),
                  MemRepo([other_root], name="other", nickname="o")])
    lines = printed(capsys, catalog)
    assert sum("(v" in line for line in lines) == 3             # main_root, moved, other_root
    assert any(line.endswith("anomaly") for line in lines)        # its kind node, empty
    assert lines[-1].endswith(f"{R}o (v0){E}")


def forest(rnd, n_names, kinds=("k1", "k2"), features=("f1", "f2"), algorithms=("a1", "a2")):
    versions = []
    for i in range(n_names):
        grown = [version(f"n{i}", kind=rnd.choice(kinds), feature=rnd.choice(features),
                         algorithm=rnd.choice(algorithms))]
        for _ in range(rnd.randint(0, 5)):
            grown.append(version(f"n{i}", parent=rnd.choice(grown), kind=rnd.choice(kinds),
                                 feature=rnd.choice(features), algorithm=rnd.choice(algorithms)))
        versions += grown
    rnd.shuffle(versions)
    return versions


@pytest.mark.parametrize("seed", range(4))
def test_random_forests_match_the_plain_passes(capsys, local, seed):
    rnd = random.Random(seed)
    repos = [MemRepo(forest(rnd, 30), name=f"r{i}", nickname=str(i), default=i == 0) for i in range(3)]
    repos[1].commits.update({v.uuid: v for v in [version("x", parent=version("gone"))]})
    local.update(rnd.sample([u for r in repos for u in r.commits], 40))
    expected = ref.tree_text(repos, lambda u: u in local)
    assert "\n".join(printed(capsys, AC(repos))) == expected


def test_repeated_uuids_take_the_plain_passes(capsys, local):
    a, b = chain("m", 2)
    twin = version("m", parent=a)
    twin.uuid = b.uuid                               # two records of one version
    repos = [MemRepo([a, b], name="main", nickname="m", default=True)]
    repos[0].commits["twin"] = twin
    assert "\n".join(printed(capsys, AC(repos))) == ref.tree_text(repos, lambda u: u in local)


def test_unjoinable_label_prints_nothing(capsys):
    repo = MemRepo(name="main", default=True)
    repo.nickname = 3
    with pytest.raises(TypeError):
        AC([repo]).print_tree()
    assert capsys.readouterr().out == ""


def test_create_node_and_uuids_in_tree(local):
    node = ms.Node("algo", model=None)
    for _ in range(4):
        node = ms.Node("level", parent=node, model=None)
    v = version("m")
    local.add(v.uuid)
    catalog = AC([MemRepo([v], name="main", default=True)])
    assert catalog._create_node(commit=v, parent=node) is None
    (child,) = node.children
    assert child.name == f"{G}m (v0){E}" and child.model is v
    assert AC._uuids_in_tree(node.root if hasattr(node, "root") else node.path[0]) == {v.uuid}


# ---- replaced tree helpers: the passes as written ------------------------------------------
def hides_deleted(self, commit, parent):
    """A _create_node that makes no node for a deleted version."""
    if not commit.deleted:
        AC._create_node(self, commit, parent)


def passes_text(repos, cached, create_node):
    """The tree as the passes build it with `create_node`: each pass places the
    versions whose parent is in the tree, the tree's UUIDs are read again after it,
    and a pass that puts no version into the tree ends the placing."""
    def in_tree(node):
        return {n.model.uuid for n in ms.findall(node, filter_=lambda n: n.model is not None)}

    root = ms.Node("ArtifactCatalog", model=None)
    for repo in repos:
        repo_node = ms.Node(f"{repo.name}({repo.nickname})", parent=root, model=None)
        left = list(repo.commits.values())
        for kind in {v.kind for v in left}:
            kind_node = ms.Node(kind, parent=repo_node, model=None)
            of_kind = [v for v in left if v.kind == kind]
            for feature in {v.feature for v in of_kind}:
                feature_node = ms.Node(feature, parent=kind_node, model=None)
                of_feature = [v for v in of_kind if v.feature == feature]
                for algorithm in {v.algorithm for v in of_feature}:
                    algo_node = ms.Node(algorithm, parent=feature_node, model=None)
                    for v in of_feature:
                        if v.algorithm == algorithm and v.parent_uuid is None:
                            create_node(v, algo_node)
        uuids = in_tree(repo_node)
        left = [v for v in left if v.uuid not in uuids]
        while left:
            for v in [v for v in left if v.parent_uuid in uuids]:
                create_node(v, ms.findall(repo_node, filter_=lambda n, u=v.parent_uuid:
                                          n.model is not None and n.model.uuid == u)[0])
            uuids = in_tree(repo_node)
            placed, left = len(left), [v for v in left if v.uuid not in uuids]
            if len(left) == placed:
                break
    return ms.RenderTree(root).by_attr("name")


@pytest.fixture
def within_seconds():
    """Fails a test that has not finished in 20 s (a placing that never ends)."""
    def expired(*_):
        raise TimeoutError("the tree was still being built")
    old = signal.signal(signal.SIGALRM, expired)
    signal.alarm(20)
    yield
    signal.alarm(0)
    signal.signal(signal.SIGALRM, old)


@pytest.mark.parametrize("replaced", ["subclass", "instance"])
@pytest.mark.parametrize("shape", ["deleted first", "deleted after a sibling", "repeated uuids"])
def test_a_create_node_that_hides_versions_gets_the_passes(capsys, local, within_seconds, replaced, shape):
    a = version("m")
    deleted, sibling = version("m", parent=a, deleted=True), version("m", parent=a)
    below_deleted, below_sibling = version("m", parent=deleted), version("m", parent=sibling)
    order = {"deleted first": [a, deleted, sibling, below_deleted, below_sibling],
             "deleted after a sibling": [a, sibling, deleted, below_deleted, below_sibling],
             "repeated uuids": [a, deleted, sibling, below_sibling]}[shape]
    repo = MemRepo(order, name="main", nickname="m", default=True)
    if shape == "repeated uuids":
        twin = version("m", parent=a)
        twin.uuid = sibling.uuid                         # two records of one version
        repo.commits["twin"] = twin
    local.add(a.uuid)
    if replaced == "subclass":
        catalog = type("HidesDeleted", (AC,), {"_create_node": hides_deleted})([repo])
    else:
        catalog = AC([repo])
        catalog._create_node = hides_deleted.__get__(catalog)
    expected = passes_text([repo], lambda u: u in local, lambda v, p: hides_deleted(catalog, v, p))
    assert "\n".join(printed(capsys, catalog)) == expected
    assert "(v1)" in expected and "(v2)" in expected and expected.count("(v") == 3 + (shape == "repeated uuids")


def test_a_replaced_uuids_in_tree_is_asked_after_every_pass(capsys, local):
    calls = []

    class Counting(AC):
        @staticmethod
        def _uuids_in_tree(node):
            calls.append(node.name)
            return AC._uuids_in_tree(node)

    a, b, c = chain("m", 3)
    lines = printed(capsys, Counting([MemRepo([c, b, a], name="main", nickname="m", default=True)]))
    assert calls == ["main(m)"] * 3                     # before the passes, after each of the two
    assert "\n".join(lines) == ref.tree_text([MemRepo([c, b, a], name="main", nickname="m")], lambda u: u in local)


def test_a_rebound_node_class_gets_the_passes(capsys, local, monkeypatch):
    class Reversed(ms.Node):
        """Lists its children last first: the newest node is not children[-1]."""
        @property
        def children(self):
            return tuple(reversed(super().children))

    a = version("m")
    b, c = version("m", parent=a), version("m", parent=a)
    d = version("m", parent=c)
    repos = [MemRepo([a, b, c, d], name="main", nickname="m", default=True)]
    expected = ref.tree_text(repos, lambda u: u in local)
    monkeypatch.setattr(ms, "Node", Reversed)
    assert "\n".join(printed(capsys, AC(repos))) == expected
