import contextlib
import inspect
import subprocess
import sys
import warnings

import numpy as np
import pytest

from reference import pairwise_features as R
from quorel_ts_libs.utils.messages.messages import Messages
from quorel_ts_libs.velk.transformers.feature_engineering.timeseries import pairwise_features as P
from fakes.traced import Traced

MOD = P.__name__
HARMONIC = ["freq%d_harmonics_%s_%d" % (p, kind, h)
            for kind in ("amplitude", "rel_phase") for p in (1, 2, 3) for h in range(4)]
PERIOD = ["period_ls", "period_prob", "psi_cs", "psi_eta"]
BASIC = ["covariance", "correlation", "max_slope", "linear_trend", "eta_e"]
STRUCT = ["structure_function_index_21", "structure_function_index_31", "structure_function_index_32"]
PUBLIC = BASIC + PERIOD + HARMONIC + STRUCT
ORDER = (BASIC + PERIOD + ["__cal_freq_harmonics_amplitude__"] + HARMONIC + ["__structure_function__"]
         + STRUCT + ["__fasper__", "__spread__"])


def series(n, seed=0, period=7.3):
    rng = np.random.default_rng(seed)
    y = np.sort(rng.uniform(0.0, 100.0, n))
    x = 2.0 * np.sin(2 * np.pi * y / period) + 0.5 * np.cos(4 * np.pi * y / period) + 0.3 * rng.normal(size=n)
    return x, y


def reference(name):
    if name.startswith("freq"):
        p, kind, h = int(name[4]), name.split("_")[2], int(name[-1])
        return lambda x, y: R.cal_freq_harmonics_amplitude(x, y)[0 if kind == "amplitude" else 2][p - 1][h]
    if name.startswith("structure"):
        return lambda x, y: R.structure_function(x, y)[STRUCT.index(name)]
    return getattr(R, name)


