"""quorel_ts_libs.deps.tarvin_ts.blocks.transformers.trend_splitters: the Regression block."""
import inspect

import numpy as np
import pytest

import quorel_ts_libs.deps.mirk as mirk
from quorel_ts_libs.deps.tarvin_core import block
from quorel_ts_libs.deps.tarvin_ts.blocks.transformers import mirk_transform_base
from quorel_ts_libs.deps.tarvin_ts.blocks.transformers import trend_splitters as ts

Regression = ts.Regression


class Recorder(mirk_transform_base.MirkSegmenterBase):
    def __init__(self, *args, **kwargs):
        self.got = (args, kwargs)


class Probe(Regression, Recorder):
    pass


def test_module_and_class():
    assert [k for k in vars(ts) if not k.startswith("__")] == ["block", "mirk", "MirkSegmenterBase", "Regression"]
    assert ts.block is block and ts.mirk is mirk and ts.MirkSegmenterBase is mirk_transform_base.MirkSegmenterBase
    assert Regression.__bases__ == (mirk_transform_base.MirkSegmenterBase,) and Regression.__doc__ is None
    assert (Regression.BLOCK_ID, Regression.BLOCK_DESCRIPTION, Regression.BLOCK_VERSION) == (
        "99f002b3-9a6d-4fbf-b89f-be276d2364bz", "Regression Based Segmentation", "0.0.1")
    assert [k for k in vars(Regression) if not k.startswith("__") or k == "__init__"][:2] == [
        "__init__", "_get_transform"]
    assert str(inspect.signature(Regression.__init__)) == "(self, max_error, skip, use_relative=False, *args, **kwargs)"
    assert Regression.__init__.__defaults__ == (False,)


@pytest.mark.parametrize("args, kwargs, expected", [
    ((0.5, 3), {}, ((), {"max_error": 0.5, "skip": 3, "use_relative": False})),
    ((0.5, 3, True, "a", "b"), {"extra": [1]}, (("a", "b"), {"max_error": 0.5, "skip": 3, "use_relative": True,
                                                             "extra": [1]})),
    ((), {"skip": 2, "max_error": 1, "other": None}, ((), {"max_error": 1, "skip": 2, "use_relative": False,
                                                           "other": None})),
])
def test_constructor_hands_settings_to_the_base(args, kwargs, expected):
    got = Probe(*args, **kwargs).got
    assert got == expected and list(got[1]) == list(expected[1])


def test_constructor_requires_both_settings():
    with pytest.raises(TypeError, match=r"missing 1 required positional argument: 'skip'"):
        Probe(0.5)


def test_transform_is_looked_up_on_each_read(monkeypatch):
    r = Regression(0.1, 4)
    assert r._get_transform is r._get_transform is mirk.functions.segmenters.regression
    replacement = lambda *a, **k: "replaced"                    # noqa: E731
    monkeypatch.setattr(mirk.functions.segmenters, "regression", replacement)
    assert r._get_transform is replacement
    monkeypatch.setattr(ts, "mirk", type("Lib", (), {})())
    with pytest.raises(AttributeError, match="functions"):
        r._get_transform
    for change in (lambda: setattr(r, "_get_transform", 1), lambda: delattr(r, "_get_transform")):
        with pytest.raises(AttributeError):
            change()


def test_block_segments_through_its_base():
    series = np.r_[np.arange(20.0), 20 - np.arange(20.0)]
    assert Regression(0.5, 5).run(series) == [(0, 20), (20, 40)]
