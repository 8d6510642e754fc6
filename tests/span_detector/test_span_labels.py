"""WindowAD's threshold methods and label scoring methods: thresholds by name,
global / one-shot / incremental labelling, the noise gate, and the smoothing of
scores and labels."""
import numpy as np
import pytest

from fakes.detectors import SumScorer, Windows
from quorel_ts_libs.deps.velk.time_series.pipeline import _span_detector as mod
from quorel_ts_libs.deps.velk.time_series.pipeline._span_detector import WindowAD
from span_helpers import labeller, labels_of, method_of, series


class Thresholds:
    """Records the threshold methods called; each returns its name."""
    made = 0
    calls = []

    def __init__(self, *args):
        assert args == ()
        Thresholds.made += 1

    def __getattr__(self, name):
        def method(*args):
            Thresholds.calls.append((name, [a.tolist() if isinstance(a, np.ndarray) else a for a in args]))
            return name
        return method


@pytest.fixture
def thresholds(monkeypatch):
    Thresholds.made, Thresholds.calls = 0, []
    monkeypatch.setattr(mod, "AnomalyPipeline", Thresholds)
    return Thresholds


SCORES = np.array([[1.0], [np.nan], [3.0], [2.0]])


@pytest.mark.parametrize("name, expected", [
    ("kmean_global_label", ("_kmean_threshold", [[1, 3, 2]])),
    ("otsu", ("_otsu_threshold", [[1, 3, 2]])),
    ("otsu_global_label", ("_otsu_threshold", [[1, 3, 2]])),
    ("conformal_anomaly_label", ("_conformal_anomaly_threshold", [[1, 3, 2], 7])),
    ("contamination_oneshot_label", ("_contamination_threshold", [[1, 3, 2], 7])),
    ("adaptivecontamination", ("_adaptive_contamination_threshold", [[1, 3, 2], 7])),
    ("qfunction_label", ("_qfunction_threshold", [[1, 3, 2], 7])),
    ("medianabsolutedev_oneshot_label", ("_medianabsolutedev_threshold", [[1, 3, 2], 7])),
    ("std", ("_std_threshold", [[1, 3, 2], 7])),
    ("max_label", ("_max_threshold", [[1, 3, 2], 7])),
    ("any_label", None), ("kmean_label", None), ("Max_label", None),
])
def test_threshold_by_name(thresholds, name, expected):
    p = WindowAD([("m", SumScorer())], scoring_method=name, scoring_threshold=7)
    got = p._get_threshold(SCORES)
    assert thresholds.made == 1
    if expected is None:                                        # no method: the largest score
        assert got == 3.0 and isinstance(got, np.floating) and thresholds.calls == []
    else:
        assert thresholds.calls == [expected] and got == expected[0]


def test_threshold_of_nothing_fails_in_numpy():
    p = WindowAD([("m", SumScorer())], scoring_method="max_label")
    with pytest.raises(ValueError, match="zero-size array"):
        p._get_threshold(np.array([[np.nan], [np.nan]]))


# ---- label scoring methods -------------------------------------------------------
@pytest.mark.parametrize("method, settings, expected", [
    ("any_label", {}, [-1, -1, -1]),                        # each anomaly leaves later thresholds
    ("any_label", {"remove_past_ad_score": False}, [-1, 1, 1]),
    ("any_global_label", {}, [-1, 1, 1]),
    ("any_oneshot_label", {}, [-1, -1, -1]),                 # threshold 2 from the training scores
])
def test_global_oneshot_and_incremental_labels(method, settings, expected, path):
    assert labels_of(labeller([1, 2], [5, 3, 4], scoring_method=method, **settings), 3) == expected


class FixedThreshold(WindowAD):
    def _get_threshold(self, anomaly_scores):
        return 4.5


@pytest.mark.parametrize("where", ["instance", "subclass"])
def test_incremental_labels_take_a_replaced_threshold_method(where, path):
    if where == "subclass":
        p = FixedThreshold([("scorer", SumScorer())], lookback_win=3, scoring_method="any_label")
        p.training_error_ = np.array([[1.0], [2.0]])
        p.anomaly_score = lambda X, prediction_type="recent", return_threshold=False: np.array([5.0, 3.0, 4.0])
    else:
        p = labeller([1, 2], [5, 3, 4])
        p._get_threshold = lambda anomaly_scores: 4.5
    assert labels_of(p, 3) == [-1, 1, 1]                    # the largest score would give [-1, -1, -1]


@pytest.mark.parametrize("remove_past", [True, False])
def test_incremental_labels_create_a_replaced_anomaly_pipeline_per_point(thresholds, remove_past, path):
    """A name that selects no threshold method still creates the toolkit's class
    once per threshold: a replaced class is created every time, and its failure
    surfaces at the first point."""
    p = labeller([1, 2], [5, 3, 4], remove_past_ad_score=remove_past)
    assert labels_of(p, 3) == ([-1, -1, -1] if remove_past else [-1, 1, 1])
    assert thresholds.made == 3 and thresholds.calls == []

    class Broken:
        def __init__(self):
            raise RuntimeError("no toolkit here")
    mod.AnomalyPipeline = Broken                             # undone by the fixture's monkeypatch
    with pytest.raises(RuntimeError, match="no toolkit here"):
        labels_of(p, 3)
    del mod.AnomalyPipeline
    with pytest.raises(NameError, match="AnomalyPipeline"):
        labels_of(p, 3)