def outcome(call):
    """What a call gives: its result, or the type and arguments of the error it raises."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        try:
            return call()
        except Exception as e:
            return type(e), e.args


# ---------------------------------------------------------------- module frame

def test_namespace_holds_imports_then_functions_in_order():
    names = [k for k in vars(P) if not (k.startswith("__") and k.endswith("__")) or k in ORDER]
    assert names == ["np", "linregress", "curve_fit", "interp1d", "cov", "corrcoef",
                     "check_single_dimensional_array", "Messages"] + ORDER
    assert P.np is np and P.cov is np.cov and P.corrcoef is np.corrcoef
    assert P.__doc__ == "\n:synopsis: Functions for feature extraction.\n"
    assert len(PUBLIC) == 36


@pytest.mark.parametrize("name,summary,form", [
    ("covariance", "Computes covariance.", "A"),
    ("eta_e", "Computes eta_e.", "B"),
    ("period_prob", "Computes period probablitiy.", "C"),
    ("freq3_harmonics_rel_phase_2", "Computes freq3_harmonics_rel_phase_2.", "B"),
    ("structure_function_index_32", "Computes structure_function_index_32.", "B"),
])
def test_docstrings(name, summary, form):
    params = {"A": ["x (numpy array, required): array of numbers.", "y (numpy array, required): array of numbers."],
              "B": ["x (numpy array, required): magnitude array.", "y (numpy array, required): time array."]}
    lines = params["B" if form == "C" else form] + (["ofac(float): float. Default 6.0."] if form == "C" else [])
    expected = ("\n    " + summary + "\n    Parameters:\n" + "".join("        %s\n" % l for l in lines)
                + "    Return:\n        float.\n    ")
    assert getattr(P, name).__doc__ == expected


def test_private_docstrings_signatures_and_shared_defaults():
    assert P.__fasper__.__doc__ == " " and P.__spread__.__doc__ == " "
    assert P.__cal_freq_harmonics_amplitude__.__doc__ is None and P.__structure_function__.__doc__ is None
    assert str(inspect.signature(P.__fasper__)) == "(x, y, ofac, hifac, macc=4)"
    assert str(inspect.signature(P.__spread__)) == "(y, yy, n, x, m)"
    for name in PUBLIC:
        fn = getattr(P, name)
        assert fn.__module__ == MOD and fn.__qualname__ == name
        expected = "(x, y, ofac=6.0)" if name in PERIOD else "(x, y)"
        assert str(inspect.signature(fn)) == expected
    defaults = {id(getattr(P, n).__defaults__[0]) for n in PERIOD}
    assert len(defaults) == 1 and type(P.psi_cs.__defaults__[0]) is float


@pytest.mark.parametrize("call", [
    lambda: P.covariance([1, 2]),
    lambda: P.psi_cs([1, 2], [1, 2], 6.0, 1),
    lambda: P.eta_e([1, 2], [1, 2], z=1),
    lambda: P.max_slope([1, 2], [1, 2], x=[1]),
    lambda: P.__fasper__([1.0], [1.0], 6.0),
])
def test_wrong_arguments_raise_type_error(call):
    with pytest.raises(TypeError):
        call()


# ---------------------------------------------------------------- common first step

class Recorder:
    def __init__(self, fail_on=None):
        self.calls, self.fail_on = [], fail_on

    def __call__(self, *args, **kwargs):
        assert not kwargs and len(args) == 1
        self.calls.append(args[0])
        if self.fail_on is not None and len(self.calls) == self.fail_on:
            raise LookupError("rejected")
        return np.asarray(args[0], dtype=float)


@pytest.mark.parametrize("name", PUBLIC)
def test_check_runs_on_x_then_y_at_call_time(name, monkeypatch):
    x, y = series(14, seed=3)
    xl, yl = list(x), list(y)
    rec = Recorder()
    monkeypatch.setattr(P, "check_single_dimensional_array", rec)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        getattr(P, name)(xl, yl)
    assert len(rec.calls) == 2 and rec.calls[0] is xl and rec.calls[1] is yl


@pytest.mark.parametrize("name", ["covariance", "psi_eta", "freq1_harmonics_amplitude_0", "structure_function_index_21"])
@pytest.mark.parametrize("fail_on", [1, 2])
def test_check_errors_reach_caller_unchanged(name, fail_on, monkeypatch):
    rec = Recorder(fail_on)
    monkeypatch.setattr(P, "check_single_dimensional_array", rec)
    with pytest.raises(LookupError, match="rejected"):
        getattr(P, name)([1.0, 2.0, 3.0], [0.0, 1.0, 2.5])
    assert len(rec.calls) == fail_on


def test_standin_check():
    from quorel_ts_libs.velk.transformers.utils.feature_engineering_utils import check_single_dimensional_array as c
    assert c([1, 2]).tolist() == [1, 2]
    assert c(np.ones((3, 1))).shape == (3,)
    with pytest.raises(ValueError):
        c(np.ones((2, 2)))


# ---------------------------------------------------------------- basic statistics

@pytest.mark.parametrize("name,x,y,expected", [
    ("covariance", [1, 2, 3], [1, 2, 4], 1.5),
    ("correlation", [1, 2, 3], [2, 4, 6], 1.0),
    ("max_slope", [0, 2, 1], [0, 1, 3], 2.0),
    ("max_slope", [0.0, 2.0, 1.0], [0.0, 1.0, 3.0], 2.0),
    ("max_slope", [5.0, 5.0, 5.0], [0.0, 1.0, 3.0], 0.0),
    ("max_slope", [0.0, 1.0, 3.0], [0.0, 1.0, 1.0], np.inf),
    ("max_slope", [0.0, 1.0, 1.0], [0.0, 1.0, 1.0], np.nan),
    ("max_slope", [0.0, 4.0, 5.0], [0.0, -1.0, 0.0], 1.0),
    ("linear_trend", [1, 3, 5], [0, 1, 2], 2.0),
    ("eta_e", [3.0, 7.0], [1.0, 4.0], 1.0),
    ("eta_e", [0.0, 1.0, 0.0, 1.0], [0.0, 1.0, 2.0, 3.0], 2.25),
    ("eta_e", [0.0, 1.0, 0.0, 1.0], [0.0, 10.0, 20.0, 30.0], 2.25),
    ("eta_e", [0, 1, 0, 1], [0, 10, 20, 30], 2.25),
    ("eta_e", [2.0, 2.0, 2.0], [0.0, 1.0, 2.0], np.nan),
    ("eta_e", [2.0], [1.0], np.nan),
    ("eta_e", [1.0, 2.0, 3.0], [0.0, 1.0, 1.0], np.nan),
    ("covariance", [1.0], [2.0], np.nan),
    ("correlation", [1.0, 1.0, 1.0], [1.0, 2.0, 3.0], np.nan),
])
def test_basic_statistics_worked_examples(name, x, y, expected):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        got = getattr(P, name)(np.array(x), np.array(y))
    assert np.isnan(got) if np.isnan(expected) else got == pytest.approx(expected, rel=1e-12)


@pytest.mark.parametrize("name,x,y,exc", [
    ("max_slope", [1.0], [1.0], ValueError),
    ("eta_e", [], [], IndexError),
    ("covariance", [1.0, 2.0], [1.0, 2.0, 3.0], ValueError),
    ("correlation", [1.0, 2.0], [1.0, 2.0, 3.0], ValueError),
    ("max_slope", [1.0, 2.0, 3.0], [1.0, 2.0, 3.0, 5.0], ValueError),
])
def test_basic_statistics_errors_are_numpys(name, x, y, exc):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # numpy's own, on the way to the error
        with pytest.raises(exc):
            getattr(P, name)(np.array(x, dtype=float), np.array(y, dtype=float))


@pytest.mark.parametrize("n", [2, 3, 7, 8, 9, 16, 17, 127, 128, 129, 257, 1000, 4099])
def test_eta_e_and_max_slope_match_reference_bit_for_bit(n):
    x, y = series(n, seed=n)
    y = y + np.random.default_rng(n).uniform(0, 1e-3, n)  # unsorted steps of all sizes
    assert P.eta_e(x, y) == R.eta_e(x, y)
    assert P.max_slope(x, y) == R.max_slope(x, y)
    assert type(P.eta_e(x, y)) is np.float64


@pytest.mark.parametrize("dtype", [np.float32, np.int64, np.int16])
def test_basic_statistics_other_dtypes_follow_numpy(dtype):
    x, y = series(40, seed=5)
    x, y = (x * 100).astype(dtype), (y * 100).astype(dtype)
    y = np.unique(y)[:30]
    x = x[:30]
    for name in ("max_slope", "eta_e", "covariance", "linear_trend"):
        assert getattr(P, name)(x, y) == getattr(R, name)(x, y)


def test_nan_values_propagate():
    x, y = series(30)
    x[4] = np.nan
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        assert np.isnan(P.eta_e(x, y)) and np.isnan(P.max_slope(x, y)) and np.isnan(P.covariance(x, y))


# ---------------------------------------------------------------- periodogram

@pytest.mark.parametrize("m", [1, 2, 3, 4, 7, 10])
def test_spread_matches_reference_cells(m):
    rng = np.random.default_rng(m)
    n = 64
    pos = np.concatenate([rng.uniform(0, n, 40), [0.0, 5.0, 0.3, 1.9, n - 0.5, n - 2.0 + 1e-9, 2.5]])
    got, want = np.zeros(n, complex), np.zeros(n, complex)
    for p in pos:
        v = rng.normal()
        assert P.__spread__(v, got, n, p, m) is None
        R.spread(v, want, n, p, m)
    assert np.array_equal(got, want)


def test_spread_windows_and_macc_limit():
    yy = np.zeros(128, complex)
    P.__spread__(1.0, yy, 128, 1.5, 4)
    assert np.flatnonzero(yy).tolist() == [1, 2, 3, 4]
    yy[:] = 0
    P.__spread__(1.0, yy, 128, 127.5, 4)
    assert np.flatnonzero(yy).tolist() == [124, 125, 126, 127]
    assert abs(yy.sum() - 1.0) < 1e-12  # weights of a polynomial of degree 0
    yy[:] = 0
    P.__spread__(2.5, yy, 128, 0.0, 4)
    assert yy[0] == 2.5 and np.count_nonzero(yy) == 1
    P.__spread__(1.0, yy, 128, 3.25, 10)
    with pytest.raises(ValueError) as e:
        P.__spread__(1.0, yy, 128, 3.0, 11)
    assert e.value.args == (Messages.get_message(message_id="QUORELTSLIBS0025E"),)


@pytest.mark.parametrize("y,n,x,m", [
    (1.0, 64, 3.5, 0),                          # a zero window: Python's float division by zero
    (np.float64(1.0), 64, np.float64(3.5), 0),  # ... numpy's rules for numpy values
    (1.0, 64, 3.5, -2**63),                     # no factorial for such a window
    (1.0, 64, 3.5, 2**63),                      # above 10
    (1.0, 64, 3.5, 2.0),                        # not an index
    (1.0, 10**20, 3.5, 4),                      # a grid size beyond any C integer
    (1.0, -2**63, 3.5, 4),                      # a window clamped far below the grid
    (1.0, 64, 9.5e18, 4),                       # a whole position int() converts, out of the grid
    (1.0, 64, float("nan"), 4),
    (1.0, 64, float("inf"), 4),
])
def test_spread_extreme_arguments_behave_as_the_plain_form(y, n, x, m):
    def run(spread):
        yy = np.zeros(64, complex)
        spread(y, yy, n, x, m)
        return yy

    np.testing.assert_equal(outcome(lambda: run(P.__spread__)), outcome(lambda: run(R.spread)))
    with np.errstate(all="raise"):
        np.testing.assert_equal(outcome(lambda: run(P.__spread__)), outcome(lambda: run(R.spread)))


@pytest.mark.parametrize("ofac,hifac,macc", [
    ("6", 100.0, 4),          # text is not a number
    (6.0, "100", 4),
    (6.0, 100.0, 0),          # a zero window: numpy's division by zero in every spread
    (6.0, 100.0, 4.0),        # a window size that is no index
    (6.0, 100.0, 2**70),      # workspaces beyond numpy's dimension limit
    (1e17, 100.0, 4),
])
def test_fasper_unusual_arguments_behave_as_the_plain_form(ofac, hifac, macc):
    x, y = series(10, seed=6)
    np.testing.assert_equal(outcome(lambda: P.__fasper__(y, x, ofac, hifac, macc)),
                            outcome(lambda: R.fasper(y, x, ofac, hifac, macc)))


@pytest.mark.parametrize("n,ofac,macc", [(10, 6.0, 4), (37, 6.0, 4), (60, 2.0, 4), (25, 1.5, 4), (30, 6.0, 10),
                                         (20, 4.0, 1), (45, 6.0, 3),
                                         (300, 6.0, 4)])  # sub-grids large enough for threads
def test_fasper_matches_reference(n, ofac, macc):
    x, y = series(n, seed=n)
    t = y[::-1].copy()  # times in any order
    v = x[::-1].copy()
    got = P.__fasper__(t, v, ofac, 100.0, macc)
    want = R.fasper(t, v, ofac, 100.0, macc)
    assert len(got) == 5 and got[2] == want[2] and got[3] == want[3]
    assert np.array_equal(got[0], want[0])
    scale = np.max(want[1])
    assert np.max(np.abs(got[1] - want[1])) <= 1e-12 * scale
    assert got[4] == pytest.approx(want[4], rel=1e-9)


class SpreadRecorder:
    def __init__(self):
        self.calls = []

    def __call__(self, y, yy, n, x, m):
        self.calls.append((yy, n, m))
        R.spread(y, yy, n, x, m)


@pytest.mark.parametrize("n,ofac,hifac,nout,ndim", [(100, 6.0, 100.0, 30000, 524288), (10, 6.0, 100.0, 3000, 65536),
                                                    (4, 1.0, 2.0, 4, 128), (3, 2.0, 5.0, 15, 256)])
def test_fasper_sizes(n, ofac, hifac, nout, ndim, monkeypatch):
    x, y = series(n)
    fx, fy, got_nout, jmax, prob = P.__fasper__(y, x, ofac, hifac)
    assert got_nout == nout and len(fx) == nout and len(fy) == nout
    assert fy[jmax] == fy.max() and jmax == np.argmax(fy)
    rec = SpreadRecorder()
    monkeypatch.setattr(P, "__spread__", rec)
    P.__fasper__(y, x, ofac, hifac)
    assert {c[1] for c in rec.calls} == {ndim}


def test_fasper_errors():
    x, y = series(20)
    with pytest.raises(ValueError) as e:
        P.__fasper__(y, x[:-1], 6.0, 100.0)
    assert e.value.args == (Messages.get_message(message_id="QUORELTSLIBS0024E"),)
    with pytest.raises(ValueError) as e:
        P.__fasper__(y, x, 6.0, 100.0, 11)
    assert e.value.args == (Messages.get_message(message_id="QUORELTSLIBS0025E"),)
    with pytest.warns(RuntimeWarning, match="Mean of empty slice"), pytest.raises(ValueError):
        P.__fasper__(np.array([]), np.array([]), 6.0, 100.0)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        with pytest.raises(ValueError):
            P.__fasper__(np.array([3.0]), np.array([1.0]), 6.0, 100.0)
        with pytest.raises(ValueError):
            P.__fasper__(np.full(5, 2.0), x[:5], 6.0, 100.0)


def test_fasper_constant_values_give_non_numbers_without_error():
    _, y = series(20)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        fy = P.__fasper__(y, np.ones(20), 6.0, 100.0)[1]
    assert not np.isfinite(fy).any()


def test_fasper_prob_switch():
    x, y = series(50)
    fx, fy, nout, jmax, prob = P.__fasper__(y, x, 6.0, 100.0)
    effm = 2.0 * nout / 6.0
    expy = np.exp(-fy.max())
    assert prob == (effm * expy if effm * expy <= 0.01 else 1.0 - (1.0 - expy) ** effm)
    rng = np.random.default_rng(1)
    noise = rng.normal(size=50)
    fx, fy, nout, jmax, prob = P.__fasper__(y, noise, 6.0, 100.0)
    assert effm * np.exp(-fy.max()) > 0.01 and prob == pytest.approx(1.0 - (1.0 - np.exp(-fy.max())) ** effm)


def test_rebound_spread_is_called_once_per_point_and_grid(monkeypatch):
    x, y = series(15, seed=9)
    want = R.fasper(y, x, 6.0, 100.0)
    rec = SpreadRecorder()
    monkeypatch.setattr(P, "__spread__", rec)
    got = P.__fasper__(y, x, 6.0, 100.0)
    assert len(rec.calls) == 30
    grids = [id(c[0]) for c in rec.calls]
    assert grids[0::2] == [grids[0]] * 15 and grids[1::2] == [grids[1]] * 15 and grids[0] != grids[1]
    assert all(c[1] == 131072 and c[2] == 4 for c in rec.calls)
    np.testing.assert_allclose(got[1], want[1], rtol=1e-12, atol=0)
    assert got[3] == want[3]
    # the public features go through it too, and restoring the name restores the fast path
    rec.calls.clear()
    P.period_ls(x, y)
    assert len(rec.calls) == 30
    monkeypatch.undo()
    assert P.period_ls(x, y) == R.period_ls(x, y)


def test_fasper_plain_form_for_other_inputs():
    x, y = series(12, seed=2)
    got = P.__fasper__(y.astype(np.float32), x.astype(np.float32), 6.0, 100.0)
    want = R.fasper(y.astype(np.float32), x.astype(np.float32), 6.0, 100.0)
    assert got[3] == want[3]
    np.testing.assert_allclose(got[1], want[1], rtol=1e-6)


# ---------------------------------------------------------------- periodogram features

@pytest.mark.parametrize("n,seed", [(30, 1), (200, 2)])
def test_periodogram_features_match_reference(n, seed):
    x, y = series(n, seed=seed)
    rng = np.random.default_rng(seed)
    perm = rng.permutation(n)
    x, y = x[perm], y[perm] - 40.0  # unsorted, partly negative times
    for name in PERIOD:
        got, want = getattr(P, name)(x, y), getattr(R, name)(x, y)
        assert got == pytest.approx(want, rel=1e-9), name
    assert P.psi_cs(x, y) == R.psi_cs(x, y)  # same fold, numpy's order of sums


def test_periodogram_feature_edge_cases():
    x, y = series(40, seed=4)
    span = y.max() - y.min()
    fx, fy, nout, jmax, prob = P.__fasper__(y, x, 3.0, 100.0)
    assert P.period_ls(x, y, ofac=3.0) == pytest.approx(span * 3.0 / (jmax + 1), rel=1e-12)
    assert P.period_prob(x, y, 3.0) == prob
    two = (np.array([1.0, 3.0]), np.array([0.5, 2.0]))
    assert P.psi_cs(*two) == pytest.approx(0.5)
    assert P.psi_eta(*two) == pytest.approx(4.0)
    with pytest.raises(ValueError) as e:
        P.psi_eta(x, y[:-1])
    assert e.value.args == (Messages.get_message(message_id="QUORELTSLIBS0024E"),)


def test_psi_eta_squares_floats_as_numpys_power_does():
    x, y = np.array([-20.883, 49.982, 6.018]), np.array([1.58, 10.17, 10.44])
    assert P.psi_eta(x, y) == R.psi_eta(x, y) == 3.367236433469694
    rng = np.random.default_rng(17)
    for n in [2, 3, 9, 40, 129, 300]:
        for _ in range(20):
            x, y = rng.normal(scale=30.0, size=n), np.sort(rng.uniform(0.0, 20.0, n))
            assert P.psi_eta(x, y) == R.psi_eta(x, y, fasper=P.__fasper__), n  # the same peak


@pytest.mark.parametrize("scale,n", [(2 ** 29, 5), (2 ** 27, 60), (2 ** 30, 3)])
def test_psi_eta_squares_int64_exactly_as_numpy(scale, n):
    rng = np.random.default_rng(n)
    for _ in range(10):
        x, y = rng.integers(-scale, scale, n), np.sort(rng.uniform(0.0, 20.0, n))
        assert P.psi_eta(x, y) == R.psi_eta(x, y, fasper=P.__fasper__)


def test_psi_eta_of_int64_squares_beyond_int64_keeps_the_true_sum():
    # four squares of 2**31 add up to 2**64: numpy's int64 sum wraps to 0
    x, y = np.array([-2 ** 30, 2 ** 30] * 3, np.int64), np.arange(6.0)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        assert R.psi_eta(x, y) != R.psi_eta(x.astype(float), y)
    assert P.psi_eta(x, y) == R.psi_eta(x.astype(float), y) > 0


def test_rebound_fasper_is_used_with_times_first(monkeypatch):
    x, y = series(20)
    seen = []

    def fake(x_, y_, ofac, hifac, macc=4):
        seen.append((x_, y_, ofac, hifac))
        return np.array([0.5, 0.25]), np.array([1.0, 2.0]), 2, 1, 0.125

    monkeypatch.setattr(P, "__fasper__", fake)
    assert P.period_prob(x, y, ofac=2.0) == 0.125
    assert P.period_ls(x, y) == 4.0
    assert seen[0][0] is not None and np.array_equal(seen[0][0], y) and np.array_equal(seen[0][1], x)
    assert seen[0][2:] == (2.0, 100.0) and type(seen[1][2]) is float
    assert P.psi_cs(x, y) == R.psi_cs(x, y, fasper=fake)
    assert P.psi_eta(x, y) == pytest.approx(R.psi_eta(x, y, fasper=fake), rel=1e-12)


def periodograms_run(call):
    """How many times `call` runs __fasper__ through the module's name, and what it gives."""
    seen = []

    def profile(frame, event, arg):
        if event == "call" and frame.f_code.co_name == "__fasper__":
            seen.append(1)

    sys.setprofile(profile)
    try:
        result = call()
    finally:
        sys.setprofile(None)
    return len(seen), result


