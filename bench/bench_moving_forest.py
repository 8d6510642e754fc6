"""Benchmark of moving_forest's SlidingWindowAnomalyModel on 10^4 rows (2
columns, 1 % of the rows missing a value), with n_jobs 1 and 4: thread scaling,
and the ratio against the plain Python/pandas form of the same scoring
(tests/reference/moving_forest.py) on the same thread pool.  One run; the
minimum of interleaved repetitions.

(a) IsolationForest(n_estimators=10, random_state=0), every 20th position: the
    learner's own fit dominates;
(b) a light numpy learner (distance to the training mean), every position: the
    per-window work around the learner dominates (cutting, dropping rows with
    NaN, copying);
(c) a training window of 30000 rows on 200 rows of data: no position is scored
    and the result is the leading NaNs alone.
joblib's progress lines go to stderr.
"""
import warnings

import numpy as np
from sklearn.ensemble import IsolationForest

import benchkit
from reference import moving_forest as R
from quorel_ts_libs.deps.velk.anomaly_detection.moving_forest import SlidingWindowAnomalyModel


class Centre:
    def fit(self, X, y=None):
        self.mean_ = X.mean(axis=0)
        return self

    def predict(self, X):
        return np.sqrt(((X - self.mean_) ** 2).sum(axis=1))


def main():
    print(__doc__.split("\n\n")[0])
    rng = np.random.default_rng(0)
    X = rng.normal(size=(10 ** 4, 2)).cumsum(axis=0)
    X[rng.random(X.shape[0]) < 0.01, 1] = np.nan
    # name, learner, jump, repetitions, rows, further settings
    cases = [("(a) IsolationForest, jump 20", lambda: IsolationForest(n_estimators=10, random_state=0), 20, 1,
              len(X), {}),
             ("(b) light learner, jump 1", Centre, 1, 2, len(X), {}),
             ("(c) window past the data", Centre, 1, 3, 200, {"train_window_size": 30000})]
    table = benchkit.Table(("", "%-30s"), ("n_jobs", "%7d"), ("ours [s]", "%10.3f"), ("plain [s]", "%10.3f"),
                           ("ratio", "%8.2f"))
    for name, learner, jump, reps, rows, settings in cases:
        ours = {}
        data = X[:rows]
        for n_jobs in (1, 4):
            model = SlidingWindowAnomalyModel(learner(), jump=jump, n_jobs=n_jobs, **settings)
            best = benchkit.interleaved({"ours": lambda: model.predict(data), "plain": lambda: R.predict(model, data)},
                                        reps)
            ours[n_jobs] = best["ours"]
            table.row(name, n_jobs, best["ours"], best["plain"], best["plain"] / best["ours"])
        print("%-30s thread scaling (n_jobs 1 / n_jobs 4): %.2f" % (name, ours[1] / ours[4]))


if __name__ == "__main__":
    warnings.simplefilter("ignore")
    main()
