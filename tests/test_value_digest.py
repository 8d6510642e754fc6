"""quorel_ts_libs.deps.mirk.data_structures.ValueDigest: summary statistics read
from a statistics handle on every access."""
import inspect

import pytest

from quorel_ts_libs.deps.mirk.data_structures import ValueDigest as mod
from quorel_ts_libs.deps.mirk.data_structures.Stats import Stats
from quorel_ts_libs.deps.mirk.data_structures.ValueDigest import ValueDigest

PROPERTIES = ["mean", "std", "min", "max", "_25", "_50", "_75"]


class Handle:
    """Answers each statistic with its name and the number of times it was asked."""

    def __init__(self, text="stats"):
        self.asked, self.text = [], text

    def __getattr__(self, name):
        if name not in PROPERTIES:
            raise AttributeError(name)
        return lambda: self.asked.append(name) or (name, self.asked.count(name))

    def toString(self):
        return self.text


def test_module_and_class():
    assert mod.Stats is Stats and ValueDigest.__bases__ == (Stats,)
    assert ValueDigest.__doc__.lstrip().startswith(
        "numeric time-series statistics object in use when describing a time-series")
    members = ["__init__", *PROPERTIES, "__str__", "toString"]
    assert [k for k in vars(ValueDigest) if k in members] == members
    assert str(inspect.signature(ValueDigest)) == "(tsc, j_num_stats)"
    assert "float" in ValueDigest.mean.__doc__ and "mean of all values in the time-series" in ValueDigest.mean.__doc__


def test_base_initialiser_gets_both_arguments():
    seen = []

    class Recorded(Stats):
        def __init__(self, tsc, j_num_stats):
            seen.append((tsc, j_num_stats))

    class Digest(ValueDigest, Recorded):
        pass

    tsc, handle = object(), Handle()
    d = Digest(tsc, j_num_stats=handle)
    assert seen == [(tsc, handle)] and d._tsc is tsc and d._j_num_stats is handle


@pytest.mark.parametrize("name", PROPERTIES)
def test_properties_ask_the_handle_on_every_read(name):
    d = ValueDigest("tsc", Handle())
    assert getattr(d, name) == (name, 1) and getattr(d, name) == (name, 2)
    d._j_num_stats = Handle()
    assert getattr(d, name) == (name, 1)
    with pytest.raises(AttributeError):
        setattr(d, name, 1.0)
    with pytest.raises(AttributeError):
        delattr(d, name)


def test_string_forms_and_values_unchanged():
    d = ValueDigest(None, Handle(text=42))
    assert str(d) == "42" and d.toString() == 42
    d._j_num_stats = Handle(text="now")
    assert str(d) == "now"

    class IntMean:
        def mean(self):
            return 3

    d._j_num_stats = IntMean()
    assert type(d.mean) is int
    with pytest.raises(AttributeError):
        d.std
