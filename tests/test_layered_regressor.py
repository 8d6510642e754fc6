"""StackRegressor: meta input, refit semantics, errors, scikit-learn protocol,
and the process-wide warning filters installed at import."""
import pickle
import subprocess
import sys
import textwrap

import numpy as np
import pandas as pd
import pytest
import scipy.sparse as sp
from sklearn.base import clone
from sklearn.linear_model import LinearRegression, Ridge
from sklearn.model_selection import GridSearchCV

from fakes.regressors import Recorder
from quorel_ts_libs.velk.estimators.regression.layered_regressor import StackRegressor

N, C = 12, 3


@pytest.fixture
def data():
    rng = np.random.default_rng(1)
    X = rng.normal(size=(N, C))
    return X, X @ np.array([1.0, -2.0, 0.5]) + 3.0


@pytest.mark.parametrize("kind", ["array", "frame", "sparse"])
@pytest.mark.parametrize("beside", [True, False])
def test_meta_input_layout(data, kind, beside):
    X, y = data
    Xk = {"array": X, "frame": pd.DataFrame(X, columns=list("abc")), "sparse": sp.csr_matrix(X)}[kind]
    bases = [Recorder(offset=1.0), Recorder(offset=2.0, n_outputs=2), Recorder(offset=3.0)]
    stack = StackRegressor(bases, Recorder(), use_meta_features_only=beside).fit(Xk, y)
    stack.predict(Xk[:5])
    (_, fit_in), (_, pred_in) = stack.meta_model_.seen_
    for got, rows in ((fit_in, N), (pred_in, 5)):
        dense = got.toarray() if sp.issparse(got) else got
        meta = np.mean(y) + np.array([1.0, 2.0, 3.0, 3.0])     # the 2-output model adds 2 columns
        if beside:
            assert sp.issparse(got) == (kind == "sparse")
            assert type(dense) is np.ndarray                   # no column names for the meta model
            np.testing.assert_allclose(dense, np.hstack([X[:rows], np.tile(meta, (rows, 1))]))
        else:
            assert type(got) is np.ndarray
            np.testing.assert_allclose(got, np.tile(meta, (rows, 1)))
    # base models saw X itself, in-sample in fit
    assert all(m.seen_[0][1] is Xk and m.seen_[1][1] is Xk for m in stack.base_models_)


def test_refit_true_clones_and_false_fits_the_given_objects(data):
    X, y = data
    bases, meta = [Recorder(), Recorder(offset=1.0)], Recorder()
    stack = StackRegressor(bases, meta).fit(X, y)
    assert not any(hasattr(m, "mean_") for m in bases + [meta])
    assert stack.base_models_ is not bases and type(stack.base_models_) is list
    assert all(a is not b for a, b in zip(stack.base_models_, bases)) and stack.meta_model_ is not meta

    stack.set_params(refit=False).fit(X, y)                    # read at each fit
    assert stack.base_models_ is bases and stack.meta_model_ is meta
    assert all(hasattr(m, "mean_") for m in bases + [meta])


def test_stacking_predicts_and_scores_like_its_members(data):
    X, y = data
    stack = StackRegressor([LinearRegression(), Ridge(alpha=10.0)], LinearRegression()).fit(X, y)
    np.testing.assert_allclose(stack.predict(X), y, atol=1e-8)
    assert stack.score(X, y) == pytest.approx(1.0)


def test_errors_reach_the_caller(data):
    X, y = data
    stack = StackRegressor([], Recorder())
    with pytest.raises(ValueError, match="need at least one array"):
        stack.fit(X, y)
    assert not hasattr(stack.meta_model_, "seen_")             # never fitted
    with pytest.raises(AttributeError, match="base_models_"):
        StackRegressor([Recorder()], Recorder()).predict(X)
    with pytest.raises(TypeError, match="Cannot clone"):
        StackRegressor([object()], Recorder()).fit(X, y)
    with pytest.raises(RuntimeError, match="fit failed"):
        StackRegressor([Recorder(fail="fit")], Recorder()).fit(X, y)


def test_scikit_learn_protocol(data):
    X, y = data
    stack = StackRegressor([Ridge()], LinearRegression(), use_meta_features_only=False)
    assert set(stack.get_params(deep=False)) == {"base_models", "meta_model", "use_meta_features_only", "refit"}
    assert stack.get_params()["meta_model__fit_intercept"] is True
    twin = clone(stack)
    assert twin.get_params(deep=False)["use_meta_features_only"] is False
    assert repr(stack) == "StackRegressor(base_models=[Ridge()], meta_model=LinearRegression(),\n" \
                          "               use_meta_features_only=False)"
    stack.fit(X, y)
    again = pickle.loads(pickle.dumps(stack))
    assert type(again) is StackRegressor and again.__module__ == StackRegressor.__module__
    np.testing.assert_array_equal(again.predict(X), stack.predict(X))
    grid = GridSearchCV(StackRegressor([Ridge()], LinearRegression()),
                        {"use_meta_features_only": [True, False]}, cv=3).fit(X, y)
    assert grid.best_params_ == {"use_meta_features_only": True}  # X beside the meta feature fits y exactly


def test_import_silences_deprecation_and_future_warnings_process_wide():
    code = textwrap.dedent("""
        import warnings
        import quorel_ts_libs.velk.estimators.regression.layered_regressor
        print(warnings.filters[0][:3:2], warnings.filters[1][:3:2])
        import types
        other = types.ModuleType("other")
        exec("import warnings\\nwarnings.warn('x', DeprecationWarning)\\nwarnings.warn('y', FutureWarning)",
             other.__dict__)
        warnings.warn("z", UserWarning)
    """)
    run = subprocess.run([sys.executable, "-W", "default", "-c", code], capture_output=True, text=True, check=True)
    assert run.stdout.split("\n")[0] == "('ignore', <class 'FutureWarning'>) ('ignore', <class 'DeprecationWarning'>)"
    assert "DeprecationWarning" not in run.stderr and "FutureWarning" not in run.stderr
    assert "UserWarning: z" in run.stderr
