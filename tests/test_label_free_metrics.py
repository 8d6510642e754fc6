import numpy as np
import pandas as pd
import pytest
from sklearn.metrics import auc
from sklearn.model_selection import KFold

from quorel_ts_libs.deps.velk.anomaly_detection import label_free_metrics as L
from reference import label_free_metrics as R
from fakes.traced import Traced


class Scorer:
    """A detector whose score is a fixed function of the rows; records its calls."""

    def __init__(self, kind="smooth"):
        self.kind, self.fitted_on, self.predicted = kind, [], []

    def fit(self, X):
        self.fitted_on.append(X)
        return self

    def predict(self, X):
        self.predicted.append(X)
        d = -np.sqrt(((np.asarray(X, dtype=float) - 0.3) ** 2).sum(axis=1))
        if self.kind == "ties":
            return np.round(d, 1)
        if self.kind == "mixed":                   # float32 on the uniform sample: numpy rounds u to float32
            return np.round(d, 1).astype(np.float32 if len(d) == 3000 else np.float64)
        if self.kind == "labels":                  # IsolationForest-like -1 / 1 integers
            return np.where(d > -1.0, 1, -1)
        if self.kind == "constant":
            return np.zeros(len(d))
        if self.kind == "float32":
            return d.astype(np.float32)
        if self.kind == "nan":                     # NaN compares false and sorts last
            return np.where(d < -2.0, np.nan, d)
        return d


@pytest.fixture
def X():
    return np.random.default_rng(3).normal(size=(150, 2))


def test_module_names_and_factories():
    assert [k for k in vars(L) if not k.startswith("__")] == [
        "np", "auc", "KFold", "pd", "time", "unsupervised_anomaly_cross_val_score",
        "EM_score_parameter", "MV_score_parameter", "AL_score_parameter"]
    made = [L.EM_score_parameter(0, 1, 1, 10, 0.9), L.EM_score_parameter(0, 1, 1, 10, 0.9),
            L.MV_score_parameter(0, 1, 1, 10, 0.9, 0.95), L.AL_score_parameter(0, 1, 10, 0.9, 0.95)]
    assert made[0] is not made[1]
    assert [f.__qualname__ for f in made] == [
        "EM_score_parameter.<locals>.EM_score", "EM_score_parameter.<locals>.EM_score",
        "MV_score_parameter.<locals>.MV_score", "AL_score_parameter.<locals>.compute_scores"]
    assert str(__import__("inspect").signature(made[0])) == "(clf, X, y_true=None)"


SCORERS = {
    "em": (lambda X: L.EM_score_parameter(X.min(0), X.max(0), 2, 3000, 0.9),
           lambda clf, X: R.em(clf, X, X.min(0), X.max(0), 2, 3000, 0.9)),
    "mv": (lambda X: L.MV_score_parameter(X.min(0), X.max(0), 2, 3000, 0.9, 0.999),
           lambda clf, X: R.mv(clf, X, X.min(0), X.max(0), 2, 3000, 0.9, 0.999)),
    "al": (lambda X: L.AL_score_parameter(np.array([X.min(0), X.max(0)]), 2, 3000, 0.05, 0.999),
           lambda clf, X: R.al(clf, X, np.array([X.min(0), X.max(0)]), 2, 3000, 0.05, 0.999)),
}


@pytest.mark.parametrize("kind", ["smooth", "ties", "labels", "constant", "float32", "mixed", "nan"])
@pytest.mark.parametrize("name", list(SCORERS))
def test_parameterised_scores_match_numpy_form(X, name, kind):
    ours, ref = SCORERS[name]
    clf = Scorer(kind)
    np.random.seed(11)
    got = ours(X)(clf, X, y_true=np.ones(len(X)))
    np.random.seed(11)
    assert got == pytest.approx(ref(clf, X), rel=1e-12, abs=1e-300)
    # the same draws in the same order: the sample the detector saw last
    np.testing.assert_array_equal(clf.predicted[1], clf.predicted[3])


