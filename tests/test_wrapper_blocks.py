"""The wrapper-block modules: baseline_outlier_block, general_outlier_block,
graphical_outlier_block, noise_block (block types) and extreme_value_block."""
import importlib
import inspect
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from quorel_ts_libs.deps.tarvin_ts import base_mixins
from quorel_ts_libs.deps.tarvin_ts.blocks import estimator_adapters as ea

TS = "quorel_ts_libs.deps.tarvin_ts."
AD = TS + "blocks.anomaly_detection."
VELK = "quorel_ts_libs.deps.velk."
ANOMALY_BASES = [(AD + "base", "VELKAnomalyDetectorMixin"), (ea.__name__, "SKLearnEstimatorMixin"),
                 (ea.__name__, "SKLearnPredictorMixin")]
# module, class, wrapped class (below quorel_ts_libs.deps), bases, block id (None: no block type)
CASES = [
    (AD + "baseline_outlier_block", "ZeroRAnomalyDetector",
     "velk.time_series.models.zero_r_anomaly_detector.ZeroRAnomalyDetector", ANOMALY_BASES,
     "d31d5b2a-89b2-4a81-ae34-323a49b3bb6a"),
    (AD + "general_outlier_block", "GeneralizedAnomalyModel",
     "velk.anomaly_detection.generalized_anomaly_model.GeneralizedAnomalyModel", ANOMALY_BASES,
     "e77f2f64-6254-4720-9458-ec3bf7bea1c4"),
    (AD + "graphical_outlier_block", "GaussianGraphicalModel",
     "velk.anomaly_detection.gaussian_graphical_anomaly_model.GaussianGraphicalModel", ANOMALY_BASES,
     "a2bfbd2e-25be-4836-b3cf-473ba48722ae"),
    (TS + "blocks.augmentors.noise_block", "Noise", "velk.time_series.augmentor.Noise",
     [(ea.__name__, "SKLearnEstimatorMixin"), (ea.__name__, "SKLearnTransformerMixin")],
     "03005fc0-121a-4941-a248-029aad92b142"),
    (TS + "toolkit.model_selection.extreme_value_block", "ExtremeOutlier",
     "velk.anomaly_detection.pipeline_utils.ExtremeOutlier",
     [(TS + "toolkit.model_selection.base", "CrossValidator")], None),
]


def named(path, name):
    return getattr(importlib.import_module(path), name)


@pytest.mark.parametrize("module, name, wrapped, bases, block_id", CASES, ids=[c[1] for c in CASES])
def test_module_and_class_shape(module, name, wrapped, bases, block_id):
    mod = importlib.import_module(module)
    cls = getattr(mod, name)
    wrapped_module, wrapped_name = ("quorel_ts_libs.deps." + wrapped).rsplit(".", 1)
    assert mod.__doc__ == "\nBlock implementation that wraps " + wrapped + "\n" == cls.__doc__
    assert cls._WRAPPED_CLASS is mod.WrappedEstimator is named(wrapped_module, wrapped_name)
    assert inspect.isclass(cls._WRAPPED_CLASS)
    assert cls.__bases__ == tuple(named(*b) for b in bases)
    assert cls.__module__ == module and cls.__qualname__ == name
    own = [k for k, v in vars(cls).items() if callable(v) and k != "_WRAPPED_CLASS"]
    assert own == (["fit"] if name == "ZeroRAnomalyDetector" else [])
    if block_id is None:                                        # the cross validator: no block type
        assert not hasattr(mod, "block") and not hasattr(cls, "BLOCK_ID")
        assert not issubclass(cls, ea.SKLearnEstimatorBlockWrapper)
    else:
        assert (cls.BLOCK_ID, cls.BLOCK_DESCRIPTION, cls.BLOCK_VERSION) == (
            block_id, "Block wrapper for " + wrapped, "0.0.1")
        assert cls.load.__func__ is ea.SKLearnEstimatorBlockWrapper.load.__func__


def test_decorator_called_once_at_load_and_its_result_bound():
    code = textwrap.dedent(f"""
        import importlib
        import quorel_ts_libs.deps.tarvin_core as core
        calls = []
        def block(*args):
            def decorate(cls):
                calls.append(args + (cls.__name__,))
                return ("decorated", cls.__name__)
            return decorate
        core.block = block
        for module, name in {[(c[0], c[1]) for c in CASES]!r}:
            print(getattr(importlib.import_module(module), name))
        for call in calls:
            print(call)
    """)
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    names = [c[1] for c in CASES]
    assert lines[:4] == [str(("decorated", n)) for n in names[:4]]
    assert lines[4].startswith("<class '") and lines[4].endswith(".ExtremeOutlier'>")
    # each once (the package's own init imports general_outlier_block first)
    assert sorted(lines[5:]) == sorted(str((c[4], "Block wrapper for " + c[2], "0.0.1", c[1])) for c in CASES[:4])


def test_zero_r_fit_never_passes_labels(monkeypatch):
    from quorel_ts_libs.deps.tarvin_ts.blocks.anomaly_detection.baseline_outlier_block import (
        ZeroRAnomalyDetector)
    assert str(inspect.signature(ZeroRAnomalyDetector.fit)) == "(self, X, y=None) -> 'ZeroRAnomalyDetector'"
    seen = []
    monkeypatch.setattr(base_mixins.SKLearnEstimatorBaseMixin, "fit",
                        lambda self, *args, **kwargs: seen.append((args, kwargs)) or "inherited result")
    block, X = ZeroRAnomalyDetector(), np.zeros((4, 2))
    assert block.fit(X, np.ones(4)) == "inherited result"
    assert block.fit(X=X, y=[1, -1, 1, 1]) == block.fit(X) == "inherited result"
    assert [s[0][0] is X and len(s[0]) == 1 and s[1] == {} for s in seen] == [True] * 3
    with pytest.raises(TypeError, match=r"missing 1 required positional argument: 'X'"):
        block.fit()

