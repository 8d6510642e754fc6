"""Haar band statistics: the twelve statistics of a band and their order, the
native statistics against the plain numpy/SciPy form, the cases left to numpy
(non-float64 bands, all-NaN bands, floating-point errors), signs of zero, names
read at call time, and any input getting the libraries' answer."""
import collections
import math
import warnings

import numpy as np
import pytest
import pywt

from quorel_ts_libs.velk.transformers.utils import haar_band_stats as H
from reference.haar_band_stats import band_stats, haar_stats

band_of = H.calculate_haar_band_stats_for_band


def check_same(ours, ref):
    """Same length and types; counts exact, floats to 1e-12 relative (NaN where NaN),
    zeros of the same sign."""
    assert len(ours) == len(ref)
    for k, (a, b) in enumerate(zip(ours, ref)):
        assert type(a) is type(b), k
        if isinstance(b, int):
            assert a == b, k
        elif b != b:
            assert a != a, k
        else:
            assert a == pytest.approx(b, rel=1e-12, abs=0), k
            if b == 0:
                assert repr(a) == repr(b), k


@pytest.mark.parametrize("band, expected", [
    ([1.0, -1.0, -1.0, 2.0],
     [1.5 * math.log(2), 2, 2, -1.0, -1.0, 1.25, 1.85, 0.0, 0.25, math.sqrt(1.6875), 1.6875, 1.25]),
    ([1.0, 0.0, -1.0], [math.log(3), 1, 1, -0.9, -0.5, 0.5, 0.9, 0.0, 0.0, math.sqrt(2 / 3), 2 / 3, 2 / 3]),
    ([-2.5], [0.0, 0, 0, -2.5, -2.5, -2.5, -2.5, -2.5, -2.5, 0.0, 0.0, 2.5]),
    ([np.nan, 3.0, np.nan, 3.0],  # each NaN a value of its own; left out of the rest
     [-(0.5 * math.log(0.5) + 2 * 0.25 * math.log(0.25)), 3, 0] + [3.0] * 6 + [0.0, 0.0, 3.0]),
])
def test_statistics_of_a_band_in_order(band, expected):
    ours = band_of(np.array(band))
    assert [type(x) for x in ours] == [np.float64, int, int] + [np.float64] * 9
    assert ours == pytest.approx(expected, rel=1e-12, abs=1e-15)


def _mixture(rng):
    """Values sharing their leading bits beside spread ones (runs for the sort to finish)."""
    near = 1.0 + rng.integers(0, 500, 3000) * 2.0 ** -40
    return rng.permutation(np.concatenate([near, rng.normal(size=3000)]))


SERIES = {
    "normal": lambda rng: rng.normal(size=40000),                    # bands above numpy's buffer size
    "duplicates": lambda rng: np.round(rng.normal(size=20000), 2),
    "integers": lambda rng: rng.integers(0, 4, 5000).astype(float),
    "gaps": lambda rng: np.where(rng.random(5000) < 0.1, np.nan, rng.normal(size=5000)),
    "mixture": _mixture,
    "narrow": lambda rng: 1000.0 + 1e-9 * rng.normal(size=5000),
    "heavy tails": lambda rng: rng.standard_cauchy(5000),
    "signed zeros": lambda rng: rng.choice([-0.0, 0.0, 1.0, -1.0], 1000),
    "constant": lambda rng: np.full(777, 2.5),
    "tiny": lambda rng: 1e-160 * rng.normal(size=1000),              # squares underflow: numpy's form
    "huge": lambda rng: 1e200 * rng.normal(size=1000),               # squares overflow: numpy's form
    "infinite": lambda rng: np.concatenate([rng.normal(size=100), [np.inf, -np.inf]]),
    "float32": lambda rng: rng.normal(size=3000).astype(np.float32),
    "strided": lambda rng: rng.normal(size=6000)[::3],
    "list": lambda rng: list(rng.normal(size=300)),
}


@pytest.mark.parametrize("kind", SERIES)
def test_series_statistics_match_the_numpy_form(kind):
    x = SERIES[kind](np.random.default_rng(len(kind)))
    with np.errstate(all="ignore"), warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)             # bands of NaN only: numpy's warnings
        check_same(H.get_Haar_Wavelet(x), haar_stats(x))


@pytest.mark.parametrize("band", [
    [-0.0], [-0.0] * 3, [-0.0] * 300,                               # 300: the radix sort's path
    [-1.0, -0.0, -0.0, -2.0], [-0.0, 2.0, np.nan, -0.0, 1.0],
    [-0.0, 0.0] * 300, [0.0, -0.0, 0.0], [5.0, -0.0, 0.0, 7.0],     # both signs: numpy's partition picks
], ids=lambda band: "%d values" % len(band) if len(band) > 5 else repr(band))
def test_percentiles_keep_numpys_sign_of_zero(band):
    v = np.array(band)
    check_same(band_of(v), band_stats(v))
    check_same(H.get_Haar_Wavelet(v), haar_stats(v))


def refuse(*args, **kwargs):
    raise AssertionError("numpy's form was called")


BANDS = {
    # one sign and exponent: repeats, and values differing only in their last bits
    "one magnitude": lambda rng: rng.permutation(np.concatenate(
        [1.0 + rng.integers(0, 1000, 2000) / 1024, 1.0 + rng.permutation(2000) * 2.0 ** -45])),
    "many magnitudes": lambda rng: rng.normal(size=3000) * 2.0 ** rng.integers(-25, 25, 3000),  # about 110
}


