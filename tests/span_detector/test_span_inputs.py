"""Values that are not what WindowAD expects (None, texts, NaN, huge integers,
arrays of the wrong rank or size) fail as the plain numpy form of the same code
fails, with the same exception type and text, and never with C++ text."""
import re

import numpy as np
import pytest

import reference.span_detector as ref
from fakes.detectors import SumScorer
from quorel_ts_libs.deps.velk.preprocessing.ts_transformer import TimeTensorTransformer
from quorel_ts_libs.deps.velk.time_series.pipeline._span_detector import WindowAD
from span_helpers import labeller, method_of

CPP = re.compile(r"Unable to cast|C\+\+|std::|pybind11|bad_alloc|basic_string")

BAD = {"None": None, "text": "abc", "nan": float("nan"), "inf": float("inf"), "huge int": 10 ** 30,
       "too big a matrix": 10 ** 12, "negative": -3,
       "zero": 0, "bool": True, "numpy bool": np.True_, "float": 2.5, "0-d": np.array(3.0),
       "3-d": np.ones((3, 2, 2)), "empty 2-d": np.empty((0, 1)), "empty 1-d": np.empty(0), "object": object(),
       "list": [[1.0], [2.0]], "object array": np.array([[1.0], [None]], dtype=object),
       "text array": np.array([["a"], ["b"]])}
SCORES = np.array([[1.0], [np.nan], [3.0], [2.0], [5.0]])
LABELS = np.array([[1], [-1], [1], [-1], [-1]])


def rest_pipeline(**settings):
    rng = np.random.default_rng(3)
    X = np.cumsum(rng.normal(size=(120, 1)), axis=0)
    p = WindowAD([("w", TimeTensorTransformer()), ("m", SumScorer())], lookback_win=6, scoring_threshold=5,
                 **settings)
    return p.fit(X[:100]), X[100:]


def call(p, X, kind, **changes):
    for name, value in changes.items():
        setattr(p, name, value)
    return p._predict_anomaly_label(X, prediction_type=kind)


def literal_call(p, X, kind, **changes):
    for name, value in changes.items():
        setattr(p, name, value)
    return ref.predict_anomaly_label(p, X, kind)


LABEL_SETTINGS = dict(scoring_method="any_label", aggregate_ad_score=True, reverse_windowing=True,
                      aggregate_ad_labels=True, scoring_noise_adjustment=0.1)
ENTRIES = {
    "_aggregate_ad_score(value)": (lambda v: method_of(3)._aggregate_ad_score(v),
                                   lambda v: ref.aggregate_ad_score(v, 3)),
    "_adjust_anomaly_score(value)": (lambda v: method_of(3)._adjust_anomaly_score(v),
                                     lambda v: ref.adjust_anomaly_score(v, 3)),
    "_aggregate_ad_labels(value)": (lambda v: method_of(3)._aggregate_ad_labels(v),
                                    lambda v: ref.aggregate_ad_labels(v, 3)),
    "lookback_win of _aggregate_ad_score": (lambda v: method_of(v)._aggregate_ad_score(SCORES),
                                            lambda v: ref.aggregate_ad_score(SCORES, v)),
    "lookback_win of _adjust_anomaly_score": (lambda v: method_of(v)._adjust_anomaly_score(SCORES),
                                              lambda v: ref.adjust_anomaly_score(SCORES, v)),
    "lookback_win of _aggregate_ad_labels": (lambda v: method_of(v)._aggregate_ad_labels(LABELS),
                                             lambda v: ref.aggregate_ad_labels(LABELS, v)),
    "_get_threshold(value)": (
        lambda v: WindowAD([("m", SumScorer())], scoring_method="max_label")._get_threshold(v),
        lambda v: ref.get_threshold(v, "max_label", 10)),
    "X of a label method": (lambda v: call(rest_pipeline(**LABEL_SETTINGS)[0], v, "batch"),
                            lambda v: literal_call(rest_pipeline(**LABEL_SETTINGS)[0], v, "batch")),
    "lookback_win of a label method": (
        lambda v: call(*rest_pipeline(**LABEL_SETTINGS), "batch", lookback_win=v),
        lambda v: literal_call(*rest_pipeline(**LABEL_SETTINGS), "batch", lookback_win=v)),
    "scoring_noise_adjustment": (
        lambda v: call(*rest_pipeline(**LABEL_SETTINGS), "sliding", scoring_noise_adjustment=v),
        lambda v: literal_call(*rest_pipeline(**LABEL_SETTINGS), "sliding", scoring_noise_adjustment=v)),
    "training_error_ of a global label method": (
        lambda v: call(*rest_pipeline(scoring_method="any_global_label"), "batch", training_error_=v),
        lambda v: literal_call(*rest_pipeline(scoring_method="any_global_label"), "batch", training_error_=v)),
}


def outcome(f, value):
    try:
        return "result", f(value)
    except Exception as e:  # noqa: BLE001 - the failure itself is what is compared
        return "error", e


@pytest.mark.filterwarnings("ignore::RuntimeWarning", "ignore::DeprecationWarning", "ignore::FutureWarning")
@pytest.mark.parametrize("value", BAD.values(), ids=BAD.keys())
@pytest.mark.parametrize("entry", ENTRIES.keys())
def test_bad_values_fail_as_the_plain_form_does(entry, value):
    ours, plain = ENTRIES[entry]
    got, expected = outcome(ours, value), outcome(plain, value)
    if got[0] == "error":
        assert not CPP.search(str(got[1])), got[1]
    assert got[0] == expected[0], (got, expected)
    if got[0] == "error":
        assert (type(got[1]), str(got[1])) == (type(expected[1]), str(expected[1]))
    else:
        np.testing.assert_array_equal(got[1], expected[1])


class Endless:
    """A reference of a length no list can have."""

    def __len__(self):
        return 2 ** 62


def test_a_reference_too_long_for_memory_fails_as_a_list_of_flags_does():
    p = labeller([1, 2], [3, 4], reverse_windowing=True)
    p._adjust_anomaly_score = lambda reference: Endless()
    with pytest.raises(MemoryError) as expected:
        [True] * len(Endless())
    with pytest.raises(MemoryError) as got:
        p._predict_anomaly_label(np.zeros((2, 1)), prediction_type="batch")
    assert str(got.value) == str(expected.value)