def without_memo(call, monkeypatch):
    """`call` computed anew: a __fasper__ that is not the module's own bypasses every memo."""
    real = P.__fasper__
    with monkeypatch.context() as m:
        m.setattr(P, "__fasper__", lambda *a: real(*a))
        return call()


def period_features(x, y, ofac=6.0):
    return [getattr(P, name)(x, y, ofac) for name in PERIOD]


@pytest.mark.parametrize("dtype", [np.float64, np.int64])
def test_one_periodogram_for_the_period_features_and_the_first_pass(dtype, monkeypatch):
    x, y = series(90, seed=61 if dtype is np.float64 else 62)
    x, y = (x * 1000).astype(dtype), (y * 100).astype(dtype)
    want = without_memo(lambda: (period_features(x, y), P.__cal_freq_harmonics_amplitude__(x, y)), monkeypatch)
    runs, got = periodograms_run(lambda: period_features(x, y))
    assert runs == 1 and got == want[0] and [type(v) for v in got] == [type(v) for v in want[0]]
    runs, got = periodograms_run(lambda: P.__cal_freq_harmonics_amplitude__(x, y))
    assert runs == 2 and same(got, want[1])  # passes 2 and 3 only
    assert periodograms_run(lambda: period_features(x, y, 3.0))[0] == 1  # another ofac, another periodogram
    assert periodograms_run(lambda: period_features(x.copy(), y.copy()))[0] == 0  # equal contents
    x[5] += 1
    assert periodograms_run(lambda: period_features(x, y))[0] == 1


