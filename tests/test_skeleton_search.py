"""quorel_ts_libs.deps.mirk.ml.causal_modeling.algorithms.skeleton_search: the
two-phase parent search `mmpcBase` (set-up, parameter routing, both phases, fit
and predict), checked against literal expectations, against the plain Python
form in tests/reference, and end to end on a VAR(1) series."""
import contextlib
import inspect
import io
import math
import pickle

import numpy as np
import pytest
from sklearn.base import BaseEstimator, TransformerMixin, clone
from sklearn.utils.metaestimators import _BaseComposition

from fakes.ci_testers import HashedTester, PartialCorrelation, ScriptedTester
from quorel_ts_libs.deps.mirk.ml.causal_modeling.algorithms import skeleton_search as mod
from quorel_ts_libs.deps.mirk.ml.causal_modeling.algorithms.skeleton_search import mmpcBase
from reference.skeleton_search import Search

BANNER = "#" * 26


def make(tester=None, N=4, T=10, **kw):
    return mmpcBase(np.zeros((T, N)), ScriptedTester() if tester is None else tester, **kw)


def captured(fn, *args, **kw):
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        result = fn(*args, **kw)
    return result, out.getvalue()


# ---- module, class and estimator protocol -------------------------------------------
def test_module_and_class():
    assert mod.__doc__ == "\nMMPC algorithm utility routines\n"
    assert mod.it is __import__("itertools") and mod.np is np
    assert mod._BaseComposition is _BaseComposition
    assert mmpcBase.__bases__ == (_BaseComposition, BaseEstimator, TransformerMixin)
    assert mmpcBase.__module__ == mod.__name__
    assert "run_phase1" in mmpcBase.__doc__ and "run_phase2" in mmpcBase.__doc__
    assert "transform" not in vars(mmpcBase) and "get_params" not in vars(mmpcBase)
    assert str(inspect.signature(mmpcBase)) == (
        "(dataset, cond_ind_test=None, phase1_alpha=0.2, K=2, tau_max=1, subsample=1.0, "
        "selected_variables=None, selected_parents=None, ground_truth=None, verbosity=0, seed=0)")
    assert str(inspect.signature(mmpcBase.set_params)) == "(self, **kwargs)"


def test_estimator_protocol():
    est = make(ScriptedTester(default=0.01), N=3, K=1)
    twin = clone(est)
    assert twin.get_params()["K"] == 1 and twin.cond_ind_test is not est.cond_ind_test
    assert repr(est).startswith("mmpcBase(K=1,")
    est.fit(None)
    back = pickle.loads(pickle.dumps(est))
    assert type(back) is mmpcBase and back.pvalues_of_edges == est.pvalues_of_edges


# ---- construction ---------------------------------------------------------------------------
@pytest.mark.parametrize("selected, ok", [(None, True), ([], True), ([0, 2], True), ([0, 3], False),
                                          ([-1], False)])
def test_selected_variables_range(selected, ok):
    tester = ScriptedTester()
    data = np.zeros((10, 3))
    if ok:
        est = mmpcBase(data, tester, selected_variables=selected)
        if selected is None:
            assert est.selected_variables.tolist() == [0, 1, 2]
            assert est.selected_variables.dtype.kind == "i"
        else:
            assert est.selected_variables is selected          # kept as given
        return
    np.random.seed(7)
    expected = np.random.random()
    np.random.seed(7)
    est = mmpcBase.__new__(mmpcBase)
    with pytest.raises(ValueError, match=r"^selected_variables must be within 0\.\.N-1$"):
        est.__init__(data, tester, selected_variables=selected)
    assert tester.data_calls == [data] and (est.T, est.N) == (10, 3)
    assert not hasattr(est, "dataframe_idx")
    assert np.random.random() == expected                      # not reseeded


@pytest.mark.parametrize("T, tau_max, subsample, n", [(10, 1, 0.5, 4), (10, 1, 1.0, 8), (10, 1, 1.5, 8),
                                                      (10, 2, 1.0, 6), (2, 1, 1.0, 0)])
def test_row_index_shuffled_under_seed(T, tau_max, subsample, n):
    est = make(T=T, tau_max=tau_max, subsample=subsample, seed=3)
    after = np.random.random()
    np.random.seed(3)                                          # the same stream, replayed
    idx = np.arange(T - 2 * tau_max)
    np.random.shuffle(idx)
    assert est.dataframe_idx.tolist() == idx[:n].tolist()
    assert np.random.random() == after                         # the global generator moved on from there
    if n == 8:
        assert sorted(est.dataframe_idx.tolist()) == list(range(8))
    assert make(T=T, tau_max=tau_max, subsample=subsample, seed=3).dataframe_idx.tolist() == idx[:n].tolist()