@pytest.mark.parametrize("kind", BANDS)
def test_band_statistics_match_the_numpy_form(kind, monkeypatch):
    v = BANDS[kind](np.random.default_rng(len(kind)))
    expected = band_stats(v)
    monkeypatch.setattr(np, "nanpercentile", refuse)                # answered natively
    check_same(band_of(v), expected)


def test_float64_bands_do_not_go_through_numpys_form(monkeypatch):
    v = np.random.default_rng(1).normal(size=1000)
    expected, expected_series, expected_strided = band_stats(v), haar_stats(v), band_stats(v[::-3])
    monkeypatch.setattr(np, "nanpercentile", refuse)
    check_same(band_of(v), expected)
    check_same(H.get_Haar_Wavelet(v), expected_series)
    check_same(band_of(v[::-3]), expected_strided)
    with pytest.raises(AssertionError, match="numpy's form"):
        band_of(v.astype(np.float32))                               # other dtypes take it


def test_bands_summed_in_numpys_buffers():
    v = np.random.default_rng(5).normal(size=30000)
    old = np.getbufsize()
    try:
        np.setbufsize(4096)
        check_same(band_of(v), band_stats(v))
    finally:
        np.setbufsize(old)


@pytest.mark.parametrize("n, bands", [(1, [1]), (2, [1, 1]), (3, [2, 2]), (8, [1, 1, 2, 4]),
                                      (100, [2, 2, 4, 7, 13, 25, 50])])
def test_result_length_follows_the_series_length(n, bands):
    x = np.arange(n, dtype=float)
    assert [len(b) for b in pywt.wavedec(x, "haar")] == bands
    assert len(H.get_Haar_Wavelet(x)) == 12 * (math.floor(math.log2(n)) + 1) == 12 * len(bands)


def test_all_nan_band_is_numpys_answer():
    with pytest.warns(RuntimeWarning):
        ours = band_of(np.full(4, np.nan))
    assert ours[:3] == [pytest.approx(math.log(4)), 0, 0] and all(math.isnan(x) for x in ours[3:])


def test_floating_point_settings_are_numpys():
    with np.errstate(over="raise"), pytest.raises(FloatingPointError):
        band_of(np.array([1e200, -3e200, 2.0]))                     # the squares overflow
    with pytest.warns(RuntimeWarning, match="overflow"):
        band_of(np.array([1e200, -3e200, 2.0]))


def test_module_names_are_read_at_call_time(monkeypatch):
    v = np.random.default_rng(2).normal(size=500)
    expected = band_stats(v)
    counted = []

    class Counting(collections.Counter):
        def most_common(self, n=None):
            counted.append(len(self))
            return super().most_common(n)

    monkeypatch.setattr(H, "Counter", Counting)                      # the plain form now answers
    check_same(band_of(v), expected)
    assert counted == [500]

    monkeypatch.setattr(H, "calculate_haar_band_stats_for_band", lambda band: [len(band)])
    monkeypatch.setattr(H, "wavedec", lambda x, wavelet: [x[:1], x[:3]] if wavelet == "haar" else None)
    assert H.get_Haar_Wavelet(v) == [1, 3]


def outcome(fn, arg):
    """What fn(arg) gives: ("result", list) or ("error", type, text)."""
    try:
        with np.errstate(all="ignore"), warnings.catch_warnings():
            warnings.simplefilter("ignore", RuntimeWarning)
            return ("result", fn(arg))
    except Exception as e:
        return ("error", type(e), str(e))


ANY_INPUT = {
    "None": None, "str": "ab", "nan": math.nan, "huge int": 10**30, "object": object(), "list": [1.0, 2.0],
    "list of str": ["a", "b"], "0-d": np.array(3.0), "2-d": np.ones((2, 3)), "3-d": np.ones((2, 2, 2)),
    "empty 2-d": np.empty((0, 3)), "empty": np.array([]), "complex": np.array([1 + 1j, 2, -0.0, 4j]),
    "str array": np.array(["a", "b"]), "bool": np.array([True, False, True]),
    "object array": np.array([1.0, None, 2.0], dtype=object), "int": np.arange(6),
}


@pytest.mark.parametrize("arg", ANY_INPUT.values(), ids=ANY_INPUT.keys())
@pytest.mark.parametrize("call, form", [(band_of, band_stats), (H.get_Haar_Wavelet, haar_stats)],
                         ids=["band", "series"])
def test_any_input_gets_the_libraries_answer(call, form, arg):
    """Results and errors, their types and texts, those of the numpy/SciPy form."""
    ours, expected = outcome(call, arg), outcome(form, arg)
    assert ours[0] == expected[0], (ours, expected)
    if expected[0] == "error":
        assert ours[1:] == expected[1:]
    else:
        check_same(ours[1], expected[1])


def test_signatures():
    with pytest.raises(TypeError, match="unexpected keyword argument 'y'"):
        H.get_Haar_Wavelet(x=[1.0], y=2)
    assert band_of(list_values=np.array([1.0]))[0] == 0.0
    assert H.get_Haar_Wavelet.__doc__ is None and band_of.__doc__ is None