def test_the_decomposition_first_then_the_period_features(monkeypatch):
    x, y = series(70, seed=63)
    y = y + 1234.5  # the decomposition shifts the times to start at 0; the periodogram is the same
    want = without_memo(lambda: period_features(x, y), monkeypatch)
    P.freq1_harmonics_amplitude_0(x, y)
    runs, got = periodograms_run(lambda: period_features(x, y))
    assert runs == 0 and got == want


class Counting:
    """Stands in for one of the module's names (a function, or np) and counts each use."""

    def __init__(self, real, calls):
        self.real, self.calls = real, calls

    def __call__(self, *a, **k):
        self.calls.append(1)
        return self.real(*a, **k)

    def __getattr__(self, attr):  # np
        self.calls.append(1)
        return getattr(self.real, attr)


@pytest.mark.parametrize("name", ["__fasper__", "__spread__", "np"])
def test_period_features_with_replaced_names_compute_every_time(name, monkeypatch):
    x, y = series(30, seed=64)
    period_features(x, y)  # in the memo
    calls = []
    monkeypatch.setattr(P, name, Counting(getattr(P, name), calls))
    for _ in range(2):
        calls.clear()
        P.period_prob(x, y)
        assert calls


def test_a_periodogram_that_warns_is_computed_on_every_call():
    t, v = overflow_near_the_top()
    for _ in range(2):
        with pytest.warns(RuntimeWarning, match="overflow"):
            assert periodograms_run(lambda: P.period_ls(v, t))[0] == 1
    _, y = series(20, seed=65)
    for _ in range(2):
        with pytest.warns(RuntimeWarning):
            assert periodograms_run(lambda: P.psi_cs(np.ones(20), y))[0] == 1


# ---------------------------------------------------------------- harmonics

def test_harmonics_match_reference():
    x, y = series(60, seed=11)
    a1, ph, scaled = P.__cal_freq_harmonics_amplitude__(x, y)
    ra1, rph, rscaled = R.cal_freq_harmonics_amplitude(x, y)
    np.testing.assert_allclose(np.array(a1), np.array(ra1), rtol=1e-9)
    np.testing.assert_allclose(np.array(ph), np.array(rph), rtol=1e-9, atol=1e-12)
    np.testing.assert_allclose(np.array(scaled), np.array(rscaled), rtol=1e-9, atol=1e-12)
    assert [len(r) for r in a1] == [4, 4, 4] and all(type(v) is np.float64 for r in a1 for v in r)
    assert all(isinstance(r, np.ndarray) and r[0] == 0.0 for r in scaled)
    assert a1[0][0] == pytest.approx(2.0, rel=0.1)  # the main sinusoid


def test_harmonic_features_pick_their_element_and_keep_inputs(monkeypatch):
    x, y = series(40, seed=12)
    x0, y0 = x.copy(), y.copy()
    a1, ph, scaled = P.__cal_freq_harmonics_amplitude__(x, y)
    assert P.freq2_harmonics_amplitude_3(x, y) == a1[1][3]
    assert P.freq3_harmonics_rel_phase_1(x, y) == scaled[2][1]
    assert P.freq1_harmonics_rel_phase_0(x, y) == 0.0
    assert np.array_equal(x, x0) and np.array_equal(y, y0)
    shifted = P.__cal_freq_harmonics_amplitude__(x, y + 1000.0)
    np.testing.assert_allclose(np.array(shifted[0]), np.array(a1), rtol=1e-6)
    monkeypatch.setattr(P, "__cal_freq_harmonics_amplitude__", lambda x, y: ([[1, 2, 3, 4]] * 3, None, [[9] * 4] * 3))
    assert P.freq3_harmonics_amplitude_2(x, y) == 3 and P.freq1_harmonics_rel_phase_3(x, y) == 9


