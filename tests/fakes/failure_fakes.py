"""Fakes for the failure pattern analysis pipeline: a feature generator with
canned output, and a model builder that answers every protocol the path search
uses (scikit-learn estimator, automatic search, smart model builder, toolkit
pipeline) with a fixed score, recording the calls made on it."""
import numpy as np
from sklearn.base import BaseEstimator, ClassifierMixin


class CannedGenerator:
    """Returns `rows` under `names`; records the tables it was fitted on."""

    def __init__(self, names, rows, asset_id_column=None, sensor_feature_columns=None,
                 sensor_datetime_column=None, sensor_datetime_format=None):
        self.names, self.rows = list(names), rows
        self.asset_id_column = asset_id_column
        self.sensor_feature_columns = sensor_feature_columns
        self.sensor_datetime_column = sensor_datetime_column
        self.sensor_datetime_format = sensor_datetime_format
        self.updates, self.fitted_on = [], None

    def _update_param(self, name, value):
        self.updates.append((name, value))
        setattr(self, name, value)

    def fit(self, X, y=None):
        self.fitted_on = (X, y)
        return self

    def transform(self, X):
        return np.array(self.rows, dtype=object)

    def fit_transform(self, X, y=None):
        return self.fit(X, y).transform(X)

    def get_feature_names(self):
        return list(self.names)


class ScriptedBuilder(BaseEstimator, ClassifierMixin):
    """Every kind of model builder at once, scoring `fixed_score`."""

    def __init__(self, fixed_score=0.5, fail=False):
        self.fixed_score = fixed_score
        self.fail = fail

    def _record(self, call, cv):
        if self.fail:
            raise RuntimeError("builder failed")
        self.__dict__.setdefault("calls", []).append((call, cv))

    def fit(self, X, y):
        self._record("fit", getattr(self, "cv", None))
        self.classes_ = np.unique(y)
        return self

    def predict(self, X):
        return np.full(len(X), self.classes_[0])

    def get_best_score(self):
        return self.fixed_score

    def automate(self, X, y):
        self._record("automate", self.cv)
        return [Found(self.fixed_score), self.fixed_score]

    def set_cross_validation(self, cv):
        self.cv_given = cv

    def execute(self, X, y):
        self._record("execute", self.cv_given)
        return [Found(self.fixed_score), self.fixed_score]


class Found:
    """The pipeline an automatic search or a toolkit pipeline hands back."""

    def __init__(self, score):
        self.score = score


def builder_class(module):
    """ScriptedBuilder whose class text carries `module`: the search reads a builder's kind from it."""
    return type("Builder", (ScriptedBuilder,), {"__module__": module})