@pytest.mark.parametrize("scoring", ["em_score", "mv_score", "al_score"])
def test_cross_validation_matches_numpy_form(X, scoring):
    clf = Scorer("ties")
    np.random.seed(5)
    got = L.unsupervised_anomaly_cross_val_score(clf, X, cv=3, scoring=scoring)
    np.random.seed(5)
    ref = getattr(R, scoring[:2] + "_cv")
    want = [ref(clf, X[test]) for _, test in KFold(3).split(X)]
    assert list(got) == ["test_score", "fit_time", "score_time"]
    assert got["test_score"] == pytest.approx(want, rel=1e-12)
    assert all(t >= 0 for t in got["fit_time"] + got["score_time"])


@pytest.mark.parametrize("width, points", [(0.3, 10001), (0.7, 10000)])
def test_em_grid_length_and_amax(width, points):
    rng = np.random.default_rng(0)
    X = rng.uniform(0, width, size=(400, 1))
    clf = Scorer("ties")
    box = (np.array([0.0]), np.array([width]))
    t = R.em_grid(np.prod(box[1] - box[0]))
    assert len(t) == points
    for t_max in (0.9, 0.2, 1.0):                             # 1.0: amax -1, all points but the last
        np.random.seed(1)
        got = L.EM_score_parameter(*box, 1, 2000, t_max)(clf, X)
        np.random.seed(1)
        unif = np.random.uniform(*box, size=(2000, 1))
        em = R.em_curve(clf.predict(X), clf.predict(unif), t, 2000, width)
        if t_max == 1.0:
            assert got == pytest.approx(auc(t[:-1], em[:-1]), rel=1e-12)
        assert got == pytest.approx(R.em_area(t, em, t_max), rel=1e-12)


def test_many_distinct_scores_envelope():
    # thousands of distinct thresholds, many crossing lines: the envelope must
    # pick the same maximum as the pass over every threshold
    rng = np.random.default_rng(7)
    s_X = np.concatenate([rng.normal(size=3000), rng.normal(3, 0.1, size=500), np.repeat([0.5, -1.0], 200)])
    s_unif = rng.uniform(-4, 4, size=5000)
    order = np.argsort(rng.random(len(s_X)))
    clf = type("Fixed", (), {"predict": lambda self, X: s_unif if len(X) == 5000 else s_X[order]})()
    for vs in (0.3, 8.0):
        np.random.seed(0)
        got = L.EM_score_parameter(np.float64(0), np.float64(vs), 1, 5000, 0.9)(clf, np.zeros((len(s_X), 1)))
        t = R.em_grid(np.float64(vs))
        assert got == pytest.approx(R.em_area(t, R.em_curve(s_X, s_unif, t, 5000, vs), 0.9), rel=1e-12)


def test_factories_hold_their_arguments_by_reference(X):
    box = np.array([X.min(0), X.max(0)])
    score = L.AL_score_parameter(box, 2, 500, 0.9, 0.999)
    np.random.seed(2)
    before = score(Scorer(), X)
    box[1] *= 3                                               # seen by the next call
    np.random.seed(2)
    after = score(Scorer(), X)
    np.random.seed(2)
    assert after == pytest.approx(R.al(Scorer(), X, box, 2, 500, 0.9, 0.999), rel=1e-12)
    assert after != before


def test_mv_walk_past_the_lowest_score_fails_as_numpy(X):
    with pytest.raises(IndexError, match="out of bounds for axis 0 with size 150"):
        L.MV_score_parameter(X.min(0), X.max(0), 2, 100, 0.9999, 1.0005)(Scorer(), X)
    with pytest.raises(AttributeError):                       # plain numbers have no prod()
        L.EM_score_parameter(0, 1, 2, 100, 0.9)(Scorer(), X)


# ---------------------------------------------------------------- cross validation

class Splitter:
    def __init__(self, folds):
        self.folds = folds

    def split(self, X):
        return iter(self.folds)


