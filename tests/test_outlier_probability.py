import inspect
import pickle

import numpy as np
import pytest
from sklearn.base import clone

from quorel_ts_libs.deps.velk.anomaly_detection import outlier_probability as O
from reference import outlier_probability as R

pytestmark = pytest.mark.filterwarnings("ignore:the `interpolation=` argument:DeprecationWarning")


def test_module_frame_and_shared_default_grid():
    assert [k for k in vars(O) if not k.startswith("__")] == [
        "np", "TransformerMixin", "BaseEstimator", "VanillaAnomalyScore2Prob", "conformal_percentile",
        "ConformalAnomalyScore2Prob", "get_ad_threshold"]
    a, b = O.ConformalAnomalyScore2Prob(), O.ConformalAnomalyScore2Prob()
    assert a.outlier_levels is b.outlier_levels
    assert inspect.signature(O.ConformalAnomalyScore2Prob).parameters["outlier_levels"].default is a.outlier_levels
    np.testing.assert_array_equal(a.outlier_levels, np.linspace(0, 1, 121))
    assert O.conformal_percentile.__doc__.startswith("Computes the conformal percentile of a list of scores\n")
    assert O.VanillaAnomalyScore2Prob().get_params() == {"conformal": True}


@pytest.mark.parametrize("conformal, expected", [(True, [0.0, 0.4, 0.8]), (False, [0.0, 0.5, 1.0])])
@pytest.mark.parametrize("scores", [np.array([0, 2, 5]), np.array([[0.0], [2.0], [5.0]]), [0, 2, 5]])
def test_vanilla_worked_example(conformal, expected, scores):
    t = O.VanillaAnomalyScore2Prob(conformal=conformal)
    assert t.fit(np.array([1.0, 2.0, 3.0, 4.0])) is t
    np.testing.assert_array_equal(t.transform(scores), expected)


@pytest.mark.parametrize("percentile, expected", [(20, 2), (50, 4), (0, 1), (100, 4), (37.5, 3)])
def test_conformal_percentile(percentile, expected):
    got = O.conformal_percentile([4, 1, 3, 2], percentile)
    assert got == expected and isinstance(got, np.integer)


def test_conformal_worked_example():
    t = O.ConformalAnomalyScore2Prob(outlier_levels=[0, 0.5, 1]).fit(np.array([1, 2, 3, 4]))
    assert t.quantile_list_ == [4, 4, 1] and t.alpha_list_ == [0, 0.5, 1]
    np.testing.assert_array_equal(t.transform(np.array([0, 2, 4, 5])), [1.0, 1.0, 1.0, 0.0])
    d = O.ConformalAnomalyScore2Prob().fit(np.array([1.0, 2.0, 3.0]))
    np.testing.assert_array_equal(d.transform([3.5, 1.0, 0.0]), [0.0, 1.0, 1.0])
    one = O.ConformalAnomalyScore2Prob(outlier_levels=[0.25]).fit(np.array([1.0, 2.0]))
    np.testing.assert_array_equal(one.transform(np.array([-5.0, 9.0])), [0.25, 0.25])


def healthy_sets():
    rng = np.random.default_rng(1)
    ties = np.round(rng.normal(size=700), 1)
    return {
        "continuous": (rng.normal(size=500), rng.normal(size=300) * 1.5),
        "ties": (ties, np.concatenate([ties[:100], np.round(rng.normal(size=200), 1)])),
        "integers": (rng.integers(0, 20, size=300), rng.integers(-2, 23, size=200)),
        "constant": (np.full(50, 2.5), np.array([2.0, 2.5, 3.0])),
        "nan": (np.array([1.0, np.nan, 3.0, 2.0]), np.array([np.nan, 0.5, 2.0, 4.0])),
        # numpy compares float32 with a float64 number in float32: 0.1 meets float32(0.1)
        "float32": (np.array([0.1, 0.2, 0.3], dtype=np.float32), np.array([0.1, 0.2, 0.25, 0.3])),
        "levels as float32": (rng.normal(size=100), rng.normal(size=50)),
    }