def test_harmonics_use_the_names_of_the_module(monkeypatch):
    x, y = series(25, seed=13)
    fits, pers = [], []
    real_fit, real_fasper = P.curve_fit, P.__fasper__

    def fit(f, t, r, **kw):
        assert not kw and list(inspect.signature(f).parameters) == ["x", "a", "b", "c"]
        fits.append(f)
        return real_fit(f, t, r)

    def fasper(*a):
        pers.append(a)
        return real_fasper(*a)

    monkeypatch.setattr(P, "curve_fit", fit)
    monkeypatch.setattr(P, "__fasper__", fasper)
    P.freq1_harmonics_amplitude_1(x, y)
    assert len(fits) == 12 and len(pers) == 3
    assert pers[0][0].min() == 0.0 and pers[0][2:] == (6.0, 100.0)
    assert fits[0].__qualname__.endswith("<locals>.func")


def test_amplitudes_square_as_numpys_scalar_power(monkeypatch):
    # coefficients whose squares by the C library's pow differ from a * a in the last bit
    popt = np.array([-0.23521895279021832, 0.7914106011444204, 0.0])
    monkeypatch.setattr(P, "curve_fit", lambda f, t, r: (popt.copy(), np.eye(3)))
    x, y = series(20, seed=2)
    a1 = P.__cal_freq_harmonics_amplitude__(x, y)[0]
    assert a1[0][0] == np.sqrt(popt[0] ** 2 + popt[1] ** 2)
    assert np.sqrt(popt[0] ** 2 + popt[1] ** 2) != np.sqrt(popt[0] * popt[0] + popt[1] * popt[1])


def test_amplitude_underflow_follows_numpy_settings(monkeypatch):
    popt = np.array([1e-200, 1.0, 0.0])  # a ** 2 underflows
    monkeypatch.setattr(P, "curve_fit", lambda f, t, r: (popt.copy(), np.eye(3)))
    x, y = series(20, seed=2)
    P.__cal_freq_harmonics_amplitude__(x, y)
    with np.errstate(under="raise"):
        with pytest.raises(FloatingPointError, match="underflow"):
            P.__cal_freq_harmonics_amplitude__(x, y)


# ---------------------------------------------------------------- harmonics: a repeated decomposition

def fresh(x, y):
    """The decomposition computed anew: a curve_fit that is not the module's own bypasses the memo."""
    real = P.curve_fit
    P.curve_fit = lambda f, t, r: real(f, t, r)
    try:
        return P.__cal_freq_harmonics_amplitude__(x, y)
    finally:
        P.curve_fit = real


def same(a, b):
    return all(np.array_equal(np.array(u), np.array(v), equal_nan=True) for u, v in zip(a, b)) and \
        [type(v) for row in a[0] + a[1] for v in row] == [type(v) for row in b[0] + b[1] for v in row]


@pytest.mark.parametrize("n,seed,kind", [(25, 1, float), (60, 2, float), (60, 3, np.int64), (200, 4, float)])
def test_repeated_decomposition_gives_the_same_new_objects(n, seed, kind):
    x, y = series(n, seed=seed)
    if kind is np.int64:
        x, y = (x * 1000).astype(np.int64), np.unique((y * 10).astype(np.int64))[:n]
        x = x[:len(y)]
    want = fresh(x, y)
    first, second = P.__cal_freq_harmonics_amplitude__(x, y), P.__cal_freq_harmonics_amplitude__(x, y)
    assert same(first, want) and same(second, want)
    assert first[0] is not second[0] and first[0][0] is not second[0][0] and first[2][0] is not second[2][0]
    second[0][0][0] = -1.0  # a caller changing what it got changes nothing else
    second[2][1][:] = 7.0
    assert same(P.__cal_freq_harmonics_amplitude__(x, y), want)
    assert P.freq2_harmonics_rel_phase_1(x, y) == want[2][1][1]


def test_a_changed_array_is_computed_again():
    x, y = series(40, seed=5)
    before = P.__cal_freq_harmonics_amplitude__(x, y)
    x[7] += 0.5  # same object, other contents
    after = P.__cal_freq_harmonics_amplitude__(x, y)
    assert same(after, fresh(x, y)) and not same(after, before)
    assert same(P.__cal_freq_harmonics_amplitude__(x.copy(), y), after)  # equal contents, another object


@pytest.mark.parametrize("name", ["__fasper__", "curve_fit", "__spread__", "np"])
def test_rebound_names_compute_every_time(name, monkeypatch):
    x, y = series(30, seed=6)
    P.__cal_freq_harmonics_amplitude__(x, y)  # in the memo
    calls = []
    monkeypatch.setattr(P, name, Counting(getattr(P, name), calls))
    counts = []
    for _ in range(2):
        P.__cal_freq_harmonics_amplitude__(x, y)
        counts.append(len(calls))
        calls.clear()
    assert counts[0] == counts[1] >= 3


@pytest.mark.parametrize("name,fake", [
    ("arctan", lambda q: np.float64(0.0)),
    ("sin", lambda a, sin=np.sin: sin(a) * 0.5),
    ("cos", lambda a, cos=np.cos: cos(a) * 0.5),
    ("array", lambda row, array=np.array: array(row) + row[1]),
    ("min", lambda a, amin=np.min: amin(a) - 3.0),
])
def test_a_result_computed_with_numpy_functions_replaced_is_not_kept(name, fake, monkeypatch):
    x, y = series(30, seed=23)
    want = fresh(x, y)
    monkeypatch.setattr(np, name, fake)
    assert not same(P.__cal_freq_harmonics_amplitude__(x, y), want)  # the replacement is used...
    monkeypatch.undo()
    assert same(P.__cal_freq_harmonics_amplitude__(x, y), want)  # ...and forgotten once numpy's own is back
    assert P.freq1_harmonics_rel_phase_1(x, y) == want[2][0][1]


@pytest.mark.parametrize("x,y,category", [
    (np.full(30, 2.0), np.linspace(0.0, 29.0, 30), RuntimeWarning),   # no variance: the periodogram divides by 0
    (np.array([1.0, 3.0, 2.0]), np.array([0.0, 1.0, 2.5]), Warning),   # three points for three parameters
])
def test_a_warning_comes_on_every_call(x, y, category):
    for _ in range(3):
        with pytest.warns(category):
            P.__cal_freq_harmonics_amplitude__(x, y)


def test_threads_on_different_series_get_their_own_results():
    from concurrent.futures import ThreadPoolExecutor
    data = [series(40 + 7 * i, seed=30 + i) for i in range(8)]
    want = [fresh(x, y) for x, y in data]
    names = HARMONIC[::5]

    def features(i):
        x, y = data[i]
        return [getattr(P, name)(x, y) for name in names for _ in range(2)]

    with ThreadPoolExecutor(8) as pool:
        got = list(pool.map(features, list(range(8)) * 2))
    for i, values in enumerate(got):
        expected = [reference_pick(want[i % 8], name) for name in names for _ in range(2)]
        assert values == expected


