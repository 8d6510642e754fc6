"""mmpcBase.fit (phase 1 + phase 2) against the same search written in plain
Python (tests/reference/skeleton_search.py), on N = 50 variables, both driving
the same tester.

1. A constant-time tester (p-values from two tables, one for the empty
   conditioning set and one for the others): the time is the search's own
   overhead plus the tester's calls.  The tester's share is measured apart, by
   replaying the very calls the search made, and taken off both sides for the
   overhead ratio.
2. The partial-correlation test of the test suite on a VAR(1) series: where the
   time goes once the tests do real work.

Prints the time per search of each form and the ratios plain / ours (above 1:
ours is faster); minimum of interleaved repetitions.
"""
import collections
import contextlib
import io
import itertools

import numpy as np

import benchkit
from fakes.ci_testers import PartialCorrelation
from quorel_ts_libs.deps.mirk.ml.causal_modeling.algorithms.skeleton_search import mmpcBase
from reference.skeleton_search import Search

N = 50


class TableTester:
    """Four true parents per variable (p = 0.001 whatever the conditioning set);
    the others look weakly linked alone (p uniform in [0.05, 0.6]) and are
    explained away by any conditioning set (p = 1)."""

    measure = "table"

    def __init__(self, n, seed=0):
        rng = np.random.default_rng(seed)
        alone = rng.uniform(0.05, 0.6, size=(n, n))
        given = np.ones((n, n))
        for y in range(n):
            parents = rng.choice([x for x in range(n) if x != y], size=4, replace=False)
            alone[y, parents] = given[y, parents] = 0.001
        self.alone, self.given = alone.tolist(), given.tolist()

    def set_data(self, dataset):
        pass

    def set_params(self, **params):
        pass

    def run_test(self, X, Y, Z, tau_max):
        return self.given[Y][X] if Z else self.alone[Y][X]


class Recorder:
    def __init__(self, tester):
        self.tester, self.calls, self.measure = tester, [], tester.measure

    def set_data(self, dataset):
        self.tester.set_data(dataset)

    def run_test(self, *args):
        self.calls.append(args)
        return self.tester.run_test(*args)


def var1(T, n, seed=0):
    rng = np.random.default_rng(seed)
    A = 0.4 * np.eye(n)
    for y in range(n):
        A[y, rng.choice(n, size=2, replace=False)] += 0.3
    A *= 0.9 / max(abs(np.linalg.eigvals(A)))
    X = np.zeros((T, n))
    for t in range(1, T):
        X[t] = A @ X[t - 1] + rng.normal(size=n)
    return X


def measure(data, tester, repeat):
    """Best times of our search, the plain one and the tester's calls replayed; the call count."""
    rec = Recorder(tester)
    mmpcBase(data, rec, K=2).fit(data)
    ours = mmpcBase(data, tester, phase1_alpha=0.2, K=2)
    plain = Search(tester, data.shape[1], phase1_alpha=0.2, K=2, selected_variables=ours.selected_variables)
    with contextlib.redirect_stdout(io.StringIO()):
        assert repr(ours.fit(data).pvalues_of_edges) == repr(plain.fit().pvalues_of_edges)
    replay = lambda: collections.deque(itertools.starmap(tester.run_test, rec.calls), maxlen=0)  # noqa: E731
    best = benchkit.interleaved({"ours": lambda: ours.fit(data), "plain": plain.fit, "tester": replay}, repeat)
    return best["ours"], best["plain"], best["tester"], len(rec.calls)


def main():
    t_ours, t_plain, t_tester, n = measure(np.zeros((100, N)), TableTester(N), repeat=60)
    print(f"constant-time tester, N = {N}, {n} tests per search")
    print(f"  ours  {t_ours * 1e3:8.3f} ms   plain Python {t_plain * 1e3:8.3f} ms   "
          f"the tester's calls alone {t_tester * 1e3:6.3f} ms")
    print(f"  ratio plain / ours, whole search:        {t_plain / t_ours:5.2f}")
    print(f"  ratio plain / ours, search overhead only: {(t_plain - t_tester) / (t_ours - t_tester):5.2f}")

    t_ours, t_plain, t_tester, n = measure(var1(400, N), PartialCorrelation(), repeat=3)
    print(f"partial-correlation tester, N = {N}, T = 400, {n} tests per search")
    print(f"  ours  {t_ours:7.3f} s   plain Python {t_plain:7.3f} s   the tests alone {t_tester:7.3f} s")
    print(f"  ratio plain / ours: {t_plain / t_ours:5.2f}; share of the tests in our search: "
          f"{100 * t_tester / t_ours:4.1f} %")


if __name__ == "__main__":
    main()
