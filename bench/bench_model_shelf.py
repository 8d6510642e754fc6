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
import pathlib
import random
import sys
import time
import uuid

ROOT = pathlib.Path(__file__).resolve().parents[1]
for p in (ROOT / "build" / "python", ROOT):
    sys.path.insert(0, str(p))

from quorel_ts_libs.deps.tarvin_core.beta.catalog import ModelCommitMetadata  # noqa: E402
from quorel_ts_libs.deps.tarvin_core.beta.catalog.model_shelf import ArtifactCatalog  # noqa: E402
from tests.reference import model_shelf as ref  # noqa: E402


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


def best(f, repos, repeat):
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        f(repos)
        times.append(time.perf_counter() - t0)
    return min(times)


print(f"{'versions':>9} {'ours s':>9} {'plain s':>9} {'plain/ours':>10}")
last_plain = None
for n in (1_000, 10_000, 100_000):
    repos = catalog(n)
    t_ours, t_plain = [], []
    for _ in range(3 if n < 100_000 else 1):           # interleaved repetitions
        t_ours.append(best(ours, repos, 1))
        if n <= 10_000:
            t_plain.append(best(plain, repos, 1))
    o = min(t_ours)
    if t_plain:
        p, note = min(t_plain), ""
        last_plain = (n, p)
    else:
        p, note = last_plain[1] * (n / last_plain[0]) ** 2, " (plain extrapolated, quadratic)"
    print(f"{n:>9} {o:>9.3f} {p:>9.3f} {p / o:>10.1f}{note}")
