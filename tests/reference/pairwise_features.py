"""Plain numpy/SciPy form of the feature functions of `pairwise_features`, written
straight from their definitions, for the tests and the benchmark to compare with.

The input check is left out: callers pass one-dimensional numpy arrays.
"""
import numpy as np
from numpy import corrcoef, cov
from scipy.interpolate import interp1d
from scipy.optimize import curve_fit
from scipy.stats import linregress

from quorel_ts_libs.utils.messages.messages import Messages


def covariance(x, y):
    return cov(x, y)[0][1]


def correlation(x, y):
    return corrcoef(x, y)[0][1]


def max_slope(x, y):
    slope = np.abs(x[1:] - x[:-1]) / (y[1:] - y[:-1])
    return np.max(slope)


def linear_trend(x, y):
    return linregress(y, x)[0]


def eta_e(x, y):
    w = 1.0 / np.power(np.subtract(y[1:], y[:-1]), 2)
    w_mean = np.mean(w)
    n = len(y)
    sigma2 = np.var(x)
    s1 = sum(w * (x[1:] - x[:-1]) ** 2)
    s2 = sum(w)
    return (w_mean * np.power(y[n - 1] - y[0], 2) * s1) / (sigma2 * s2 * n ** 2)


class LengthError(ValueError):
    pass


def spread(y, yy, n, x, m):
    nfac = [0, 1, 1, 2, 6, 24, 120, 720, 5040, 40320, 362880]
    if m > 10.0:
        raise ValueError(Messages.get_message(message_id="QUORELTSLIBS0025E"))
    ix = int(x)
    if x == ix:
        yy[ix] += y
        return
    ilo = int(x - 0.5 * m + 1.0)
    ilo = min(max(ilo, 1), n - m)
    ihi = ilo + m - 1
    nden = nfac[m]
    fac = x - ilo
    for j in range(ilo + 1, ihi + 1):
        fac *= x - j
    yy[ihi] += y * fac / (nden * (x - ihi))
    for j in range(ihi - 1, ilo - 1, -1):
        nden = (nden / (j + 1 - ilo)) * (j - ihi)
        yy[j] += y * fac / (nden * (x - j))


def grids(x, y, ofac, hifac, macc=4):
    """The two extirpolation grids, before their transforms, and the sizes."""
    n = len(x)
    if n != len(y):
        raise LengthError("lengths")
    nout = int(0.5 * ofac * hifac * n)
    nfreqt = int(ofac * hifac * n * macc)
    nfreq = 64
    while nfreq < nfreqt:
        nfreq = 2 * nfreq
    ndim = 2 * nfreq
    ave = y.mean()
    var = ((y - ave) ** 2).sum() / (len(y) - 1)
    xmin = x.min()
    xmax = x.max()
    xdif = xmax - xmin
    wk1 = np.zeros(ndim, dtype="complex")
    wk2 = np.zeros(ndim, dtype="complex")
    fac = ndim / (xdif * ofac)
    ck = ((x - xmin) * fac) % ndim
    ckk = (2.0 * ck) % ndim
    for j in range(n):
        spread(y[j] - ave, wk1, ndim, ck[j], macc)
        spread(1.0, wk2, ndim, ckk[j], macc)
    return wk1, wk2, nout, ndim, var, xdif


def fasper(x, y, ofac, hifac, macc=4):
    n = len(x)
    wk1, wk2, nout, ndim, var, xdif = grids(x, y, ofac, hifac, macc)
    wk1 = np.fft.ifft(wk1) * len(wk1)
    wk2 = np.fft.ifft(wk2) * len(wk2)
    wk1 = wk1[1:nout + 1]
    wk2 = wk2[1:nout + 1]
    rwk1, iwk1 = wk1.real, wk1.imag
    rwk2, iwk2 = wk2.real, wk2.imag
    df = 1.0 / (xdif * ofac)
    hypo2 = 2.0 * abs(wk2)
    hc2wt = rwk2 / hypo2
    hs2wt = iwk2 / hypo2
    cwt = np.sqrt(0.5 + hc2wt)
    swt = np.sign(hs2wt) * (np.sqrt(0.5 - hc2wt))
    den = 0.5 * n + hc2wt * rwk2 + hs2wt * iwk2
    cterm = (cwt * rwk1 + swt * iwk1) ** 2 / den
    sterm = (cwt * iwk1 - swt * rwk1) ** 2 / (n - den)
    wk1 = df * (np.arange(nout, dtype="float") + 1.0)
    wk2 = (cterm + sterm) / (2.0 * var)
    pmax = wk2.max()
    jmax = wk2.argmax()
    expy = np.exp(-pmax)
    effm = 2.0 * nout / ofac
    prob = effm * expy
    if prob > 0.01:
        prob = 1.0 - (1.0 - expy) ** effm
    return wk1, wk2, nout, jmax, prob


