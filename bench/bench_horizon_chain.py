"""TSPipeline.predict(forecast_window=k) against the reference, the same recursion
written in plain Python over the same fitted scikit-learn steps
(tests/reference/horizon_chain.py), for k = 1, 24 and 240 with a trained horizon
of 1 (k predictions per call).

Two kinds of steps: the demo's gap filler and Ridge lag forecaster (realistic cost
per step), and an identity transformer with a minimal forecaster (almost free, so the
time is mostly the recursion's own overhead).
Prints the time per call of each form and the ratio ours / reference (below 1: faster).
"""
import pathlib
import sys
import timeit

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parents[1]
for p in (ROOT / "build" / "python", ROOT, ROOT / "examples"):
    sys.path.insert(0, str(p))

from sklearn.base import BaseEstimator  # noqa: E402
from sklearn.linear_model import Ridge  # noqa: E402
from sklearn.preprocessing import FunctionTransformer  # noqa: E402

import tests.reference.horizon_chain as reference  # noqa: E402
from forecast_helpers import LagForecaster, fill_gaps  # noqa: E402
from quorel_ts_libs.utils.horizon_chain import TSPipeline  # noqa: E402


class Minimal(BaseEstimator):
    """One row per call: the last target value plus one (or 0 from the fitted state)."""

    def __init__(self, n_targets=1):
        self.n_targets = n_targets

    def fit(self, X, y=None):
        self.target_columns = list(range(self.n_targets))
        return self

    def predict(self, X, supporting_features=None):
        last = np.zeros((1, self.n_targets)) if X is None else X[-1:, :self.n_targets]
        return last + 1.0


def pipeline(final, exogenous, first=None):
    rng = np.random.default_rng(0)
    t = np.arange(2000)
    X = np.column_stack([np.sin(t / 9) + 0.1 * rng.normal(size=t.size), np.cos(t / 12), rng.normal(size=t.size)])
    targets, features = ([0], [0, 1, 2]) if exogenous else ([0, 1], -1)
    p = TSPipeline([("first", first or FunctionTransformer(fill_gaps)), ("model", final)], targets, features,
                   prediction_horizon=1)
    return p.fit(X), rng


def best(fn, budget=0.4):
    n, t = 1, 0.0
    while t < budget / 5:
        t = timeit.timeit(fn, number=n)
        n *= 2
    n //= 2
    return min(timeit.repeat(fn, number=n, repeat=5)) / n


def main():
    cases = [
        ("gap filler + ridge lags, exogenous", lambda: LagForecaster(Ridge(alpha=0.1), n_lags=12, n_targets=1), True),
        ("gap filler + ridge lags, endogenous", lambda: LagForecaster(Ridge(alpha=0.1), n_lags=12, n_targets=2),
         False),
        ("identity + minimal, exogenous", lambda: Minimal(1), True),
        ("identity + minimal, endogenous", lambda: Minimal(2), False),
    ]
    print("%-36s %5s %12s %12s %12s %8s" % ("steps", "k", "ours", "reference", "per step", "ratio"))
    for name, make, exogenous in cases:
        first = FunctionTransformer() if name.startswith("identity") else None
        pipe, rng = pipeline(make(), exogenous, first)
        for k in (1, 24, 240):
            kw = {"forecast_window": k}
            if exogenous:
                kw["supporting_features"] = rng.normal(size=(k, 2))
            a, b = pipe.predict(**dict(kw)), reference.predict(pipe, **dict(kw))
            assert np.array_equal(a, b), "the two forms disagree"
            ours = best(lambda: pipe.predict(**dict(kw)))
            theirs = best(lambda: reference.predict(pipe, **dict(kw)))
            print("%-36s %5d %10.1fus %10.1fus %10.2fus %8.3f"
                  % (name, k, ours * 1e6, theirs * 1e6, (ours - theirs) / k * 1e6, ours / theirs))
    print("ratio = ours / reference; per step = (ours - reference) / k, negative: less overhead than the reference")


if __name__ == "__main__":
    main()