def test_construction_failures():
    with pytest.raises(AttributeError, match="set_data"):
        mmpcBase(np.zeros((5, 2)))
    with pytest.raises(ValueError, match="too many values to unpack"):
        mmpcBase(np.zeros((5, 2, 2)), ScriptedTester())


# ---- set_params -----------------------------------------------------------------------------
@pytest.mark.parametrize("kwargs, tester_params, attrs", [
    ({"cond_ind_test__alpha": 0.05}, {"alpha": 0.05}, {}),
    ({"K": 3}, {}, {"K": 3}),
    ({"search__K": 3}, {}, {"K": 3}),
    ({"x__cond_ind_test__a__cond_ind_test__b": 1, "verbosity": 2}, {"a__": 1}, {"verbosity": 2}),
])
def test_set_params_routing(kwargs, tester_params, attrs):
    est = make()
    before = dict(vars(est))
    assert est.set_params(**kwargs) is est
    assert est.cond_ind_test.param_calls == [tester_params]
    changed = {k: v for k, v in vars(est).items() if before.get(k, object()) is not v}
    assert changed == attrs


def test_set_params_errors_and_new_tester():
    est = make()
    with pytest.raises(ValueError) as ei:
        est.set_params(K=5, bogus=1, verbosity=3)
    assert str(ei.value) == ("Invalid parameter bogus for estimator " + str(est) + ". Check the list of available "
                             "parameters with `estimator.get_params().keys()`.")
    assert est.K == 5 and est.verbosity == 0                   # keys before the bad one stay
    assert est.cond_ind_test.param_calls == []
    fresh = ScriptedTester()
    est.set_params(cond_ind_test=fresh)
    assert est.cond_ind_test is fresh and fresh.param_calls == [{}] and fresh.data_calls == []


# ---- the guarded test ---------------------------------------------------------------------------
def test_failed_test_counts_as_one():
    est = make(ScriptedTester({(1, 2, ()): ZeroDivisionError("division by zero"), (0, 2, ()): 0.5}))
    p, out = captured(est._pval, 1, 2, [], 1)
    assert type(p) is float and p == 1.0
    assert out == "exception found: division by zero. skipping test.\n"
    assert captured(est._pval, 0, 2, [], 1) == (0.5, "")
    est.cond_ind_test.table[(0, 1, ())] = KeyboardInterrupt()
    with pytest.raises(KeyboardInterrupt):
        est._pval(0, 1, [], 1)


# ---- phase 1 ------------------------------------------------------------------------------------
# Target 3 of N = 4, alpha 0.5: 1 is added first, then 0 (tested with [1] only), and
# 2 is tested with [1, 0] and [0] (the subsets holding 0), where its minimum drops to 0.
PHASE1_TABLE = {(0, 3, ()): 0.25, (1, 3, ()): 0.125, (2, 3, ()): 0.375,
                (0, 3, (1,)): 0.25, (2, 3, (1,)): 0.4375,
                (2, 3, (1, 0)): 0.3125, (2, 3, (0,)): 0.5}
PHASE1_HEADER = [BANNER, "# Starting phase 1 of MMPC", BANNER, "\n\nParameters:", "selected_variables = [3]",
                 "independence test = scripted\ntau_max = 1\nphase1_alpha = 0.5", "\n", "\n## Variable 3"]
PHASE1_LINKS = ["\t\t link X0 --> X3 , S: [], assoc: 0.25", "\t\t link X1 --> X3 , S: [], assoc: 0.375",
                "\t\t link X2 --> X3 , S: [], assoc: 0.125", "Node X1 added to candidate parents of X3",
                "\t\t link X0 --> X3 , S: [1], assoc: 0.25", "\t\t link X2 --> X3 , S: [1], assoc: 0.0625",
                "Node X0 added to candidate parents of X3",
                "\t\t link X2 --> X3 , S: [1, 0], assoc: 0.1875", "\t\t link X2 --> X3 , S: [0], assoc: 0.0"]
PHASE1_SUMMARY = ["#candidate parents of variable X3 after Phase 1:", "variable: 1 minassoc=0.375000",
                  "variable: 0 minassoc=0.250000", ""]


