"""Conditional-independence testers for the parent search tests.

`ScriptedTester` answers from a table and records every call; `HashedTester`
gives pseudo-random but repeatable p-values (with exact 1.0s, NaNs and failing
tests mixed in) for comparing the native search with the reference; and
`PartialCorrelation` is a real test of X at t-1 against Y at t given Z at t-1
and Y at t-1.
"""
import math
import zlib

import numpy as np
from scipy import stats


class Recording:
    measure = "scripted"

    def __init__(self):
        self.calls, self.data_calls, self.param_calls = [], [], []

    def set_data(self, dataset):
        self.data_calls.append(dataset)

    def set_params(self, **params):
        self.param_calls.append(params)

    def run_test(self, X, Y, Z, tau_max):
        self.calls.append((X, Y, Z if isinstance(Z, tuple) else list(Z), tau_max))
        return self.pvalue(X, Y, tuple(Z))


class ScriptedTester(Recording):
    """p-value of (X, Y, Z) from `table` (Z as a tuple), else `default`; an
    exception as the value is raised."""

    def __init__(self, table=None, default=1.0):
        super().__init__()
        self.table, self.default = dict(table or {}), default

    def pvalue(self, X, Y, Z):
        p = self.table.get((X, Y, Z), self.default)
        if isinstance(p, BaseException):
            raise p
        return p


class HashedTester(Recording):
    """p-values drawn from a hash of (X, Y, sorted Z, seed): mostly small enough to
    grow candidate lists, now and then exactly 1.0, NaN or a failing test."""

    def __init__(self, seed=0):
        super().__init__()
        self.seed = seed

    def pvalue(self, X, Y, Z):
        h = zlib.crc32(repr((X, Y, sorted(Z), self.seed)).encode()) / 2 ** 32
        if h < 0.03:
            raise ZeroDivisionError("division by zero")
        if h < 0.05:
            return float("nan")
        if h < 0.15:
            return 1.0
        return h ** 8


class PartialCorrelation:
    """Partial correlation of X at t-1 with Y at t given Z at t-1 and Y at t-1,
    by least-squares residuals; the p-value of Student's t test."""

    measure = "par_corr"

    def __init__(self, alpha=0.05):
        self.alpha = alpha

    def get_params(self, deep=True):
        return {"alpha": self.alpha}

    def set_params(self, **params):
        for k, v in params.items():
            setattr(self, k, v)

    def set_data(self, dataset):
        self.data = np.asarray(dataset, dtype=float)

    def run_test(self, X, Y, Z, tau_max):
        d = self.data
        past, now = d[tau_max - 1:-1], d[tau_max:]
        design = np.column_stack([np.ones(len(now)), past[:, list(Z) + [Y]]])
        x, y = past[:, X], now[:, Y]
        rx = x - design @ np.linalg.lstsq(design, x, rcond=None)[0]
        ry = y - design @ np.linalg.lstsq(design, y, rcond=None)[0]
        r = float(rx @ ry / math.sqrt((rx @ rx) * (ry @ ry)))
        dof = len(now) - design.shape[1] - 1
        t = r * math.sqrt(dof / max(1e-300, 1.0 - r * r))
        return float(2 * stats.t.sf(abs(t), dof))