@pytest.mark.parametrize("training, test, expected", [
    ([np.nan, 1], [np.nan, 1, 0.5], [1, -1, 1]),           # NaN is normal; equal to the threshold is anomalous
    ([np.nan, np.nan], [np.nan, 2, 1], "zero-size array"),  # nothing to take a threshold from
    ([np.nan, 4], [np.nan, np.nan, 5, 1, 5], [1, 1, -1, 1, -1]),
])
def test_incremental_edges(training, test, expected, path):
    p = labeller(training, test)
    if isinstance(expected, str):
        with pytest.raises(ValueError, match=expected):
            labels_of(p, len(test))
    else:
        assert labels_of(p, len(test)) == expected


@pytest.mark.parametrize("noise, expected", [(5, [1, 1, 1]), (4.9, [-1, -1, 1]), (None, [-1, -1, 1])])
def test_noise_gate(noise, expected):
    p = labeller([0, 1], [5, 5, 1], scoring_method="any_global_label", scoring_noise_adjustment=noise)
    assert labels_of(p, 3) == expected


def test_noise_gate_over_no_scores_fails_as_numpy_does(path):
    p = labeller([0, 1], [], scoring_method="any_global_label", scoring_noise_adjustment=0.5)
    with pytest.raises(ValueError) as expected:
        np.nanmax(np.empty((0, 1)))
    with pytest.raises(ValueError) as got:
        labels_of(p, 0)
    assert str(got.value) == str(expected.value)


def test_smoothed_scores_tie_with_the_threshold_as_numpy_means_do(path):
    # the mean of 0.1, 0.2, 0.3 as numpy takes it is 0.20000000000000004, not below the threshold 0.2
    p = WindowAD([("scorer", SumScorer())], lookback_win=3, scoring_method="plain_oneshot_label",
                 aggregate_ad_score=True).fit(np.array([[0.2], [0.1], [0.2]]))
    labels = p.predict(np.array([[0.1], [0.2], [0.3]]), prediction_type="batch")
    assert labels.ravel().tolist() == [-1, -1, -1]


def test_smoothing_and_reverse_windowing_feed_the_labels():
    # test scores 0, 0, 9, 0, 0 smoothed over the next 3 rows: 3, 3, 3, 0, 0; the threshold is the
    # largest of the raw training scores 1, 2 and the smoothed scores.
    p = labeller([1, 2], [0, 0, 9, 0, 0], scoring_method="any_global_label", aggregate_ad_score=True)
    assert labels_of(p, 5) == [-1, -1, -1, 1, 1]
    # reverse windowing changes the reference only; the raw scores are compared with it
    q = labeller([1, 2], [9, 0, 0], lookback_win=2, reverse_windowing=True)
    assert labels_of(q, 3) == [-1, 1, 1]


def test_label_count_and_label_smoothing_switch():
    X = series()
    p = WindowAD([("w", Windows()), ("m", SumScorer())], lookback_win=3, scoring_method="any_label").fit(X)
    with pytest.raises(Exception, match="^Wrong value$"):
        p.predict(X[:3], prediction_type="recent")
    assert p.predict(X[:1], prediction_type="recent").shape == (1, 1)
    with pytest.raises(TypeError):
        p.predict(None, prediction_type="batch")
    raw = labeller([0], [1, 0, 0, 0, 1, 1, 0], lookback_win=1, aggregate_ad_labels=True,
                   scoring_method="any_global_label")
    assert labels_of(raw, 7) == [-1, 1, 1, 1, -1, -1, 1]                   # lookback 1: not smoothed
    raw.lookback_win = 4
    assert labels_of(raw, 7) == [1, 1, -1, -1, -1, 1, 1]


# ---- the smoothing functions -----------------------------------------------------
def test_label_smoothing(path):
    p = method_of(4)
    labels = np.array([1, 1, -1, 1, 1, 1, -1, -1, 1, 1]).reshape(-1, 1)
    out = p._aggregate_ad_labels(labels)
    assert out.dtype == int and out.shape == (10, 1)
    assert out[:, 0].tolist() == [1, 1, 1, 1, -1, -1, -1, 1, 1, 1]
    calm = np.ones((4, 1), dtype=int)
    assert p._aggregate_ad_labels(calm) is calm


def test_score_smoothing_and_reverse_windowing(path):
    p = method_of(3)
    out = p._aggregate_ad_score(anomaly_score=np.array([[1.0], [2.0], [np.nan], [4.0]]))
    assert out.shape == (4, 1) and out[:, 0].tolist() == [1.5, 3, 4, 4]
    spread = p._adjust_anomaly_score(np.array([[1.0], [2.0], [3.0], [4.0]]))
    assert spread.shape == (4,) and spread.tolist() == [2, 3, 3.5, 4]
    assert method_of(1)._adjust_anomaly_score(np.array([[1.0, 9.0], [2.0, 9.0]])).tolist() == [1, 2]
    with pytest.raises(TypeError):
        method_of(None)._aggregate_ad_score(np.ones((2, 1)))