def reference_pick(result, name):
    p, kind, h = int(name[4]), name.split("_")[2], int(name[-1])
    return result[0 if kind == "amplitude" else 2][p - 1][h]


def test_periodograms_on_threads_match_serial_bit_for_bit():
    from concurrent.futures import ThreadPoolExecutor
    data = [series(300, seed=40 + i) for i in range(8)]  # sub-grids large enough for threads
    serial = [P.__fasper__(y, x, 6.0, 100.0) for x, y in data]
    with ThreadPoolExecutor(8) as pool:
        parallel = list(pool.map(lambda d: P.__fasper__(d[1], d[0], 6.0, 100.0), data))
    for a, b in zip(serial, parallel):
        assert np.array_equal(a[1], b[1]) and a[3] == b[3] and a[4] == b[4]


def test_harmonics_errors():
    x, y = series(20)
    with pytest.raises(ValueError) as e:
        P.freq1_harmonics_amplitude_0(x, y[:-1])
    assert e.value.args == (Messages.get_message(message_id="QUORELTSLIBS0024E"),)
    with pytest.raises(ValueError):
        P.freq1_harmonics_amplitude_0(np.array([]), np.array([]))


# ---------------------------------------------------------------- structure function

@pytest.mark.parametrize("n,seed", [(2, 0), (30, 1), (500, 2)])
def test_structure_function_matches_reference(n, seed):
    x, y = series(n, seed=seed)
    if n == 2:
        x = np.array([1.0, 4.0])
    got = P.__structure_function__(x, y)
    want = R.structure_function(x, y)
    assert len(got) == 3 and all(type(v) is np.float64 for v in got)
    np.testing.assert_allclose(got, want, rtol=1e-10)
    assert [P.structure_function_index_21(x, y), P.structure_function_index_31(x, y),
            P.structure_function_index_32(x, y)] == list(got)


def test_structure_function_edge_cases():
    rng = np.random.default_rng(3)
    y = rng.uniform(0, 10, 50)
    np.testing.assert_allclose(P.__structure_function__(3.0 * y - 1.0, y), (2.0, 3.0, 1.5), rtol=1e-9)
    x, y = series(40)
    perm = rng.permutation(40)
    np.testing.assert_allclose(P.__structure_function__(x[perm], y[perm]), P.__structure_function__(x, y),
                               rtol=1e-12)
    with pytest.raises(Exception) as got:
        P.structure_function_index_31(np.full(10, 2.0), y[:10])
    with pytest.raises(Exception) as want:
        R.structure_function(np.full(10, 2.0), y[:10])
    assert type(got.value) is type(want.value) and got.value.args == want.value.args
    with pytest.raises(ValueError):
        P.structure_function_index_21(x, y[:-1])


def test_structure_function_interior_zero_slots_go_to_numpys_polyfit(monkeypatch):
    # values repeating every 4 grid steps: zero slots at lags 4, 8, ... between non-zero ones
    y = np.linspace(0.0, 99.0, 100)
    x = np.tile([0.0, 1.0, 3.0, 1.0], 25)
    fits = []
    real = np.polyfit

    def polyfit(a, b, deg):
        fits.append((a.copy(), b.copy(), deg))
        return real(a, b, deg)

    monkeypatch.setattr(np, "polyfit", polyfit)
    got = outcome(lambda: P.__structure_function__(x, y))
    ours = fits[:]
    fits.clear()
    want = outcome(lambda: R.structure_function(x, y))
    assert len(ours) == len(fits) >= 1 and np.isneginf(ours[0][0]).any()
    for (a, b, deg), (ra, rb, rdeg) in zip(ours, fits):
        np.testing.assert_allclose(a, ra, rtol=1e-12)  # the same -inf slots
        np.testing.assert_allclose(b, rb, rtol=1e-12)
        assert deg == rdeg == 1
    np.testing.assert_equal(got, want)  # numpy's own outcome, whatever it is


def test_rebound_structure_function_is_used(monkeypatch):
    monkeypatch.setattr(P, "__structure_function__", lambda x, y: (1, 2, 3))
    assert P.structure_function_index_32([1.0, 2.0], [0.0, 1.0]) == 3


# ---------------------------------------------------------------- all 36 together

def test_all_features_match_reference():
    x, y = series(120, seed=21)
    want = R.all_features(x, y)
    for name in PUBLIC:
        got = getattr(P, name)(x, y)
        assert got == pytest.approx(want[name], rel=1e-9, abs=1e-12), name


# ---------------------------------------------------------------- numpy's floating-point settings

@pytest.mark.parametrize("call", [
    lambda: P.eta_e(np.full(5, 2.0), np.arange(5.0)),
    lambda: P.max_slope(np.array([0.0, 1.0, 3.0]), np.array([0.0, 1.0, 1.0])),
    lambda: P.__fasper__(np.sort(np.random.default_rng(0).uniform(0, 9, 12)), np.ones(12), 6.0, 100.0),
    lambda: P.psi_cs(np.ones(12), np.sort(np.random.default_rng(0).uniform(0, 9, 12))),
])
def test_floating_point_errors_follow_numpy_settings(call):
    with pytest.warns(RuntimeWarning):
        call()
    with np.errstate(all="raise"):
        with pytest.raises(FloatingPointError):
            call()
    with np.errstate(all="ignore"):
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            call()
    seen = []
    with np.errstate(all="call"):
        old = np.seterrcall(lambda kind, flag: seen.append(kind))
        try:
            call()
        finally:
            np.seterrcall(old)
    assert seen


def overflow_near_the_top():
    """1,500 times, values of 1e152 at a frequency at 80 % of the grid: the power there
    overflows, and those frequencies fall to a helper thread when the periodogram has any."""
    rng = np.random.default_rng(0)
    t = np.sort(rng.uniform(0.0, 100.0, 1500))
    f0 = 0.8 * int(0.5 * 6.0 * 100.0 * 1500) / ((t.max() - t.min()) * 6.0)
    return t, 1e152 * np.cos(2 * np.pi * f0 * t)


ON_ONE_CPU = """
import os, sys
import numpy as np
os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
from quorel_ts_libs.velk.transformers.feature_engineering.timeseries import pairwise_features as P
t, v = np.load(sys.argv[1])
with np.errstate(all="ignore"):
    np.save(sys.argv[2], P.__fasper__(t, v, 6.0, 100.0)[1])
"""


def test_floating_point_exceptions_of_helper_threads_are_reported(tmp_path):
    t, v = overflow_near_the_top()
    with pytest.warns(RuntimeWarning, match="overflow"):
        got = P.__fasper__(t, v, 6.0, 100.0)
    with np.errstate(all="raise"):
        with pytest.raises(FloatingPointError, match="overflow"):
            P.__fasper__(t, v, 6.0, 100.0)
    # on one CPU the caller computes every frequency itself: the same powers, bit for bit
    np.save(tmp_path / "in.npy", np.stack([t, v]))
    subprocess.run([sys.executable, "-c", ON_ONE_CPU, str(tmp_path / "in.npy"), str(tmp_path / "out.npy")],
                   check=True, timeout=120)
    assert np.array_equal(got[1], np.load(tmp_path / "out.npy"), equal_nan=True)


def test_clean_series_raise_no_floating_point_error():
    x, y = series(50)
    with np.errstate(all="raise"):
        for name in ("eta_e", "max_slope", "period_ls", "psi_cs", "psi_eta", "structure_function_index_21"):
            getattr(P, name)(x, y)


