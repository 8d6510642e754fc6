"""WindowAD.predict: dispatch, the batch, recent and sliding modes, and labelling
without new rows."""
import numpy as np
import pytest

from fakes.detectors import SumScorer, Windows
from quorel_ts_libs.deps.velk.time_series.pipeline._span_detector import WindowAD
from span_helpers import series


def iid(**settings):
    X = series()
    p = WindowAD([("w", Windows()), ("m", SumScorer(cut=1.0))], lookback_win=3, **settings).fit(X)
    return p, X


def test_iid_modes_label_with_the_final_estimators_predictions():
    p, X = iid()
    new = np.r_[np.zeros(6), [1.0, 0.0, 0.0, 0.0]].reshape(-1, 1)            # windows holding row 6 sum to 1
    batch = p.predict(new, prediction_type="batch")
    assert batch.shape == (10, 1) and batch.dtype == float and np.isnan(batch[:2]).all()
    assert batch[2:, 0].tolist() == [1, 1, 1, 1, 1, 1, 1, 1]                # 1.0 is not above the cut
    p.steps[-1][1].cut = 0.5
    batch = p.predict(new, prediction_type="batch")
    assert batch[2:, 0].tolist() == [1, 1, 1, 1, -1, -1, -1, 1]
    np.testing.assert_array_equal(p.predict(new, prediction_type="training"), batch)
    with_history = np.vstack([X[-2:], new])
    expected = SumScorer(cut=0.5).predict(Windows().transform(with_history))
    assert p.predict(new).tolist() == expected[-1:].tolist()                 # "recent" is the default
    assert p.predict(new, prediction_type="sliding").tolist() == expected.tolist()
    assert p._predict_batch(new, prediction_type="recent") is None


def fixed(S, T, method="Chi-Square"):
    """A pipeline whose anomaly_score returns (S, T) as given, recording its calls."""
    p = WindowAD([("m", SumScorer())], scoring_method=method)
    p.calls = []

    def anomaly_score(X, return_threshold=False, prediction_type="recent"):
        p.calls.append((return_threshold, prediction_type))
        return (S, T) if return_threshold else S
    p.anomaly_score = anomaly_score
    return p


@pytest.mark.parametrize("kind", ["batch", "recent", "sliding"])
def test_labelling_rule_in_place(kind):
    S = np.array([1.0, 2.0, 3.0, np.nan])
    p = fixed(S, np.full(4, 2.0))
    out = p.predict(np.ones((4, 1)), prediction_type=kind)
    assert out is S and S.tolist() == [1, 1, -1, 1]                          # equal and NaN are normal
    assert p.calls == [(True, kind)]


@pytest.mark.parametrize("kind", ["batch", "recent", "sliding"])
def test_contextual_scores_are_anomalous_above_zero(kind):
    p = fixed(np.array([0.0, 0.5, 0.0]), np.full(3, 9.0), method="Contextual-Anomaly")
    assert p.predict(np.ones((3, 1)), prediction_type=kind).tolist() == [1, -1, 1]


def test_sliding_flattens_a_score_column_against_flat_thresholds():
    p = fixed(np.array([[1.0], [5.0], [2.0]]), np.array([2.0, 2.0, 9.0]))
    out = p.predict(np.ones((3, 1)), prediction_type="sliding")
    assert out.shape == (3,) and out.tolist() == [1, -1, 1]


def test_without_new_rows_iid_returns_the_training_scores():
    p, X = iid()
    for kind in ("batch", "training", "sliding"):
        out = p.predict(None, prediction_type=kind)
        np.testing.assert_array_equal(out, p.training_error_)
        assert not np.shares_memory(out, p.training_error_)
    np.testing.assert_array_equal(p.predict(None), p.training_error_[-1:])


def test_without_new_rows_other_methods_label_the_training_scores():
    p, X = iid(scoring_method="Contextual-Anomaly")
    stored = p.training_error_.copy()
    for kind in ("batch", "recent", "sliding"):
        out = p.predict(None, prediction_type=kind)
        assert out.shape == stored.shape
        np.testing.assert_array_equal(out, np.where(stored > 0, -1.0, 1.0))
    np.testing.assert_array_equal(p.training_error_, stored)                 # labels a copy
    q = fixed(np.array([[1.0], [3.0]]), np.array([[2.0], [2.0]]))
    q.training_error_ = stored
    out = q.predict(None, prediction_type="sliding")
    assert out.shape == (2,) and out.tolist() == [1, -1] and q.calls == [(True, "sliding")]


def test_dispatch():
    p = fixed(np.ones(2), 0.0, method="otsu_global_label")
    p._predict_anomaly_label = lambda X, prediction_type: ("labels", prediction_type)
    assert p.predict(None, prediction_type="bogus") == ("labels", "bogus")  # label methods take any type
    q, _ = iid()
    with pytest.raises(Exception, match="^Unsupported prediction type$"):
        q.predict(np.ones((3, 1)), prediction_type="bogus")
    for kind in ("recent", "sliding"):
        with pytest.raises(Exception, match="^X needs to be a numpy array$"):
            q.predict([[1.0], [2.0]], prediction_type=kind)


@pytest.mark.parametrize("method, settings", [
    ("iid", {}), ("Chi-Square", {}), ("Contextual-Anomaly", {}), ("any_label", {}),
    ("any_label", {"scoring_noise_adjustment": 1.0}),
])
def test_an_empty_batch_in_sliding_mode_labels_nothing(method, settings):
    # X[-0:] would be every row: the scores of the history or training rows, not of the empty batch
    p, X = iid(scoring_method=method, **settings)
    empty = np.empty((0, 1))
    assert len(p.anomaly_score(empty, prediction_type="sliding")) == 0
    if settings:                                # the noise gate takes nanmax of no scores: numpy's error
        with pytest.raises(ValueError, match="zero-size array"):
            p.predict(empty, prediction_type="sliding")
    else:
        assert len(p.predict(empty, prediction_type="sliding")) == 0