@pytest.mark.parametrize("cv, folds", [(None, 5), (0, 5), (3, 3), (Splitter([]), 0)])
def test_folds_are_consecutive_blocks(X, cv, folds):
    clf = Scorer()
    got = L.unsupervised_anomaly_cross_val_score(clf, X, cv=cv, scoring="al_score")
    assert [len(v) for v in got.values()] == [folds] * 3
    assert len(clf.fitted_on) == folds
    if folds:
        tested = [p for p in clf.predicted if len(p) != 10000]
        np.testing.assert_array_equal(np.concatenate(tested), X)          # blocks in row order
        np.testing.assert_array_equal(clf.fitted_on[-1], X[: len(X) - len(tested[-1])])


@pytest.mark.parametrize("cv", [True, np.int64(3)])
def test_only_exact_int_counts_folds(X, cv):
    with pytest.raises(AttributeError, match="split"):
        L.unsupervised_anomaly_cross_val_score(Scorer(), X, cv=cv)


def test_unknown_scorer_is_refused_before_anything(X):
    clf = Scorer()
    with pytest.raises(Exception, match="^scorer not supported$"):
        L.unsupervised_anomaly_cross_val_score(clf, "not data", scoring="roc_auc")
    assert clf.fitted_on == [] and clf.predicted == []


def test_data_frame_and_ignored_arguments(X):
    clf = Scorer()
    np.random.seed(4)
    plain = L.unsupervised_anomaly_cross_val_score(clf, X, cv=2, scoring="mv_score")["test_score"]
    np.random.seed(4)
    framed = L.unsupervised_anomaly_cross_val_score(clf, pd.DataFrame(X), np.ones(len(X)), np.ones(len(X)), 2,
                                                    "mv_score", True, 3)["test_score"]
    assert framed == plain
    assert all(type(x) is np.ndarray for x in clf.fitted_on + clf.predicted)


# ---------------------------------------------------------------- odd values

class Two:
    """A size numpy accepts (it has __index__), with no arithmetic of its own."""

    def __index__(self):
        return 2


class Shaped(Scorer):
    """Scores in a form outside the detector contract, as the plain form meets them."""

    def predict(self, X):
        d = super().predict(X)
        return {"scalar": lambda: d.sum(), "list": d.tolist, "str": lambda: d.round(1).astype(str),
                "float16": lambda: d.astype(np.float16), "column": lambda: d[:, None],
                "object": lambda: d.astype(object), "bools": lambda: d > -1.0}[self.shape]()

    def __init__(self, shape):
        super().__init__()
        self.shape = shape


def settled(call):
    """The value a scorer gives from a seeded generator, or its error as (type, text)."""
    np.random.seed(3)
    try:
        with np.errstate(all="ignore"), __import__("warnings").catch_warnings():
            __import__("warnings").simplefilter("ignore")
            return call()
    except Exception as e:
        return type(e), str(e)


def box(X):
    return X.min(0), X.max(0)


