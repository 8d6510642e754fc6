"""ArtifactCatalog: building the listing (`models()`) and printing the tree for
1,000 / 10,000 / 100,000 versions over 3 repositories (models of 1 to 9 versions,
in-memory repositories, so the time is the catalog's own), against the same steps
written plainly (tests/reference/model_shelf.py: each history walk and each tree
pass scanning what is left).  The plain form is run up to 10,000 versions; it
grows quadratically, so the 100,000 figure is extrapolated from 10,000.
Prints seconds per call and the ratio plain / ours (above 1: ours faster).
"""
import contextlib
import io
import random
import uuid

import benchkit
from quorel_ts_libs.deps.tarvin_core.beta.catalog import ModelCommitMetadata
from quorel_ts_libs.deps.tarvin_core.beta.catalog.model_shelf import ArtifactCatalog
from tests.reference import model_shelf as ref


class Repo:
    def __init__(self, versions, name, default):
        self.name, self.nickname, self.root, self.default_repository = name, name[:1], "/nonexistent", default
        self.commits = {v.uuid: v for v in versions}

    def fetch(self):
        pass


def versions(rnd, n, prefix):
    out = []
    while len(out) < n:
        name, parent = f"{prefix}{len(out)}", None
        kind, feature, algorithm = rnd.choice("ABC"), rnd.choice("xyz"), rnd.choice(["arima", "lstm", "rf"])
        for _ in range(min(rnd.randint(1, 9), n - len(out))):
            u = uuid.uuid4()
            out.append(ModelCommitMetadata(name, u, parent, kind, feature, algorithm, frozenset(["python"]),
                                           rnd.random() < 0.1, u.hex + ".zip"))
            parent = u
    rnd.shuffle(out)
    return out


def catalog(n):
    rnd = random.Random(n)
    return [Repo(versions(rnd, n // 3 + (i < n % 3), f"r{i}m"), f"repo{i}", i == 0) for i in range(3)]


def ours(repos):
    c = ArtifactCatalog(repos)
    c.models()
    with contextlib.redirect_stdout(io.StringIO()):
        c.print_tree()


def plain(repos):
    ref.models(repos)
    ref.tree_text(repos, lambda u: False)


table = benchkit.Table(("versions", "%9d"), ("ours s", "%9.3f"), ("plain s", "%9.3f"), ("plain/ours", "%10.1f"),
                       ("", "%s"))
last_plain = None
for n in (1_000, 10_000, 100_000):
    repos = catalog(n)
    best = benchkit.interleaved({"ours": lambda: ours(repos),
                                 "plain": benchkit.Run(lambda: plain(repos), reps=3 if n <= 10_000 else 0)},
                                3 if n < 100_000 else 1)
    o, p, note = best["ours"], best["plain"], ""
    if n <= 10_000:
        last_plain = (n, p)
    else:
        p, note = last_plain[1] * (n / last_plain[0]) ** 2, "(plain extrapolated, quadratic)"
    table.row(n, o, p, p / o, note)
