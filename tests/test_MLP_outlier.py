import warnings

import numpy as np
import pytest
from sklearn.base import clone
from sklearn.neural_network import MLPRegressor

from quorel_ts_libs.deps.velk.anomaly_detection.algorithms import MLP_outlier as mod
from quorel_ts_libs.deps.velk.anomaly_detection.algorithms.MLP_outlier import MLP_outlier


class Recorder:
    """Predicts a fixed value per column (or the target itself when told); records its inputs."""
    seen = []

    def __init__(self, value=0.0, column=False):
        self.value, self.column = value, column

    def fit(self, src, tgt):
        if src.shape[1] == 0:
            raise ValueError("no input columns")
        Recorder.seen.append((src.copy(), tgt.copy()))
        return "history"

    def predict(self, src):
        out = np.full(len(src), self.value)
        return out[:, None] if self.column else out


@pytest.fixture
def recorder(monkeypatch):
    Recorder.seen = []
    monkeypatch.setattr(mod, "MLPRegressor", Recorder)
    return Recorder


@pytest.fixture
def X():
    return np.arange(30.0).reshape(10, 3) ** 1.5


def test_module_frame_and_real_regressor(X):
    assert [k for k in vars(mod) if not k.startswith("__")] == ["BaseEstimator", "MLPRegressor", "np", "MLP_outlier"]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")                   # a default MLP does not converge on ten rows
        model = MLP_outlier(target_columns=[0, 1]).fit(X)
    assert sorted(model.graph) == [0, 1]
    reg, history = model.graph[0]
    assert isinstance(reg, MLPRegressor) and history is reg and reg.get_params() == MLPRegressor().get_params()
    scores = model.anomaly_score(X[:4])
    assert scores.shape == (4,) and np.all(scores >= 0)


@pytest.mark.parametrize("targets, inputs", [([0, 1, 2], [[1, 2], [0, 2], [0, 1]]), ([2, 0], [[0], [2]])])
def test_each_target_learned_from_the_others(recorder, X, targets, inputs):
    model = MLP_outlier(target_columns=targets)
    assert model.fit(X) is model
    assert list(model.graph) == targets and all(model.graph[c][1] == "history" for c in targets)
    for (src, tgt), c, cols in zip(recorder.seen, targets, inputs):
        np.testing.assert_array_equal(src, X[:, cols])
        np.testing.assert_array_equal(tgt, X[:, [c]])


@pytest.mark.parametrize("column", [False, True])
def test_score_is_mean_squared_residual(recorder, column, monkeypatch):
    monkeypatch.setattr(mod, "MLPRegressor", lambda: Recorder(value=2.0, column=column))
    model = MLP_outlier(feature_columns=[7], target_columns=[2, 0]).fit(np.zeros((3, 3)))
    rows = np.array([[1.0, 50.0, 5.0], [2.0, -9.0, 2.0], [3.0, 0.0, 2.0]])
    np.testing.assert_array_equal(model.predict(rows), [5.0, 0.0, 0.5])     # residuals (3, -1): 5.0
    np.testing.assert_array_equal(model.anomaly_score(rows), model.predict(rows))
    model.set_params(feature_columns=None)
    np.testing.assert_array_equal(model.predict(rows[:1]), [5.0])


def test_subclass_predict_and_protocol(recorder, X):
    class Scaled(MLP_outlier):
        def predict(self, X):
            return 2 * super().predict(X)

    model = Scaled(target_columns=[0, 1]).fit(X)
    np.testing.assert_array_equal(model.anomaly_score(X), 2 * MLP_outlier.predict(model, X))
    assert clone(model).get_params() == {"feature_columns": None, "target_columns": [0, 1]}


def test_failures(recorder, X):
    with pytest.raises(TypeError):
        MLP_outlier().fit(X)
    with pytest.raises(AttributeError):
        MLP_outlier(target_columns=(0, 1)).fit(X)
    with pytest.raises(AttributeError):
        MLP_outlier(target_columns=[0, 1]).predict(X)
    model = MLP_outlier(target_columns=[0, 1]).fit(X)
    before = model.graph
    model.target_columns = [0, 1, 2]
    with pytest.raises(KeyError):
        model.predict(X)
    model.target_columns = [1]
    with pytest.raises(ValueError):                     # one column: no inputs
        model.fit(X)
    assert model.graph is before


class Prediction:
    """Regressor output of the given ndim and shape, flattening to zeros."""

    def __init__(self, n, ndim, width):
        self.ndim, self.shape, self.n = ndim, (n, width), n

    def flatten(self):
        return np.zeros(self.n)

    def __array__(self, dtype=None):
        return np.zeros(self.n) if self.ndim == 1 else np.zeros((self.n, 1))


@pytest.mark.parametrize("ndim, width, outcome", [
    (2.0, 1.0, "scored"),                                          # 2.0 > 1 and 1.0 == 1: flattened
    (np.int64(1), None, "scored"),                                 # one dimension: used as it is
    (None, 1, (TypeError, "'>' not supported between instances of 'NoneType' and 'int'")),
    ("2", 1, (TypeError, "'>' not supported between instances of 'str' and 'int'")),
])
def test_prediction_shape_is_read_as_python_reads_it(X, ndim, width, outcome):
    class Fixed:
        def predict(self, src):
            return Prediction(len(src), ndim, width)

    model = MLP_outlier(target_columns=[0, 2])
    model.graph = {0: (Fixed(), None), 2: (Fixed(), None)}
    if outcome == "scored":
        np.testing.assert_array_equal(model.predict(X), (X[:, [0, 2]] ** 2).mean(axis=1))
    else:
        with pytest.raises(outcome[0], match="^" + outcome[1] + "$"):
            model.predict(X)
