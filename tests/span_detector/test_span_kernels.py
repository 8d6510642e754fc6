"""The per-point loops of WindowAD (native, and interpreter-level through the
`path` fixture) against their literal numpy/pandas form on awkward data: NaN
runs, infinities, huge values, windows longer than the data, several columns."""
import warnings

import numpy as np
import pytest

import reference.span_detector as ref
from quorel_ts_libs.deps.velk.time_series.pipeline import _span_detector as mod
from span_helpers import labeller, labels_of, method_of


def scores(kind, n=240, columns=1, seed=0):
    rng = np.random.default_rng(seed)
    a = rng.gamma(2.0, 1.0, size=(n, columns))
    if kind == "nan":                                       # NaN runs longer than short windows
        a[:9] = np.nan
        a[rng.random(a.shape) < 0.2] = np.nan
        a[100:140] = np.nan
    elif kind == "inf":
        a[[5, 60]] = np.inf
        a[[61, 200]] = -np.inf
        a[70] = np.nan
    elif kind == "huge":                                    # a running sum would overflow
        a[::7] *= 1e306
    elif kind == "spike":                                   # a large value leaving the window
        a[50] = 1e12
    elif kind == "zeros":                                   # negative zeros and empty windows
        a[:] = -0.0
        a[::3] = np.nan
        a[30:40] = np.nan
    return a


def bits(a):
    """The float64 bit patterns, so that 0.0 and -0.0 or two NaNs differ where numpy's do."""
    return np.ascontiguousarray(a, dtype=np.float64).view(np.uint64)


CASES = [(kind, w, c) for kind in ("plain", "nan", "inf", "huge", "spike") for w, c in ((1, 1), (4, 3), (50, 1))]
CASES += [("nan", 500, 2)]                                   # the window is longer than the data
CASES += [(kind, w, 1) for kind in ("plain", "nan") for w in (3, 8, 9, 40, 129, 200)]
CASES += [("zeros", 3, 1), ("zeros", 20, 2)]


@pytest.mark.filterwarnings("ignore:Mean of empty slice", "ignore:invalid value", "ignore:overflow")
@pytest.mark.parametrize("kind, w, columns", CASES)
def test_score_smoothing_and_reverse_windowing(kind, w, columns, path):
    """The means are numpy's nanmean to the last bit: labels compare them with thresholds."""
    a = scores(kind, columns=columns)
    p = method_of(w)
    np.testing.assert_array_equal(bits(p._aggregate_ad_score(a)), bits(ref.aggregate_ad_score(a, w)))
    np.testing.assert_array_equal(bits(p._adjust_anomaly_score(a)), bits(ref.adjust_anomaly_score(a, w)))


def layouts(a):
    """The same values in other memory orders (numpy sums a window's columns in the order of its layout)."""
    big = np.zeros((2 * a.shape[0], 2 * a.shape[1]))
    big[::2, ::2] = a
    flipped = np.ascontiguousarray(a[::-1])[::-1]
    return {"C": a, "F": np.asfortranarray(a), "strided": big[::2, ::2], "reversed rows": flipped,
            "reversed columns": np.ascontiguousarray(a[:, ::-1])[:, ::-1], "transposed": np.ascontiguousarray(a.T).T,
            "one row repeated": np.broadcast_to(np.linspace(0.1, 0.7, a.shape[1]), a.shape),
            "one column repeated": np.broadcast_to(a[:, :1], a.shape)}


@pytest.mark.filterwarnings("ignore:Mean of empty slice")
@pytest.mark.parametrize("w", [3, 8, 40, 50])
@pytest.mark.parametrize("columns", [1, 3])
def test_score_smoothing_follows_the_memory_order(w, columns):
    base = scores("nan", n=400, columns=columns, seed=w)
    p = method_of(w)
    for name, a in layouts(base).items():
        np.testing.assert_array_equal(bits(p._aggregate_ad_score(a)), bits(ref.aggregate_ad_score(a, w)), err_msg=name)


@pytest.mark.filterwarnings("ignore:Mean of empty slice")
@pytest.mark.parametrize("w", [2, 3, 7, 8, 16, 40, 50, 128, 129, 200, 300])
def test_means_agree_with_numpy_on_many_random_windows(w):
    rng = np.random.default_rng(w)
    for trial in range(4):
        n = int(rng.integers(1, 3 * w + 20))
        a = rng.normal(scale=10.0 ** rng.integers(-3, 4), size=(n, 1)) + rng.integers(-5, 5)
        a[rng.random(a.shape) < (0.05, 0.3, 0.7, 0.95)[trial]] = np.nan     # down to windows of NaN alone
        p = method_of(w)
        np.testing.assert_array_equal(bits(p._aggregate_ad_score(a)), bits(ref.aggregate_ad_score(a, w)))
        np.testing.assert_array_equal(bits(p._adjust_anomaly_score(a)), bits(ref.adjust_anomaly_score(a, w)))


@pytest.mark.filterwarnings("ignore:Mean of empty slice")
def test_windows_longer_than_numpys_buffer():
    a = np.random.default_rng(3).random((9000, 1)) * 1e3
    a[::5] = np.nan
    p = method_of(8500)
    np.testing.assert_array_equal(bits(p._aggregate_ad_score(a)), bits(ref.aggregate_ad_score(a, 8500)))