def test_eta_e_uses_the_sum_and_numpy_it_finds(monkeypatch):
    x, y = series(30, seed=8)
    want = R.eta_e(x, y)
    calls = []

    def recording_sum(values):
        calls.append(len(values))
        return sum(values)

    monkeypatch.setattr(P, "sum", recording_sum, raising=False)
    assert P.eta_e(x, y) == want and calls == [29, 29]
    monkeypatch.undo()
    powers = []

    class NumpyProxy:
        def __getattr__(self, name):
            if name == "power":
                return lambda *a: powers.append(a) or np.power(*a)
            return getattr(np, name)

    monkeypatch.setattr(P, "np", NumpyProxy())
    assert P.eta_e(x, y) == want and len(powers) == 2


@pytest.mark.parametrize("name", ["max_slope", "eta_e", "period_ls", "psi_cs", "psi_eta",
                                  "structure_function_index_31", "freq1_harmonics_amplitude_2"])
def test_a_replaced_numpy_is_used_and_gives_the_same_result(name, monkeypatch):
    x, y = series(16, seed=4)
    want = getattr(P, name)(x, y)
    used = set()

    class NumpyProxy:
        def __getattr__(self, attr):
            used.add(attr)
            return getattr(np, attr)

    monkeypatch.setattr(P, "np", NumpyProxy())
    got = getattr(P, name)(x, y)
    assert used and got == pytest.approx(want, rel=1e-9, abs=1e-12)


# ---------------------------------------------------------------- values that are not numbers

def plain(name):
    """The numpy form of a module function, with the input check where the function has it."""
    private = {"__fasper__": R.fasper, "__spread__": R.spread,
               "__cal_freq_harmonics_amplitude__": R.cal_freq_harmonics_amplitude,
               "__structure_function__": R.structure_function}
    if name in private:
        return private[name]
    from quorel_ts_libs.velk.transformers.utils.feature_engineering_utils import check_single_dimensional_array as c
    return lambda x, y, *rest: reference(name)(c(x), c(y), *rest)


ODD = {"None": None, "text": "abc", "number text": "6", "nan": float("nan"), "inf": float("inf"),
       "huge int": 10 ** 30, "0-d array": np.array(6.0), "3-d array": np.ones((2, 2, 2)),
       "empty array": np.array([]), "text array": np.array(list("abcdefgh")), "object": object(),
       "list of None": [None] * 8, "complex": 1 + 2j}
_T = np.sort(np.random.default_rng(0).uniform(0.0, 10.0, 8))
_V = np.sin(_T)
SIGNATURES = {  # the ordinary arguments; each case replaces one of them
    "covariance": (_V, _T), "max_slope": (_V, _T), "eta_e": (_V, _T), "linear_trend": (_V, _T),
    "period_ls": (_V, _T, 6.0), "psi_eta": (_V, _T, 6.0), "freq1_harmonics_amplitude_0": (_V, _T),
    "__cal_freq_harmonics_amplitude__": (_V, _T), "structure_function_index_21": (_V, _T),
    "__fasper__": (_T, _V, 6.0, 100.0, 4), "__spread__": (1.0, None, 64, 3.5, 4),
}


@pytest.mark.parametrize("name,position", [(n, i) for n, args in SIGNATURES.items() for i in range(len(args))])
@pytest.mark.parametrize("label", ODD)
def test_values_that_are_not_numbers_get_the_plain_forms_error(name, position, label):
    def call(fn):
        args = list(SIGNATURES[name])
        if name == "__spread__":
            args[1] = np.zeros(64, complex)
        args[position] = ODD[label]
        return outcome(lambda: fn(*args))

    compare(call(getattr(P, name)), call(plain(name)))


@pytest.mark.parametrize("ofac", [3e6, 1e8])  # workspaces that no machine has
def test_periodograms_beyond_memory_get_numpys_memory_error(ofac):
    want = outcome(lambda: R.fasper(_T, _V, ofac, 100.0))
    assert issubclass(want[0], MemoryError)
    compare(outcome(lambda: P.__fasper__(_T, _V, ofac, 100.0)), want)
    compare(outcome(lambda: P.period_prob(_V, _T, ofac)), want)


def compare(got, want):
    """The same outcome: the same error (type and text), or results on both sides."""
    def error(o):
        return isinstance(o, tuple) and isinstance(o[0], type) and issubclass(o[0], BaseException)

    if error(want) and want[0] is R.LengthError:  # the catalogued error of unequal lengths
        want = (ValueError, (Messages.get_message(message_id="QUORELTSLIBS0024E"),))
    assert error(got) == error(want), (got, want)
    if error(want):
        assert got[0] is want[0] and [str(a) for a in got[1]] == [str(a) for a in want[1]]


# ---------------------------------------------------------------- numpy's own result, to the bit

def bits(v):
    """A result down to its bits: type, dtype, shape and bytes of every number in it."""
    if isinstance(v, (list, tuple)):
        return [bits(e) for e in v]
    a = np.asarray(v)
    raw = np.ascontiguousarray(a).reshape(-1).view(np.uint8).reshape(a.size, -1)
    if a.dtype.kind in "fc" and a.dtype.itemsize // (2 if a.dtype.kind == "c" else 1) == 16:
        raw = raw.reshape(a.size, -1, 16)[..., :10]  # x87 extended precision: the padding is no part of it
    return type(v).__name__, a.dtype.str, a.shape, raw.tobytes()


def exactly(call, setup):
    """Everything a call gives: its result to the bit or its error, and its warnings in order."""
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        with setup():
            try:
                got = bits(call())
            except Exception as e:
                got = type(e), str(e)
    return got, [(w.category, str(w.message)) for w in seen]


@contextlib.contextmanager
def bufsize(size):
    old = np.setbufsize(size)
    try:
        yield
    finally:
        np.setbufsize(old)


def _t(n, seed=0, dtype=np.float64):
    return np.sort(np.random.default_rng(seed).uniform(0.0, 50.0, n)).astype(dtype)


def _v(n, seed=0, dtype=np.float64):
    t = _t(n, seed)
    return (np.sin(2 * np.pi * t / 7.3) + 0.3 * np.random.default_rng(seed + 1).normal(size=n)).astype(dtype)