@pytest.mark.parametrize("verbosity", [0, 1, 2])
def test_phase1_worked_example(verbosity):
    est = make(ScriptedTester(PHASE1_TABLE), selected_variables=[3], verbosity=verbosity)
    res, out = captured(est.run_phase1, 0.5)
    assert est.cond_ind_test.calls == [(0, 3, [], 1), (1, 3, [], 1), (2, 3, [], 1), (0, 3, [1], 1),
                                       (2, 3, [1], 1), (2, 3, [1, 0], 1), (2, 3, [0], 1)]
    assert res == {"parents": {3: [1, 0]}, "minassocs": {3: {0: 0.25, 1: 0.375, 2: 0.0}}}
    assert res["parents"] is not est.CPC and res["parents"][3] is est.CPC[3]
    assert est.last_node_added == 0 and est._minassocs == res["minassocs"][3]
    expected = (PHASE1_HEADER + (PHASE1_LINKS if verbosity > 1 else []) + PHASE1_SUMMARY) if verbosity else []
    assert out == "".join(line + "\n" for line in expected)


@pytest.mark.parametrize("K, conds", [
    (2, [[0, 1, 2, 3], [0, 1, 3], [0, 2, 3], [1, 2, 3], [0, 3], [1, 3], [2, 3]]),
    (0, [[0, 1, 2, 3]]),
    (9, [[0, 1, 2, 3], [0, 1, 3], [0, 2, 3], [1, 2, 3], [0, 3], [1, 3], [2, 3], [3]]),
])
def test_minassoc_subsets_hold_the_last_node(K, conds):
    est = make(ScriptedTester({(9, 5, (0, 1, 2, 3)): 0.375}, default=0.25), K=K)
    est._minassocs, est.last_node_added = {9: 0.5}, 3
    assert est._minassoc(9, 5, [0, 1, 2, 3], 0.5, 2) == 0.125
    assert [c[2] for c in est.cond_ind_test.calls] == conds
    assert all(type(c[2]) is list and c[3] == 2 for c in est.cond_ind_test.calls)


@pytest.mark.parametrize("N, table, default, kw, parents, minassocs", [
    (1, {}, 0.0, {}, [], {}),                                                    # no candidates
    (3, {}, 0.2, {}, [], {1: 0.0, 2: 0.0}),                                      # every p at alpha
    (3, {(2, 0, ()): 0.1, (1, 0, ()): 0.1}, 1.0, {}, [1], {1: 0.1, 2: 0.0}),   # tie: the earlier node
    (3, {(1, 0, ()): math.nan, (2, 0, ()): 0.15, (1, 0, (2,)): 0.05}, 1.0, {},  # NaN: never largest,
     [2, 1], {1: 0.15000000000000002, 2: 0.05}),                               # then from alpha again
    (3, {(0, 0, ()): 0.0}, 1.0, {"selected_parents": [0, 1]}, [0], {0: 0.2, 1: 0.0}),  # the target itself
])
def test_phase1_edge_cases(N, table, default, kw, parents, minassocs):
    est = make(ScriptedTester(table, default), N=N, selected_variables=[0], **kw)
    res = est.run_phase1(0.2)
    assert res["parents"][0] == parents
    assert res["minassocs"][0] == pytest.approx(minassocs)


def test_phase1_every_test_failing():
    tester = ScriptedTester(default=RuntimeError("singular"))
    est = make(tester, N=3)
    res, out = captured(est.run_phase1, 0.2)
    assert res["parents"] == {0: [], 1: [], 2: []}
    assert out == "exception found: singular. skipping test.\n" * len(tester.calls) and len(tester.calls) == 6


# ---- phase 2 ------------------------------------------------------------------------------------
# Candidates [0, 1, 2] of target 3: 1 reaches 1.0 with (2, 0) and is dropped;
# 2 is then tested with subsets of [0] only.
PHASE2_CALLS = [(0, 3, (1, 2), 1), (0, 3, (1,), 1), (0, 3, (2,), 1), (0, 3, [], 1), (1, 3, (2, 0), 1),
                (2, 3, (0,), 1), (2, 3, [], 1)]
PHASE2_TESTS = ["\t\t no link X0 --> X3 , S: [1, 2], pval: 0.25", "\t\t no link X0 --> X3 , S: [1], pval: 0.25",
                "\t\t no link X0 --> X3 , S: [2], pval: 0.25", "\t\t no link X0 --> X3 , S: [], pval: 0.125",
                "\t\t no link X1 --> X3 , S: [2, 0], pval: 1.0"]
PHASE2_STOP = ["\t\t no link X1 --> X3 , S: [2, 0], pval: 1.0"]
PHASE2_LAST = ["\t\t no link X2 --> X3 , S: [0], pval: 0.25", "\t\t no link X2 --> X3 , S: [], pval: 0.25"]