def test_empty_windows_warn_as_numpy_does(path):
    a = np.array([[np.nan], [np.nan], [np.nan], [1.0]])
    with pytest.warns(RuntimeWarning, match="Mean of empty slice"):
        out = method_of(2)._aggregate_ad_score(a)
    assert np.isnan(out[:2]).all() and out[2:, 0].tolist() == [1.0, 1.0]


def outcome(f, a):
    """f(a) with warnings as errors: the result, or the warning or error raised."""
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        try:
            return bits(f(a)).tolist()
        except Exception as e:                              # RuntimeWarning among them
            return type(e), str(e)


NAN = np.nan


@pytest.mark.parametrize("values, columns, w", [
    ([NAN, 1, 2, 3], 1, 2),                                  # the row before the first kept one is empty
    ([NAN, NAN, 1, 2, 3, 4], 1, 3),
    ([NAN, NAN, NAN, NAN, 1, 2], 1, 3),                      # and the first kept row as well
    ([NAN, NAN], 1, 5),                                      # every row empty
    ([], 1, 3),                                              # no rows: only the dropped ones
    ([], 1, 1),                                              # nothing at all: no warning
    ([NAN, 1, 2], 1, 1),                                     # no row dropped: the kept one warns
    ([1, NAN, NAN, NAN, 2], 1, 2),                           # a value first: every dropped row has it
    ([1, NAN, NAN, NAN, 2], 1, 3),                           # an empty kept row
    ([1, 2, 3, 4], 1, 2),
    ([NAN, 1, 2, 3, 4, 5], 2, 2),                            # the first column is spread
    ([1, 2, 3, 4], 0, 2),                                    # no first column
    ([], 0, 1),
])
def test_reverse_windowing_warns_and_fails_as_numpys_matrix_does(values, columns, w, path):
    """numpy takes the NaN-mean of all n + w - 1 rows of its matrix and warns of an
    empty one before it drops the first w - 1: under warnings as errors both raise."""
    a = np.array(values, dtype=float).reshape(-1, max(columns, 1))[:, :columns]
    expected = outcome(lambda a: ref.adjust_anomaly_score(a, w), a)
    assert outcome(method_of(w)._adjust_anomaly_score, a) == expected


@pytest.mark.parametrize("values, columns", [([1, 2, 3, 4], 0), ([], 0), ([NAN, 1, 2, 3], 1), ([], 2)])
def test_score_smoothing_warns_and_fails_as_numpys_form_does(values, columns, path):
    a = np.array(values, dtype=float).reshape(-1, max(columns, 1))[:, :columns]
    expected = outcome(lambda a: ref.aggregate_ad_score(a, 2), a)
    assert outcome(method_of(2)._aggregate_ad_score, a) == expected


@pytest.mark.parametrize("w", [1, 2, 4, 5, 50, 1000])
@pytest.mark.parametrize("flat", [False, True])
def test_label_smoothing(w, flat, path):
    rng = np.random.default_rng(w)
    labels = np.where(rng.random(300) < 0.15, -1, 1)
    labels[:20] = 1
    labels = labels if flat else labels.reshape(-1, 1)
    np.testing.assert_array_equal(method_of(w)._aggregate_ad_labels(labels), ref.aggregate_ad_labels(labels, w))


TABLES = [
    [(2, 4, 0.7), (4, 6, 0.9)],
    [(-5, 3, 1.5), (8, 2, 9.0), (45, 80, 2.0), (30, 35, np.nan), (-9, -1, 4.0), (0, 0, 3)],  # clipped, reversed
    np.array([[2.5, 7.5, 1.0], [10.0, 10.0, 2.0], [-1.5, 0.2, 3.0]]),                       # float positions
    [(1, 3, 2), (40, 49, 7)],                                                                # integer scores
    [],
    [(np.nan, 3.0, 1.0), (4.0, 6.0, 2.0)],                                                   # left to pandas
]


@pytest.mark.parametrize("table", TABLES, ids=range(len(TABLES)))
def test_contextual_spreading(table, monkeypatch, path):
    monkeypatch.setattr(mod, "contextual_score", lambda scores, **kw: table)
    p = labeller(np.arange(50.0), [], scoring_method="Contextual-Anomaly")
    del p.anomaly_score                                                     # the pipeline's own
    try:
        expected = ref.spread_intervals(table, 50)
    except Exception as e:                                                  # pandas refuses: so do we
        with pytest.raises(type(e)):
            p.anomaly_score(None, prediction_type="batch")
        return
    np.testing.assert_array_equal(p.anomaly_score(None, prediction_type="batch")[:, 0], expected)


@pytest.mark.parametrize("remove_past", [True, False])
@pytest.mark.parametrize("kind", ["plain", "nan", "spike"])
def test_incremental_thresholds(kind, remove_past, path):
    a = scores(kind, n=300, seed=7)[:, 0]
    training, test = a[:150], a[150:]
    p = labeller(training, test, remove_past_ad_score=remove_past)
    reference = np.concatenate((training, test)).reshape(-1, 1)
    expected = ref.incremental_labels(reference, test.reshape(-1, 1), len(test), lambda part: np.max(
        part[~np.isnan(part)]), remove_past)
    assert labels_of(p, len(test)) == expected.tolist()