EMPTY = np.array([])
PLAIN_FORM_CASES = {
    # an empty series: numpy warns on the mean of the values before the minimum of the times fails
    "empty period_ls": ("period_ls", (EMPTY, EMPTY), contextlib.nullcontext),
    "empty psi_eta": ("psi_eta", (EMPTY, EMPTY), contextlib.nullcontext),
    "empty period_prob, invalid raises": ("period_prob", (EMPTY, EMPTY), lambda: np.errstate(invalid="raise")),
    # numpy's reductions add in buffers of np.getbufsize() values
    "buffer eta_e": ("eta_e", (_v(300), _t(300)), lambda: bufsize(16)),
    "buffer psi_cs": ("psi_cs", (_v(300), _t(300)), lambda: bufsize(16)),
    "buffer psi_eta": ("psi_eta", (_v(300), _t(300)), lambda: bufsize(32)),
    # a zero maximum slope of both signs: numpy's max picks the sign
    "max_slope of zeros": ("max_slope", (np.ones(3), np.array([0.0, -1.0, 0.0])), contextlib.nullcontext),
    "max_slope of zeros, reversed": ("max_slope", (np.ones(3), np.array([0.0, 1.0, 0.0])), contextlib.nullcontext),
    # every step of later slopes reports, after a NaN one too
    "max_slope after a NaN": ("max_slope", (np.array([0.0, 0.0, 1.0]), np.zeros(3)), lambda: np.errstate(all="raise")),
    # numpy's arithmetic in the caller's dtype, complex values kept complex
    "float32 decomposition": ("__cal_freq_harmonics_amplitude__", (_v(40, 1, np.float32), _t(40, 1, np.float32)),
                              contextlib.nullcontext),
    "float16 decomposition": ("__cal_freq_harmonics_amplitude__", (_v(24, 2, np.float16), _t(24, 2, np.float16)),
                              contextlib.nullcontext),
    "float32 times": ("freq2_harmonics_rel_phase_3", (_v(30, 3), _t(30, 3, np.float32)), contextlib.nullcontext),
    "complex period_ls": ("period_ls", (_v(20) + 1j * _v(20, 5), _t(20)), contextlib.nullcontext),
    "complex period_prob": ("period_prob", (_v(20) + 1j * _v(20, 5), _t(20)), contextlib.nullcontext),
    "complex structure": ("__structure_function__", (_v(30) * (1 + 2j), _t(30)), contextlib.nullcontext),
    # an ofac of one element: numpy's form gives a probability of shape (1,)
    "ofac array period_prob": ("period_prob", (_v(20), _t(20), np.array([6.0])), contextlib.nullcontext),
}


@pytest.mark.parametrize("case", PLAIN_FORM_CASES)
def test_results_warnings_and_errors_are_numpys_to_the_bit(case):
    name, args, setup = PLAIN_FORM_CASES[case]
    ours = getattr(P, name)
    ref = plain(name) if name.startswith("__") else reference(name)
    got = exactly(lambda: ours(*[a.copy() for a in args]), setup)
    want = exactly(lambda: ref(*[a.copy() for a in args]), setup)
    assert got == want


def test_a_replaced_numpy_serves_every_numpy_operation(monkeypatch):
    traced = Traced(np)
    x, y = series(16, seed=4)
    monkeypatch.setattr(P, "np", traced)
    P.freq1_harmonics_amplitude_0(x, y)
    assert {"min", "pi", "sin", "cos", "sqrt", "arctan", "array", "zeros", "fft", "arange", "sign", "exp"} <= set(traced.asked)
    traced.asked.clear()
    P.period_prob(x, y)
    assert {"zeros", "fft", "sqrt", "sign", "arange", "exp"} <= set(traced.asked)


# ---------------------------------------------------------------- the memo: only what the guard covered

def test_a_decomposition_by_a_replaced_solver_is_not_kept(monkeypatch):
    from scipy.optimize import _minpack_py
    x, y = series(30, seed=31)
    want = fresh(x, y)
    real = _minpack_py.leastsq

    def leastsq(*args, **kwargs):
        out = real(*args, **kwargs)
        return (out[0] * 1.5,) + tuple(out[1:])

    monkeypatch.setattr(_minpack_py, "leastsq", leastsq)
    assert not same(P.__cal_freq_harmonics_amplitude__(x, y), want)  # the replacement is used...
    monkeypatch.undo()
    assert same(P.__cal_freq_harmonics_amplitude__(x, y), want)  # ...and nothing of it kept


def test_a_decomposition_during_which_numpy_changed_for_a_moment_is_not_kept(monkeypatch):
    x, y = series(30, seed=32)
    want = fresh(x, y)
    real_sin, real_check = np.sin, np.asarray_chkfinite
    calls = []

    def asarray_chkfinite(*args, **kwargs):  # curve_fit checks its two arrays: np.sin is another in the first fit
        calls.append(1)
        np.sin = (lambda a: real_sin(a) * 1.5) if len(calls) <= 2 else real_sin
        return real_check(*args, **kwargs)

    monkeypatch.setattr(np, "asarray_chkfinite", asarray_chkfinite)
    try:
        got = P.__cal_freq_harmonics_amplitude__(x, y)
    finally:
        np.sin = real_sin
    assert len(calls) == 24 and not same(got, want)
    monkeypatch.undo()
    assert same(P.__cal_freq_harmonics_amplitude__(x, y), want)


# ---------------------------------------------------------------- any input: clear errors only

from hypothesis import HealthCheck, given, settings, strategies as st  # noqa: E402

from quorel_ts_libs.velk.transformers.utils.feature_engineering_utils import (  # noqa: E402
    check_single_dimensional_array as standin_check)

NUMBERS = st.one_of(st.floats(width=64), st.sampled_from([0.0, 1e308, -1e308, 5e-324, 2.0 ** 62]))


@st.composite
def values(draw, n):
    """n points of one of the kinds a caller may pass: numbers of several dtypes (NaN, inf
    and huge ones included), mixed Python objects, text, a list, a column or two columns."""
    kind = draw(st.sampled_from(["plain"] * 6 + ["float64", "int64", "float32", "bool", "objects", "text", "list",
                                                  "column", "two columns"]))
    if kind == "plain":  # ordinary finite numbers, most of the time
        return np.array(draw(st.lists(st.floats(-1e6, 1e6), min_size=n, max_size=n)), np.float64)
    if kind == "int64":
        return np.array(draw(st.lists(st.integers(-2 ** 63, 2 ** 63 - 1), min_size=n, max_size=n)), np.int64)
    if kind == "bool":
        return np.array(draw(st.lists(st.booleans(), min_size=n, max_size=n)), bool)
    if kind == "objects":
        items = st.one_of(NUMBERS, st.integers(-10 ** 30, 10 ** 30), st.sampled_from(["1", None]))
        return np.array(draw(st.lists(items, min_size=n, max_size=n)) + [None], object)[:n]
    if kind == "text":
        return np.array(["%d" % v for v in draw(st.lists(st.integers(0, 9), min_size=n, max_size=n))])
    numbers = draw(st.lists(NUMBERS, min_size=n, max_size=n))
    if kind == "list":
        return numbers
    with np.errstate(all="ignore"):
        a = np.array(numbers, np.float32 if kind == "float32" else np.float64)
    return a.reshape(-1, 1) if kind == "column" else np.stack([a, a], axis=1) if kind == "two columns" else a


def raised(call):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        try:
            call()
        except Exception as e:
            return e
    return None


@settings(max_examples=250, derandomize=True, database=None, deadline=None,
          suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])
@given(name=st.sampled_from(PUBLIC), data=st.data())
def test_any_input_gives_a_result_or_a_clear_error(name, data):
    n = data.draw(st.integers(0, 24), label="points")
    x = data.draw(values(n), label="x")
    y = data.draw(values(data.draw(st.sampled_from([n] * 4 + [n + 1]))), label="y")
    error = raised(lambda: getattr(P, name)(x, y))
    if error is None or isinstance(error, (TypeError, ValueError)):  # the catalogued ones are ValueErrors
        return
    # anything else only where the plain numpy form fails the same way
    want = raised(lambda: reference(name)(standin_check(x), standin_check(y)))
    assert type(error) is type(want), (error, want)
