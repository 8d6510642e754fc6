"""WindowAD.anomaly_score and the scoring methods, and the whole scoring and
labelling calls against their literal numpy/pandas form."""
import warnings

import numpy as np
import pytest

import reference.span_detector as ref
from fakes.detectors import FixedScores, SumScorer, TakesBoth, Windows
from quorel_ts_libs.deps.velk.preprocessing.ts_transformer import TimeTensorTransformer
from quorel_ts_libs.deps.velk.time_series.pipeline import _span_detector as mod
from quorel_ts_libs.deps.velk.time_series.pipeline._span_detector import WindowAD
from span_helpers import make, series


def fitted(lookback_win=4, **settings):
    X = series()
    step = TakesBoth()
    return WindowAD([("w", step), ("m", SumScorer())], lookback_win=lookback_win, **settings).fit(X), X, step


def test_batch_pads_fewer_scores_with_nan_rows():
    X = np.arange(100.0).reshape(-1, 1)
    p = WindowAD([("m", FixedScores(scores=np.arange(96.0)))], store_lookback_history=False).fit(X)
    out = p.anomaly_score(X, prediction_type="batch")
    assert out.shape == (100, 1) and np.isnan(out[:4]).all()
    np.testing.assert_array_equal(out[4:, 0], np.arange(96.0))


def test_recent_and_sliding_put_the_history_in_front():
    p, X, step = fitted()
    new = np.arange(5.0).reshape(-1, 1) + 10
    recent = p.anomaly_score(new)
    assert step.seen_[-1].shape == (8, 1) and step.kwargs_ == {"is_lookback_appended": True, "lookback_win": 3}
    np.testing.assert_array_equal(step.seen_[-1], np.vstack([X[-3:], new]))
    np.testing.assert_array_equal(recent, [new[-4:].sum()])                 # the last window only
    sliding = p.anomaly_score(new, prediction_type="sliding")
    np.testing.assert_allclose(sliding, [np.vstack([X[-3:], new])[i:i + 4].sum() for i in range(5)])
    off, _, step = fitted(store_lookback_history=False)
    assert off.anomaly_score(new, prediction_type="sliding").shape == (2,)  # fewer windows: all of them
    assert step.kwargs_ == {"is_lookback_appended": False, "lookback_win": 0}
    assert new.tolist() == (np.arange(5.0).reshape(-1, 1) + 10).tolist()  # the caller's X is left alone


@pytest.fixture
def chi(monkeypatch):
    """The Chi-Square scoring function, recorded: scores * 2, thresholds scores + 100."""
    calls = []

    def chi_square_score(scores, window, threshold):
        calls.append((np.array(scores, copy=True), window, threshold))
        s = np.asarray(scores, dtype=float)
        return s * 2, s + 100

    monkeypatch.setattr(mod, "chi_square_score", chi_square_score)
    return calls


def test_window_methods_see_training_scores_before_new_ones_in_recent_mode(chi):
    p, X, _ = fitted(scoring_method="Chi-Square", observation_window=7, scoring_threshold=3)
    new = np.ones((5, 1))
    S, T = p.anomaly_score(new, return_threshold=True)
    seen, window, threshold = chi[-1]
    assert (window, threshold) == (7, 3) and seen.shape == (len(X) + 5, 1)
    np.testing.assert_array_equal(seen[:len(X)], p.training_error_)
    assert S.shape == (1, 1) and S[0, 0] == 2 * seen[-1, 0] and T[0, 0] == seen[-1, 0] + 100
    assert p.anomaly_score(new).tolist() == S.tolist()                        # without thresholds: item 0


def test_window_methods_in_batch_mode_score_new_rows_only_and_pad_both(chi):
    p, X, _ = fitted(scoring_method="Chi-Square", store_lookback_history=False)
    S, T = p.anomaly_score(X[:10], return_threshold=True, prediction_type="batch")
    assert chi[-1][0].shape == (7,)                                          # 7 windows of 4 rows
    assert S.shape == T.shape == (10, 1)
    assert np.isnan(S[:3]).all() and np.isnan(T[:3]).all()
    np.testing.assert_array_equal(T[3:], S[3:] / 2 + 100)
    none = p.anomaly_score(None, prediction_type="batch")                    # training scores, once
    np.testing.assert_array_equal(chi[-1][0], p.training_error_)
    assert none.shape == (len(X), 1)


