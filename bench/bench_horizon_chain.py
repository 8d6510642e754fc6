"""TSPipeline.predict(forecast_window=k) against the reference, the same recursion
written in plain Python over the same fitted scikit-learn steps
(tests/reference/horizon_chain.py), for k = 1, 24 and 240 with a trained horizon
of 1 (k predictions per call).

Two kinds of steps: the demo's gap filler and Ridge lag forecaster (realistic cost
per step), and an identity transformer with a minimal forecaster (almost free, so the
time is mostly the recursion's own overhead).
Prints the time per call of each form and the ratio ours / reference (below 1: faster).
"""
import numpy as np
from sklearn.base import BaseEstimator
from sklearn.linear_model import Ridge
from sklearn.preprocessing import FunctionTransformer

import benchkit
import tests.reference.horizon_chain as reference
from forecast_helpers import LagForecaster, fill_gaps
from quorel_ts_libs.utils.horizon_chain import TSPipeline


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


def best(runs):
    """Seconds per call of each run (timed as timeit does), as many calls in a row as take at least 0.08 s."""
    return benchkit.interleaved({name: benchkit.Run(fn, number=benchkit.calls_for(fn, 0.4), gc=False)
                                 for name, fn in runs.items()}, 5)


def main():
    cases = [
        ("gap filler + ridge lags, exogenous", lambda: LagForecaster(Ridge(alpha=0.1), n_lags=12, n_targets=1), True),
        ("gap filler + ridge lags, endogenous", lambda: LagForecaster(Ridge(alpha=0.1), n_lags=12, n_targets=2),
         False),
        ("identity + minimal, exogenous", lambda: Minimal(1), True),
        ("identity + minimal, endogenous", lambda: Minimal(2), False),
    ]
    table = benchkit.Table(("steps", "%-36s"), ("k", "%5d"), ("ours", "%10.1fus"), ("reference", "%10.1fus"),
                           ("per step", "%10.2fus"), ("ratio", "%8.3f"))
    for name, make, exogenous in cases:
        first = FunctionTransformer() if name.startswith("identity") else None
        pipe, rng = pipeline(make(), exogenous, first)
        for k in (1, 24, 240):
            kw = {"forecast_window": k}
            if exogenous:
                kw["supporting_features"] = rng.normal(size=(k, 2))
            a, b = pipe.predict(**dict(kw)), reference.predict(pipe, **dict(kw))
            assert np.array_equal(a, b), "the two forms disagree"
            t = best({"ours": lambda: pipe.predict(**dict(kw)),
                      "reference": lambda: reference.predict(pipe, **dict(kw))})
            ours, theirs = t["ours"], t["reference"]
            table.row(name, k, ours * 1e6, theirs * 1e6, (ours - theirs) / k * 1e6, ours / theirs)
    print("ratio = ours / reference; per step = (ours - reference) / k, negative: less overhead than the reference")


if __name__ == "__main__":
    main()
