"""Stands in for the outside automatic pipeline search `VELKAutoPipeline`.

Only what the package's native modules rely on: a constructor that takes the
search settings as keywords (and any further ones), `fit(X, y)` that ranks
candidate pipelines by cross validation and refits the best, `predict(X)` with
that best pipeline, and `get_leaders(num_leader)`, a new list of the leading
pipelines (unfitted), best first.  The candidates are what
`_initialize_default_stages()` returns (a list of estimators), or a few plain
scikit-learn regressors when it returns None.  The platform, the time budgets
and the parameter grids are stored but not used.
"""
import numpy as np
from sklearn.base import BaseEstimator, clone
from sklearn.linear_model import LinearRegression, Ridge
from sklearn.model_selection import cross_val_score
from sklearn.neighbors import KNeighborsRegressor
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import StandardScaler
from sklearn.tree import DecisionTreeRegressor
from sklearn.utils.validation import check_is_fitted


def _default_candidates():
    return [make_pipeline(StandardScaler(), Ridge()),
            make_pipeline(LinearRegression()),
            make_pipeline(DecisionTreeRegressor(max_depth=3, random_state=0)),
            make_pipeline(StandardScaler(), KNeighborsRegressor(n_neighbors=3))]


class VELKAutoPipeline(BaseEstimator):
    def __init__(self, level="Early", save_prefix="auto_output_", execution_platform="local", cv=5,
                 scoring=None, stages=None, execution_time_per_pipeline=2,
                 num_options_per_pipeline_for_random_search=10,
                 num_option_per_pipeline_for_intelligent_search=30, total_execution_time=10,
                 bayesian_paramgrid=None, rbopt_paramgrid=None, param_grid=None, execution_round=1, **kwargs):
        self.level = level
        self.save_prefix = save_prefix
        self.execution_platform = execution_platform
        self.cv = cv
        self.scoring = scoring
        self.stages = stages
        self.execution_time_per_pipeline = execution_time_per_pipeline
        self.num_options_per_pipeline_for_random_search = num_options_per_pipeline_for_random_search
        self.num_option_per_pipeline_for_intelligent_search = num_option_per_pipeline_for_intelligent_search
        self.total_execution_time = total_execution_time
        self.bayesian_paramgrid = bayesian_paramgrid
        self.rbopt_paramgrid = rbopt_paramgrid
        self.param_grid = param_grid
        self.execution_round = execution_round
        self.search_options_ = dict(kwargs)

    def _initialize_default_stages(self):
        return self.stages

    def fit(self, X, y):
        candidates = self._initialize_default_stages()
        if candidates is None:
            candidates = _default_candidates()
        scores = [np.mean(cross_val_score(clone(c), X, y, cv=self.cv, scoring=self.scoring)) for c in candidates]
        order = sorted(range(len(candidates)), key=lambda i: -scores[i])   # ties keep their order
        self.leaders_ = [candidates[i] for i in order]
        self.leader_scores_ = [scores[i] for i in order]
        self.best_estimator_ = clone(self.leaders_[0]).fit(X, y)
        return self

    def predict(self, X):
        check_is_fitted(self, "best_estimator_")
        return self.best_estimator_.predict(X)

    def get_leaders(self, num_leader):
        check_is_fitted(self, "leaders_")
        return [clone(p) for p in self.leaders_[:num_leader]]