@pytest.mark.parametrize("case", list(healthy_sets()))
def test_transforms_match_numpy_form(case):
    healthy, scores = healthy_sets()[case]
    for conformal in (True, False):
        got = O.VanillaAnomalyScore2Prob(conformal).fit(healthy).transform(scores)
        np.testing.assert_array_equal(got, R.vanilla_transform(healthy, scores, conformal))
    levels = np.linspace(0, 1, 121)
    if case == "levels as float32":
        levels = list(levels.astype(np.float32))
    t = O.ConformalAnomalyScore2Prob(levels).fit(healthy)
    alphas, quantiles = R.conformal_fit(healthy, levels)
    assert t.alpha_list_ == alphas
    np.testing.assert_array_equal(t.quantile_list_, quantiles)
    assert [type(q) for q in t.quantile_list_] == [type(q) for q in quantiles]
    np.testing.assert_array_equal(t.transform(scores), R.conformal_transform(alphas, quantiles, scores))


@pytest.mark.parametrize("train, prob, expected", [
    (np.array([1.0, 2.0, 3.0, 4.0]), 0.99, 4.0),
    (np.array([3.0, 3.0, 3.0]), 0.99, 3.0),
    (np.array([7.0]), 0.99, 7.0),
    (np.arange(101.0), 0.99, 100.0),                 # best probability is exactly 0.99: not above it
    (np.arange(50.0), 1.0, 49.0),
    (np.arange(50.0), -0.5, 0.0),
])
def test_threshold_examples(train, prob, expected):
    assert O.get_ad_threshold(train, prob) == expected


@pytest.mark.parametrize("prob", [0.99, 0.9, 0.5])
def test_threshold_matches_numpy_form(prob):
    train = np.round(np.random.default_rng(2).gamma(2.0, size=600), 2)
    got = O.get_ad_threshold(train, prob)
    assert got == R.get_ad_threshold(train, prob) and got < train.max()


def test_failures_pass_through():
    empty = np.array([])
    for t in (O.VanillaAnomalyScore2Prob(), O.ConformalAnomalyScore2Prob()):
        assert t.transform(empty).shape == (0,) and t.transform([]).dtype == np.float64   # even unfitted
        with pytest.raises(AttributeError):
            t.transform(np.array([1.0]))
    listed = O.VanillaAnomalyScore2Prob().fit([1.0, 2.0])
    with pytest.raises(TypeError):                                      # a list cannot be compared
        listed.transform([1.0])
    with pytest.raises(AttributeError):                                 # nor has it a shape
        listed.transform(np.array([1.0]))
    with pytest.warns(RuntimeWarning):
        assert np.isnan(O.VanillaAnomalyScore2Prob(False).fit(empty).transform(np.array([1.0]))[0])
    np.testing.assert_array_equal(O.VanillaAnomalyScore2Prob().fit(empty).transform(np.array([1.0])), [0.0])
    no_grid = O.ConformalAnomalyScore2Prob([]).fit(np.array([1.0]))
    assert no_grid.quantile_list_ == [] and no_grid.alpha_list_ == []
    with pytest.raises(IndexError):
        no_grid.transform(np.array([1.0]))
    with pytest.raises(ValueError, match="Quantiles must be in the range"):
        O.ConformalAnomalyScore2Prob([0.5, 2.0]).fit(np.arange(5.0))
    with pytest.raises(ValueError):
        O.get_ad_threshold(empty)
    with pytest.raises(TypeError):                                      # a list cannot take a mask
        O.get_ad_threshold(list(range(300)), -1.0)


def test_estimator_protocol_and_repr():
    t = O.ConformalAnomalyScore2Prob([0.0, 0.5, 1.0]).fit(np.arange(10.0))
    assert "outlier_levels=[0.0, 0.5, 1.0]" in repr(t)
    assert "outlier_levels=array([0." in repr(O.ConformalAnomalyScore2Prob())   # array default: no crash
    assert clone(t).outlier_levels == [0.0, 0.5, 1.0]
    back = pickle.loads(pickle.dumps(t))
    np.testing.assert_array_equal(back.transform(np.array([20.0, 5.0])), t.transform(np.array([20.0, 5.0])))
    v = O.VanillaAnomalyScore2Prob().fit(np.arange(4.0))
    np.testing.assert_array_equal(v.fit_transform(np.arange(4.0)), [0.2, 0.4, 0.6, 0.8])
