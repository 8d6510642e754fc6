"""Stands in for the outside uncertainty estimator `PredictiveUncertaintyEstimator`.

Only what the package's native modules rely on: constructed with keywords
(`base_model` a list of estimators, `n_estimators`, `aggr_type`, `bootstrap`,
`max_samples`); `fit(X, y)` fits `n_estimators` clones of the listed models, in
turn, each on rows drawn from X (with replacement when `bootstrap`; a float
`max_samples` is a share of the rows, an int a count); `predict(X)` aggregates
their predictions by "median" or "mean"; `predict_interval(X, prediction_percentile)`
gives, per row, the lower and upper bounds of the central `prediction_percentile`
per cent of the members' predictions, as an array of two columns.
"""
import numpy as np
from sklearn.base import BaseEstimator, RegressorMixin, clone
from sklearn.utils import _safe_indexing
from sklearn.utils.validation import _num_samples, check_is_fitted

_AGGREGATES = {"median": np.median, "mean": np.mean}


class PredictiveUncertaintyEstimator(RegressorMixin, BaseEstimator):
    def __init__(self, base_model=None, n_estimators=30, aggr_type="median", bootstrap=True, max_samples=1.0,
                 random_state=0):
        self.base_model = base_model
        self.n_estimators = n_estimators
        self.aggr_type = aggr_type
        self.bootstrap = bootstrap
        self.max_samples = max_samples
        self.random_state = random_state

    def fit(self, X, y):
        if self.aggr_type not in _AGGREGATES:
            raise ValueError(f"aggr_type must be 'median' or 'mean', got {self.aggr_type!r}")
        models = list(self.base_model)
        if not models:
            raise ValueError("base_model holds no estimator")
        n = _num_samples(X)
        k = self.max_samples if isinstance(self.max_samples, (int, np.integer)) else \
            max(1, int(round(self.max_samples * n)))
        rng = np.random.RandomState(self.random_state)
        self.estimators_ = []
        for i in range(self.n_estimators):
            rows = rng.choice(n, k, replace=bool(self.bootstrap))
            model = clone(models[i % len(models)])
            self.estimators_.append(model.fit(_safe_indexing(X, rows), _safe_indexing(y, rows)))
        return self

    def _member_predictions(self, X):
        check_is_fitted(self, "estimators_")
        return np.stack([np.asarray(m.predict(X), dtype=float) for m in self.estimators_])

    def predict(self, X):
        return _AGGREGATES[self.aggr_type](self._member_predictions(X), axis=0)

    def predict_interval(self, X, prediction_percentile=95):
        tail = (100.0 - prediction_percentile) / 2.0
        members = self._member_predictions(X)
        return np.column_stack([np.percentile(members, tail, axis=0), np.percentile(members, 100.0 - tail, axis=0)])