@pytest.mark.parametrize("verbosity", [0, 1, 2])
def test_phase2_worked_example(verbosity):
    tester = ScriptedTester({(1, 3, (2, 0)): 1.0, (0, 3, ()): 0.125}, default=0.25)
    est = make(tester, selected_variables=[3], verbosity=verbosity)
    est.CPC = {3: [0, 1, 2]}
    res, out = captured(est.run_phase2)
    assert tester.calls == PHASE2_CALLS
    assert res == {"parents": {3: [0, 2]}, "pvalues": {3: {0: 0.25, 2: 0.25}}}
    assert res["pvalues"][3] is est.pvalues_of_edges[3] and est.trimmed_CPC == {3: [0, 2]}
    assert est.CPC == {3: [0, 1, 2]}                           # phase 1's list untouched
    lines = []
    if verbosity > 0:
        lines = [BANNER, "# Starting phase 2 of MMPC", BANNER, "## Variable $X^3$"]
        lines += (PHASE2_TESTS if verbosity > 1 else []) + PHASE2_STOP + (PHASE2_LAST if verbosity > 1 else [])
        lines += ["p-value of no edge between X^0 --> X^3 : 0.250000",
                  "p-value of no edge between X^2 --> X^3 : 0.250000"]
    assert out == "".join(line + "\n" for line in lines)


@pytest.mark.parametrize("p, kept", [(0.999, True), (1, False), (1.0, False), (np.float64(1.0), False),
                                     (math.nan, True)])
def test_phase2_drops_exactly_one(p, kept):
    est = make(ScriptedTester({(0, 1, ()): p}))
    parents, pvalues = est._run_phase2_single(1, [0], 1)
    assert parents == ([0] if kept else []) and list(pvalues) == parents
    if kept:
        assert pvalues[0] is p or (math.isnan(p) and math.isnan(pvalues[0]))


@pytest.mark.parametrize("failing, calls, stop", [
    ((0, 3, (1,)), [(1, 2), (1,), (2,)], "\t\t no link X0 --> X3 , S: [2], pval: 1.0\n"),
    ((0, 3, ()), [(1, 2), (1,), (2,), []], ""),
])
def test_phase2_failing_test_drops_the_candidate(failing, calls, stop):
    tester = ScriptedTester({failing: ArithmeticError("boom")}, default=0.25)
    est = make(tester, verbosity=1)
    (parents, pvalues), out = captured(est._run_phase2_single, 3, [0, 1, 2], 1)
    assert [c[2] for c in tester.calls if c[0] == 0] == calls
    assert out.startswith("exception found: boom. skipping test.\n" + stop)
    assert parents == [1, 2] and 0 not in pvalues


# ---- fit and predict ----------------------------------------------------------------------------
def test_fit_and_predict():
    tester = ScriptedTester({(0, 1, ()): 0.01, (1, 2, ()): 0.02}, default=0.9)
    est = make(tester, N=3)
    with pytest.raises(Exception, match="^please provide data$") as ei:
        est.predict()
    assert type(ei.value) is Exception and tester.calls == []
    with pytest.raises(AttributeError, match="CPC"):
        make(tester, N=3).run_phase2()
    pvalues = est.predict(np.ones((4, 4)))                     # runs fit; its data plays no part
    assert pvalues == {0: {}, 1: {0: 0.01}, 2: {1: 0.02}} and est.trimmed_CPC == {0: [], 1: [0], 2: [1]}
    n = len(tester.calls)
    assert est.predict() is pvalues and est.predict("other") is pvalues and len(tester.calls) == n
    assert est.fit(None) is est and est.pvalues_of_edges == pvalues
    assert est.fit("a", "b").pvalues_of_edges == pvalues and est.pvalues_of_edges is not pvalues


# ---- against the plain Python form ---------------------------------------------------------------
@pytest.mark.parametrize("seed", range(6))
@pytest.mark.parametrize("K, kw", [(0, {}), (1, {}), (2, {}), (3, {"selected_variables": [4, 1, 6]}),
                                   (2, {"selected_parents": [5, 0, 3, 1, 6]})])
def test_same_tests_results_and_lines_as_reference(seed, K, kw):
    ours_tester, ref_tester = HashedTester(seed), HashedTester(seed)
    est = make(ours_tester, N=7, K=K, verbosity=2, **kw)
    ref = Search(ref_tester, 7, K=K, verbosity=2, **kw)
    ours, ours_out = captured(lambda: est.fit(None).pvalues_of_edges)
    theirs, ref_out = captured(lambda: ref.fit().pvalues_of_edges)
    assert ours_tester.calls == ref_tester.calls
    assert ours_out == ref_out
    assert repr(ours) == repr(theirs) and repr(est.minassocs) == repr(ref.minassocs)