def test_contextual_intervals_spread_over_time_points(monkeypatch, path):
    calls = []

    def contextual_score(scores, **kw):
        calls.append(kw)
        return [(2, 4, 0.7), (4, 6, 0.9)]

    monkeypatch.setattr(mod, "contextual_score", contextual_score)
    p, X, _ = fitted(scoring_method="Contextual-Anomaly", scoring_threshold=3, observation_window=5)
    out = p.anomaly_score(X[:10], prediction_type="batch")
    assert calls[-1] == {"scoring_threshold": 3, "observation_window": 5}
    assert out.shape == (10, 1)
    assert out[:, 0].tolist() == [0, 0, 0.7, 0.7, 0.9, 0.9, 0.9, 0, 0, 0]
    S, T = p.anomaly_score(X[:10], return_threshold=True, prediction_type="recent")
    assert S.tolist() == [0.0] and T.shape == (13,) and not T.any()          # zeros as long as the uncut scores


@pytest.mark.parametrize("method, kind, X, error", [
    ("iid", "Recent", None, "Not supported..."),
    ("iid", "forecast", np.ones((5, 1)), "Not supported..."),
    ("otsu", "batch", np.ones((5, 1)), "Wrong option for scoring method"),
])
def test_scoring_errors(method, kind, X, error):
    p, _, _ = fitted(scoring_method=method)
    with pytest.raises(Exception, match="^" + error + "$"):
        p.anomaly_score(X, prediction_type=kind)
    with pytest.raises(AttributeError):
        make().anomaly_score(np.ones((5, 1)), prediction_type="batch")        # never fitted


# ---- the whole calls against their literal form ---------------------------------
def pipeline(method, **settings):
    rng = np.random.default_rng(3)
    X = np.cumsum(rng.normal(size=(300, 1)), axis=0)
    X[[120, 250]] += 15.0
    steps = [("w", TimeTensorTransformer()), ("m", SumScorer())]
    return WindowAD(steps, lookback_win=6, scoring_method=method, scoring_threshold=5, **settings).fit(X[:200]), X[200:]


SCORE_METHODS = ["iid", "Chi-Square", "Q-Score", "Sliding-Window", "Adaptive-Sliding-Window", "Contextual-Anomaly"]
LABEL_CASES = [("any_label", {}), ("any_label", {"remove_past_ad_score": False}),
               ("any_label", {"reverse_windowing": True, "aggregate_ad_score": True, "aggregate_ad_labels": True}),
               ("max_label", {}), ("std_oneshot_label", {}), ("otsu_global_label", {"aggregate_ad_labels": True}),
               ("conformal_anomaly_label", {}), ("any_label", {"scoring_noise_adjustment": 1e9})]


@pytest.mark.parametrize("kind", ["batch", "training", "sliding", "recent"])
@pytest.mark.parametrize("method", SCORE_METHODS)
def test_scores_and_labels_match_the_literal_form(method, kind, path):
    p, new = pipeline(method)
    for threshold in (False, True):
        ours, plain = p.anomaly_score(new, threshold, kind), ref.anomaly_score(p, new, threshold, kind)
        for a, b in zip(ours if threshold else [ours], plain if threshold else [plain]):
            np.testing.assert_allclose(a, b, rtol=1e-12, atol=0)
    if method != "iid":
        np.testing.assert_array_equal(p.predict(new, prediction_type=kind), ref.predict(p, new, kind))


@pytest.mark.parametrize("kind", ["batch", "sliding", "recent"])
@pytest.mark.parametrize("method, settings", LABEL_CASES)
def test_label_methods_match_the_literal_form(method, settings, kind, path):
    """Labels and warnings (the reverse windowing's cut-off rows warn of empty means)."""
    p, new = pipeline(method, **settings)
    X = new[-1:] if kind == "recent" else new
    with warnings.catch_warnings(record=True) as ours_warned:
        warnings.simplefilter("always")
        ours = p.predict(X, prediction_type=kind)
    with warnings.catch_warnings(record=True) as plain_warned:
        warnings.simplefilter("always")
        plain = ref.predict(p, X, kind)
    assert ours.dtype == int and ours.shape == (len(X), 1)
    np.testing.assert_array_equal(ours, plain)
    assert [(w.category, str(w.message)) for w in ours_warned] == [(w.category, str(w.message)) for w in plain_warned]
