import inspect

import pytest

from quorel_ts_libs.utils import dulcane
from quorel_ts_libs.utils.dulcane import Accessors, Forecasters, Interpolators, Transforms

TABLES = [
    (Transforms, "_dulcane_transform", ["difference", "fill_na", "shift", "awgn_noise", "mwgn_noise", "z_score"]),
    (Forecasters, "_dulcane_forecasters", ["bats", "arima", "arma", "hw", "autoforecaster"]),
    (Interpolators, "_dulcane_interpolators", ["linear", "cubic", "nearest", "prev", "next", "fill"]),
]


@pytest.mark.parametrize("cls, deco, names", TABLES)
def test_name_tables(cls, deco, names):
    assert cls.__bases__ == (object,) and cls.__module__ == "quorel_ts_libs.utils.dulcane"
    own = [k for k in vars(cls) if not k.startswith("__")]
    assert own == [deco] + names                                    # decorator first, then names in order
    for n in names:
        assert getattr(cls, n) == n and type(getattr(cls, n)) is str
        assert getattr(cls(), n) == n
    d = getattr(cls, deco)
    assert str(inspect.signature(d)) == "(func)"
    assert d(lambda: 41) == 41 and d(func=lambda: "x") == "x"
    with pytest.raises(TypeError):
        d()
    with pytest.raises(TypeError):
        d(len, len)


def test_module_holds_four_classes_in_order():
    public = [k for k in vars(dulcane) if not k.startswith("__")]
    assert public == ["Transforms", "Forecasters", "Interpolators", "Accessors"]


@pytest.mark.parametrize("name, expected", [
    ("model.pkl", "model_KQZRMVDC.pkl"),
    ("model.pickle", "model_KQZRMVDC.pickle"),
    ("out.d/model.pkl", "out.d/model_KQZRMVDC.pkl"),
    ("a.PKL", "a.PKL_KQZRMVDC.PKL"),
    ("a.Pickle", "a.Pickle_KQZRMVDC.Pickle"),
    ("a.pkl.pickle", "a_KQZRMVDC.pickle"),
    ("a.pickle.pkl", "a_KQZRMVDC.pkl"),
    ("my.pklfile.pkl", "myfile_KQZRMVDC.pkl"),
    ("dir.pkl/model.pkl", "dir/model_KQZRMVDC.pkl"),
    ("a.pi.pklckle.pkl", "a_KQZRMVDC.pkl"),
    ("x.pkl.gz", "x.pkl.gz_KQZRMVDC"),
    ("model", "model_KQZRMVDC"),
    (".pkl", "_KQZRMVDC.pkl"),
    ("", "_KQZRMVDC"),
])
def test_save_filename(name, expected):
    assert Accessors.make_dulcane_save_filename(name) == expected
    assert Accessors().make_dulcane_save_filename(file_name=name) == expected


def test_save_filename_suffix_is_always_the_modules(monkeypatch):
    assert Accessors.DULCANE_FILENAME_APPEND == "_KQZRMVDC"
    assert isinstance(vars(Accessors)["make_dulcane_save_filename"], classmethod)

    class Sub(Accessors):
        DULCANE_FILENAME_APPEND = "_OTHER"

    assert Sub.make_dulcane_save_filename("m.pkl") == "m_KQZRMVDC.pkl"
    monkeypatch.setattr(Accessors, "DULCANE_FILENAME_APPEND", "_NEW")   # read at every call
    assert Sub.make_dulcane_save_filename("m") == "m_NEW"


@pytest.mark.parametrize("bad, err", [(None, AttributeError), (3, AttributeError), (b"a.pkl", TypeError)])
def test_save_filename_needs_a_str(bad, err):
    with pytest.raises(err):
        Accessors.make_dulcane_save_filename(bad)