class Two:
    """Usable as a range bound (it has __index__), but not in arithmetic."""

    def __index__(self):
        return 2


def fit_outcome(search, tester):
    try:
        result, printed = captured(lambda: repr(search.fit(None).pvalues_of_edges)
                                   if isinstance(search, mmpcBase) else repr(search.fit().pvalues_of_edges))
    except Exception as e:
        result, printed = (type(e), str(e)), None
    return result, printed, tester.calls


# N bounds the candidates as range() takes it; K only meets the interpreter's
# arithmetic and range() once a candidate list is long enough (N = 7 here).
@pytest.mark.parametrize("attr, value, N", [
    ("N", None, 4), ("N", 2.5, 4), ("N", np.array(3.0), 4), ("N", np.int64(3), 4), ("N", Two(), 4),
    ("K", 2.5, 4), ("K", 2.5, 7), ("K", None, 7), ("K", float("nan"), 7), ("K", 10 ** 400, 7),
    ("K", -10 ** 400, 7), ("K", 2 ** 63, 7), ("K", np.array(3.0), 7), ("K", Two(), 7), ("K", np.int64(1), 7)],
    ids=lambda v: repr(v)[:12])
def test_odd_counts_behave_as_the_plain_form(attr, value, N):
    ours_tester, ref_tester = HashedTester(1), HashedTester(1)
    est = make(ours_tester, N=N, selected_variables=[0, 1])
    ref = Search(ref_tester, N, selected_variables=[0, 1])
    setattr(est, attr, value)
    setattr(ref, attr, value)
    assert fit_outcome(est, ours_tester) == fit_outcome(ref, ref_tester)


def test_reference_comparison_reaches_long_lists():
    # With K = 2 the hashed tester grows lists of 4, where the subset sizes stop short of 0.
    lengths = []
    for seed in range(6):
        est = make(HashedTester(seed), N=7)
        captured(est.run_phase1, 0.2)
        lengths += [len(v) for v in est.CPC.values()]
    assert max(lengths) >= 4


OVERRIDABLE = ["_pval", "_assoc", "_minassoc", "_maxpval", "_run_phase1_single", "_run_phase2_single"]


class Counting(mmpcBase):
    """Every overridable step counted, then done by the base class."""


def counted(name):
    def step(self, *args, **kw):
        self.counts = getattr(self, "counts", {})
        self.counts[name] = self.counts.get(name, 0) + 1
        return getattr(super(Counting, self), name)(*args, **kw)
    return step


for _name in OVERRIDABLE:
    setattr(Counting, _name, counted(_name))


def test_subclass_overrides_are_honoured():
    est = Counting(np.zeros((10, 6)), HashedTester(2), K=2)
    ref = Search(HashedTester(2), 6, K=2)
    captured(est.fit, None)
    captured(ref.fit)
    tests = len(est.cond_ind_test.calls)
    assert est.counts["_pval"] == tests and 0 < est.counts["_assoc"] < tests   # phase 2 tests without _assoc
    assert est.counts["_run_phase1_single"] == est.counts["_run_phase2_single"] == 6
    assert est.counts["_minassoc"] > 0 and est.counts["_maxpval"] == sum(len(v) for v in est.CPC.values())
    assert est.cond_ind_test.calls == ref.cond_ind_test.calls
    assert repr(est.pvalues_of_edges) == repr(ref.pvalues_of_edges)


# ---- end to end ------------------------------------------------------------------------------------
# X_t = A X_{t-1} + noise over 8 variables; A[child, parent] != 0 off the diagonal
# are the true parents (each variable also depends on its own past).
EDGES = {1: [0], 2: [1], 3: [2, 5], 4: [0], 5: [4], 6: [5], 7: [3, 6]}


def var1_series(T=1500, N=8, seed=1):
    A = 0.4 * np.eye(N)
    for child, parents in EDGES.items():
        A[child, parents] = 0.45
    rng = np.random.default_rng(seed)
    X = np.zeros((T, N))
    for t in range(1, T):
        X[t] = A @ X[t - 1] + rng.normal(size=N)
    return X


def test_finds_the_parents_of_a_var1_series():
    X = var1_series()
    est = mmpcBase(X, PartialCorrelation(), phase1_alpha=0.01, K=2, seed=0)
    pvalues = est.fit(X).predict()
    truth = {j: sorted(EDGES.get(j, [])) for j in range(8)}
    found = {int(j): sorted(int(p) for p, v in pv.items() if v < 1e-3) for j, pv in pvalues.items()}
    assert found == truth
    assert all(v > 1e-3 for j, pv in pvalues.items() for p, v in pv.items() if p not in truth[j])
