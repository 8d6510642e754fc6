"""quorel_ts_libs.anomaly_detection.estimators.tarvin_ts.window_ad._framed_density: WindowedLOF."""
import inspect
import pickle

import pytest
from sklearn.base import clone

from quorel_ts_libs.anomaly_detection.estimators.tarvin_ts.window_ad import _base
from quorel_ts_libs.anomaly_detection.estimators.tarvin_ts.window_ad import _framed_density as fd
from quorel_ts_libs.deps.tarvin_ts.blocks import anomaly_detection as ad_blocks
from quorel_ts_libs.deps.tarvin_ts.blocks.transformers import Flatten
from quorel_ts_libs.deps.velk.anomaly_detection.algorithms.extended_lof import ExtendedLocalOutlierFactor

WindowedLOF = fd.WindowedLOF
SETTINGS = {"feature_columns": None, "target_columns": None, "lookback_win": 100, "pred_win": 0,
            "time_column": None, "store_lookback_history": False, "distance_metric": "mse",
            "observation_window": 10, "scoring_method": "otsu_global_label", "scoring_threshold": 2,
            "aggregate_ad_labels": True}


class Recorder(_base.ExtendedBase):
    """Sits after WindowedLOF in the MRO and records what its constructor is given."""
    def __init__(self, *args, **kwargs):
        self.got = (args, kwargs)


class Probe(WindowedLOF, Recorder):
    pass


def test_module_and_class():
    names = [k for k in vars(fd) if not k.startswith("__")]
    assert names == ["Base", "ExtendedBase", "ExtendedLocalOutlierFactor", "Flatten", "GeneralizedAnomalyModel",
                     "RANDOM_STATE", "WindowedLOF"]
    assert fd.Base is _base.Base and fd.ExtendedBase is _base.ExtendedBase and fd.Flatten is Flatten
    assert fd.GeneralizedAnomalyModel is ad_blocks.GeneralizedAnomalyModel and fd.RANDOM_STATE == 42
    assert WindowedLOF.__bases__ == (_base.ExtendedBase,) and WindowedLOF.__doc__ is None
    assert [k for k in vars(WindowedLOF) if not k.startswith("__") or k == "__init__"] == [
        "__init__", "get_pipeline_name"]
    assert str(inspect.signature(WindowedLOF.__init__)).startswith("(self, steps=[('Flatten', Flatten()), ")
    assert str(inspect.signature(WindowedLOF.__init__)).endswith(
        "*, feature_columns=None, target_columns=None, lookback_win=100, pred_win=0, time_column=None, "
        "store_lookback_history=False, distance_metric='mse', observation_window=10, "
        "scoring_method='otsu_global_label', scoring_threshold=2, aggregate_ad_labels=True, **kwargs)")
    assert WindowedLOF.__init__.__kwdefaults__ == SETTINGS


def test_default_steps():
    (steps,) = WindowedLOF.__init__.__defaults__
    assert type(steps) is list and [type(s) for s in steps] == [tuple, tuple]
    (flat_name, flat), (lof_name, model) = steps
    assert (flat_name, type(flat), lof_name, type(model)) == (
        "Flatten", Flatten, "LocalOutlierFactor", ad_blocks.GeneralizedAnomalyModel)
    inner = model.wrapped_model
    assert (inner.fit_function, inner.predict_function, inner.score_sign) == ("fit", "fit_predict_score", -1)
    assert type(inner.base_learner) is ExtendedLocalOutlierFactor
    params = inner.base_learner.get_params()
    assert {k: params[k] for k in ("n_neighbors", "algorithm", "leaf_size", "metric", "p")} == {
        "n_neighbors": 20, "algorithm": "auto", "leaf_size": 30, "metric": "minkowski", "p": 2}


def test_constructor_hands_everything_to_the_base_by_keyword():
    (default,) = WindowedLOF.__init__.__defaults__
    a, b = Probe(), Probe()
    assert a.got == ((), {"steps": default, **SETTINGS}) and list(a.got[1]) == ["steps", *SETTINGS]
    assert a.got[1]["steps"] is b.got[1]["steps"] is default     # one shared list, not copied
    mine = [("s", object())]
    assert Probe(mine).got[1]["steps"] is mine and Probe(steps=mine).got[1]["steps"] is mine
    got = Probe(lookback_win=5, extra={"any": 1}).got[1]
    assert list(got) == ["steps", *SETTINGS, "extra"] and got["extra"] == {"any": 1} and got["lookback_win"] == 5
    with pytest.raises(TypeError, match="takes from 1 to 2 positional arguments but 3 were given"):
        WindowedLOF(mine, 10)


def test_pipeline_name_and_estimator_protocol():
    w = WindowedLOF(lookback_win=7, custom=3)
    assert w.get_pipeline_name() == WindowedLOF([]).get_pipeline_name() == "WindowLOF"
    assert WindowedLOF.get_pipeline_name.__doc__.startswith("To return unique pipeline name")
    assert (w.lookback_win, w.custom) == (7, 3)                  # the base keeps what it was given
    assert w.get_params(deep=False)["lookback_win"] == 7 and clone(w).lookback_win == 7
    back = pickle.loads(pickle.dumps(w))
    assert type(back) is WindowedLOF and back.lookback_win == 7 and back.steps[0][0] == "Flatten"
