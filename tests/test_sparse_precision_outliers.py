import logging

import numpy as np
import pytest
from sklearn.covariance import GraphicalLasso, empirical_covariance, graphical_lasso, shrunk_covariance

from quorel_ts_libs.deps.velk.anomaly_detection.algorithms import sparse_precision_outliers as mod
from quorel_ts_libs.deps.velk.anomaly_detection.algorithms.sparse_precision_outliers import AnomalyGraphLasso

SHRINKAGES = [0.1, 0.2, 0.30000000000000004, 0.4, 0.5, 0.6, 0.7, 0.7999999999999999, 0.8999999999999999,
              0.9999999999999999]


@pytest.fixture
def X():
    rng = np.random.default_rng(0)
    z = rng.normal(size=(80, 3))
    return np.column_stack([z[:, 0], z[:, 0] + 0.3 * z[:, 1], z[:, 2]])


@pytest.fixture
def base_fails(monkeypatch):
    """The library's fit fails numerically, after setting something, as it can."""
    def fit(self, X, y=None):
        self.location_ = "from the failed fit"
        raise FloatingPointError("Non SPD result")
    monkeypatch.setattr(GraphicalLasso, "fit", fit)


@pytest.fixture
def attempts(monkeypatch):
    """Records the shrinkage of every attempt; attempts listed in `fail` raise FloatingPointError."""
    seen, fail = [], set()

    def shrunk(cov, shrinkage):
        seen.append(shrinkage)
        if len(seen) in fail:
            raise FloatingPointError("attempt %d" % len(seen))
        return shrunk_covariance(cov, shrinkage=shrinkage)
    monkeypatch.setattr(mod, "shrunk_covariance", shrunk)
    return seen, fail


def test_module_frame():
    assert [k for k in vars(mod) if not k.startswith("__")] == [
        "logging", "SKLGraphLasso", "empirical_covariance", "shrunk_covariance", "graphical_lasso", "LOGGER",
        "AnomalyGraphLasso"]
    assert mod.LOGGER is logging.getLogger(mod.__name__)
    assert AnomalyGraphLasso.__bases__ == (GraphicalLasso,) and AnomalyGraphLasso.__doc__ == "AnomalyGraphLasso"
    assert AnomalyGraphLasso.fit.__doc__.startswith("Fit estimator")
    assert AnomalyGraphLasso(alpha=0.2).get_params() == GraphicalLasso(alpha=0.2).get_params()


def test_base_fit_as_the_library(X, caplog):
    model = AnomalyGraphLasso(alpha=0.05)
    assert model.fit(X) is model
    ref = GraphicalLasso(alpha=0.05).fit(X)
    np.testing.assert_array_equal(model.precision_, ref.precision_)
    assert model.n_iter_ == ref.n_iter_ and not caplog.records
    with pytest.raises(TypeError):
        model.fit(X, None)


@pytest.mark.parametrize("failed_attempts", [0, 2])
def test_retry_with_shrunk_covariance(X, base_fails, attempts, failed_attempts, caplog):
    seen, fail = attempts
    fail.update(range(1, failed_attempts + 1))
    model = AnomalyGraphLasso(alpha=0.05)
    assert model.fit(X) is model
    s = SHRINKAGES[failed_attempts]
    assert seen == SHRINKAGES[:failed_attempts + 1]
    cov, prec, n_iter = graphical_lasso(shrunk_covariance(empirical_covariance(X), shrinkage=s), alpha=0.05,
                                        return_n_iter=True)
    np.testing.assert_array_equal(model.covariance_, cov)
    np.testing.assert_array_equal(model.precision_, prec)
    assert model.n_iter_ == n_iter and model.location_ == "from the failed fit" and not caplog.records


def test_every_retry_failing_raises(X, base_fails, attempts, caplog):
    seen, fail = attempts
    fail.update(range(1, 20))
    model = AnomalyGraphLasso()
    with pytest.raises(Exception, match="^Error while training AnomalyGraphLasso$") as ei:
        model.fit(X)
    assert seen == SHRINKAGES
    cause = ei.value.__cause__
    assert type(cause) is FloatingPointError and str(cause) == "attempt 10"
    assert str(cause.__context__) == "Non SPD result"       # raised while the base failure was handled
    assert not hasattr(model, "precision_") and not caplog.records


def test_other_errors(X, base_fails, monkeypatch, caplog):
    def broken(cov, shrinkage):
        raise ValueError("during a retry")
    monkeypatch.setattr(mod, "shrunk_covariance", broken)
    with pytest.raises(ValueError, match="^during a retry$"):
        AnomalyGraphLasso().fit(X)
    assert not caplog.records
    monkeypatch.undo()

    with pytest.raises(Exception, match="^Error while training AnomalyGraphLasso$") as ei:
        AnomalyGraphLasso(alpha=-1.0).fit(X)                   # the library refuses the setting
    assert isinstance(ei.value.__context__, ValueError) and ei.value.__cause__ is None
    (record,) = caplog.records
    assert record.levelno == logging.ERROR and record.name == mod.__name__
    assert record.exc_info[1] is ei.value.__context__

    def interrupted(self, X, y=None):
        raise KeyboardInterrupt
    monkeypatch.setattr(GraphicalLasso, "fit", interrupted)
    caplog.clear()
    with pytest.raises(KeyboardInterrupt):
        AnomalyGraphLasso().fit(X)
    assert not caplog.records