def _fold(x, y, ofac, fasper=fasper):
    fx, fy, nout, jmax, prob = fasper(y, x, ofac, 100.0)
    t = 1.0 / fx[jmax]
    new_time = np.mod(y, 2 * t) / (2 * t)
    return x[np.argsort(new_time)]


def period_ls(x, y, ofac=6.0, fasper=fasper):
    fx, fy, nout, jmax, prob = fasper(y, x, ofac, 100.0)
    return 1.0 / fx[jmax]


def period_prob(x, y, ofac=6.0, fasper=fasper):
    return fasper(y, x, ofac, 100.0)[4]


def psi_cs(x, y, ofac=6.0, fasper=fasper):
    folded_data = _fold(x, y, ofac, fasper)
    sigma = np.std(folded_data)
    n = len(folded_data)
    m = np.mean(folded_data)
    s = np.cumsum(folded_data - m) * 1.0 / (n * sigma)
    return np.max(s) - np.min(s)


def psi_eta(x, y, ofac=6.0, fasper=fasper):
    folded_data = _fold(x, y, ofac, fasper)
    n = len(folded_data)
    sigma2 = np.var(folded_data)
    return 1.0 / ((n - 1) * sigma2) * np.sum(np.power(folded_data[1:] - folded_data[:-1], 2))


def cal_freq_harmonics_amplitude(x, y, fasper=fasper):
    def model(x, a, b, c, freq):
        return a * np.sin(2 * np.pi * freq * x) + b * np.cos(2 * np.pi * freq * x) + c

    def yfunc(freq):
        def func(x, a, b, c):
            return a * np.sin(2 * np.pi * freq * x) + b * np.cos(2 * np.pi * freq * x) + c
        return func

    t = y - np.min(y)
    r = x
    a1, ph, scaled_ph = [], [], []
    for _ in range(3):
        fx, _fy, _nout, jmax, _prob = fasper(t, r, 6.0, 100.0)
        f = fx[jmax]
        a_temp, ph_temp, popts = [], [], []
        for k in range(1, 5):
            popt, _pcov = curve_fit(yfunc(k * f), t, r)
            a_temp.append(np.sqrt(popt[0] ** 2 + popt[1] ** 2))
            ph_temp.append(np.arctan(popt[1] / popt[0]))
            popts.append(popt)
        a1.append(a_temp)
        ph.append(ph_temp)
        for k in range(1, 5):
            r = r - model(t, popts[k - 1][0], popts[k - 1][1], popts[k - 1][2], k * f)
    for i in range(3):
        scaled_ph.append(np.array(ph[i]) - ph[i][0])
    return a1, ph, scaled_ph


def structure_function(x, y):
    NSF = 100
    NP = 100
    sf1 = np.zeros(NSF)
    sf2 = np.zeros(NSF)
    sf3 = np.zeros(NSF)
    f = interp1d(y, x)
    time_int = np.linspace(np.min(y), np.max(y), NP)
    mag_int = f(time_int)
    for tau in np.arange(1, NSF):
        sf1[tau - 1] = np.mean(np.power(np.abs(mag_int[0:NP - tau] - mag_int[tau:NP]), 1.0))
        sf2[tau - 1] = np.mean(np.abs(np.power(np.abs(mag_int[0:NP - tau] - mag_int[tau:NP]), 2.0)))
        sf3[tau - 1] = np.mean(np.abs(np.power(np.abs(mag_int[0:NP - tau] - mag_int[tau:NP]), 3.0)))
    sf1_log = np.log10(np.trim_zeros(sf1))
    sf2_log = np.log10(np.trim_zeros(sf2))
    sf3_log = np.log10(np.trim_zeros(sf3))
    m_21, _ = np.polyfit(sf1_log, sf2_log, 1)
    m_31, _ = np.polyfit(sf1_log, sf3_log, 1)
    m_32, _ = np.polyfit(sf2_log, sf3_log, 1)
    return m_21, m_31, m_32


def all_features(x, y):
    """The 36 features in the module's order, each computed from scratch."""
    out = {
        "covariance": covariance(x, y), "correlation": correlation(x, y), "max_slope": max_slope(x, y),
        "linear_trend": linear_trend(x, y), "eta_e": eta_e(x, y), "period_ls": period_ls(x, y),
        "period_prob": period_prob(x, y), "psi_cs": psi_cs(x, y), "psi_eta": psi_eta(x, y),
    }
    a1, _ph, scaled = cal_freq_harmonics_amplitude(x, y)
    for p in range(3):
        for h in range(4):
            out["freq%d_harmonics_amplitude_%d" % (p + 1, h)] = a1[p][h]
    for p in range(3):
        for h in range(4):
            out["freq%d_harmonics_rel_phase_%d" % (p + 1, h)] = scaled[p][h]
    m = structure_function(x, y)
    for name, v in zip(("21", "31", "32"), m):
        out["structure_function_index_" + name] = v
    return out