ODD = {  # name: (ours, plain form), each taking the odd value v and the rows
    "EM t_max": (lambda v, X: L.EM_score_parameter(*box(X), 2, 300, v)(Scorer(), X),
                 lambda v, X: R.em(Scorer(), X, *box(X), 2, 300, v)),
    "EM n_generated": (lambda v, X: L.EM_score_parameter(*box(X), 2, v, 0.9)(Scorer(), X),
                       lambda v, X: R.em(Scorer(), X, *box(X), 2, v, 0.9)),
    "MV n_generated": (lambda v, X: L.MV_score_parameter(*box(X), 2, v, 0.9, 0.999)(Scorer(), X),
                       lambda v, X: R.mv(Scorer(), X, *box(X), 2, v, 0.9, 0.999)),
    "MV alpha_max": (lambda v, X: L.MV_score_parameter(*box(X), 2, 300, 0.9, v)(Scorer(), X),
                     lambda v, X: R.mv(Scorer(), X, *box(X), 2, 300, 0.9, v)),
    "AL n_features": (lambda v, X: L.AL_score_parameter(np.array(box(X)), v, 300, 0.9, 0.999)(Scorer(), X),
                      lambda v, X: R.al(Scorer(), X, np.array(box(X)), v, 300, 0.9, 0.999)),
    "AL alpha_min": (lambda v, X: L.AL_score_parameter(np.array(box(X)), 2, 300, v, 0.999)(Scorer(), X),
                     lambda v, X: R.al(Scorer(), X, np.array(box(X)), 2, 300, v, 0.999)),
    "EM scores": (lambda v, X: L.EM_score_parameter(*box(X), 2, 300, 0.9)(Shaped(v), X),
                  lambda v, X: R.em(Shaped(v), X, *box(X), 2, 300, 0.9)),
    "MV scores": (lambda v, X: L.MV_score_parameter(*box(X), 2, 300, 0.9, 0.999)(Shaped(v), X),
                  lambda v, X: R.mv(Shaped(v), X, *box(X), 2, 300, 0.9, 0.999)),
    "AL scores": (lambda v, X: L.AL_score_parameter(np.array(box(X)), 2, 300, 0.05, 0.999)(Shaped(v), X),
                  lambda v, X: R.al(Shaped(v), X, np.array(box(X)), 2, 300, 0.05, 0.999)),
}
SHAPES = ["scalar", "list", "str", "float16", "column", "object", "bools"]


@pytest.mark.parametrize("name, v", [
    *[("EM t_max", v) for v in (None, "a", 10 ** 400, np.array([]), object(), np.array(0.5), 1j, np.float32(0.9))],
    *[("EM n_generated", v) for v in (Two(), 0, np.int64(0), np.uint8(200))],
    *[("MV n_generated", v) for v in (0, np.int64(0), Two(), True)],
    *[("MV alpha_max", v) for v in (None, 1j)],
    *[("AL n_features", v) for v in (np.int64(2), Two(), True, None)],
    *[("AL alpha_min", v) for v in (None, 1j)],
    *[(f"{curve} scores", v) for curve in ("EM", "MV", "AL") for v in SHAPES]], ids=repr)
def test_odd_values_meet_what_the_plain_form_meets(X, name, v):
    ours, plain = ODD[name]
    got, want = settled(lambda: ours(v, X)), settled(lambda: plain(v, X))
    if isinstance(want, tuple):
        assert got == want
    else:
        assert not isinstance(got, tuple) and got == pytest.approx(want, rel=1e-12, nan_ok=True)


# ---------------------------------------------------------------- a replaced np

def cross_validated(scoring):
    return lambda X: lambda clf, rows: L.unsupervised_anomaly_cross_val_score(clf, rows, cv=3, scoring=scoring)[
        "test_score"]


@pytest.mark.parametrize("score, kind, used", [
    (SCORERS["em"][0], "smooth", {"zeros", "unique", "maximum", "argmax"}),
    (SCORERS["em"][0], "labels", {"zeros", "unique", "maximum", "argmax"}),
    (cross_validated("em_score"), "ties", {"unique", "maximum", "argmax"}),
    (SCORERS["mv"][0], "smooth", {"zeros"}),
    (cross_validated("mv_score"), "float32", {"zeros"}),
    (SCORERS["al"][0], "smooth", {"percentile", "mean", "array"}),
    (cross_validated("al_score"), "labels", {"percentile", "mean", "array"}),
], ids=["EM", "EM labels", "EM cv", "MV", "MV cv float32", "AL", "AL cv labels"])
def test_a_replaced_np_is_used_where_the_plain_form_uses_it(X, monkeypatch, score, kind, used):
    np.random.seed(4)
    want = score(X)(Scorer(kind), X)
    traced = Traced(np)
    monkeypatch.setattr(L, "np", traced)
    np.random.seed(4)
    assert score(X)(Scorer(kind), X) == pytest.approx(want, rel=1e-12)
    assert used <= set(traced.asked)
