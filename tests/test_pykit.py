"""The native kit, through its test-only module tests/kit_probe.cpp."""
import abc
import functools
import importlib
import importlib.util
import inspect
import logging
import os
import re
import pathlib
import subprocess
import sys
import textwrap
import traceback

import numpy as np
import pytest

import kit_probe as fm

PATHS = os.environ["PYTHONPATH"].split(os.pathsep)
MOD = "kit_probe"


def run_py(code, *flags):
    """Run code in a fresh /usr/bin/python3 (sys.executable) with the built tree importable."""
    env = dict(os.environ)
    return subprocess.run([sys.executable, *flags, "-c", textwrap.dedent(code)],
                          capture_output=True, text=True, env=env, timeout=120)


# ---- 1. module-level functions --------------------------------------------
def test_function_doc_signature_defaults():
    f = fm.covariance
    assert inspect.isfunction(f) and f.__module__ == MOD
    assert f.__doc__ == ("\n    Computes covariance.\n    Parameters:\n    -----------\n"
                         "    x : array-like\n    y : array-like\n    ddof : int\n    ")
    assert str(inspect.signature(f)) == "(x, y, ddof=1)"
    assert f.__defaults__ == (1,) and f.__kwdefaults__ is None
    x, y = np.arange(5.0), np.array([1.0, 3, 2, 5, 4])
    assert f(x, y) == pytest.approx(np.cov(x, y)[0, 1])
    assert f(x, y, ddof=0) == pytest.approx(np.cov(x, y, ddof=0)[0, 1])
    with pytest.raises(TypeError, match=r"^covariance\(\) missing 1 required positional argument: 'y'$"):
        f(x)

    d = fm.describe
    assert str(inspect.signature(d)) == "(x, bins=[], *, options={})"
    assert d.__defaults__[0] is fm.DEFAULT_BINS                 # the very objects
    assert d.__kwdefaults__["options"] is fm.DEFAULT_OPTIONS
    bins, options = d(1)
    assert bins is fm.DEFAULT_BINS and options is fm.DEFAULT_OPTIONS
    assert d(2)[0] == [1, 2]                                    # Python's mutable-default semantics
    d.__defaults__ = ([],)                                      # and they stay Python's to change
    assert d(3)[0] == [3]
    d.__defaults__ = (fm.DEFAULT_BINS,)

    f.__qualname__ = "Stats.covariance"                         # settable; used in errors
    try:
        with pytest.raises(TypeError, match=r"^Stats\.covariance\(\) got an unexpected keyword"):
            f(x, y, bogus=1)
    finally:
        f.__qualname__ = "covariance"


def test_closure_factory():
    assert str(inspect.signature(fm.EM_score_parameter)) == "(alpha=1.0)"
    s1, s2 = fm.EM_score_parameter(1.0), fm.EM_score_parameter(alpha=2.0)
    assert s1.__qualname__ == "EM_score_parameter.<locals>.EM_score" and s1.__name__ == "EM_score"
    assert s1.__module__ == MOD and s1.__doc__ == "Negative mean |error|**alpha."
    assert str(inspect.signature(s1)) == "(y_true, y_pred)"
    assert s1 is not s2 and s1.__code__ is s2.__code__ and s1.__closure__   # like a Python closure
    t, p = [1.0, 2.0, 4.0], [1.0, 4.0, 1.0]
    assert s1(t, p) == (pytest.approx(-5 / 3), 1)
    assert s2(t, p) == (pytest.approx(-13 / 3), 1)              # its own alpha ...
    assert s1(y_true=t, y_pred=p)[1] == 2                      # ... and its own C++ counter
    assert "<locals>" in repr(s1)


# ---- 2. scipy.optimize.curve_fit ------------------------------------------
def test_curve_fit_counts_parameters():
    from scipy.optimize import curve_fit
    rng = np.random.default_rng(0)
    x = np.linspace(0, 4, 60)
    y = 2.5 * np.exp(-1.3 * x) + 0.5 + 0.01 * rng.normal(size=x.size)
    popt, _ = curve_fit(fm.exp_decay, x, y)                     # p0=None: n params from signature
    np.testing.assert_allclose(popt, [2.5, 1.3, 0.5], atol=0.05)


# ---- 3. staticmethod / classmethod / property / class constant ------------
def test_static_class_property_constant():
    K = fm.Kernel
    assert K.DEFAULT_BANDWIDTH == 1.0 and K.__doc__ == "Gaussian kernel."
    assert isinstance(K.__dict__["gaussian"], staticmethod)
    assert isinstance(K.__dict__["from_data"], classmethod)
    assert isinstance(K.__dict__["variance"], property)
    assert K.gaussian(0.0) == pytest.approx(1 / np.sqrt(2 * np.pi)) == K(2).gaussian(u=0.0)
    assert K.gaussian.__qualname__ == "Kernel.gaussian" and str(inspect.signature(K.gaussian)) == "(u)"
    assert str(inspect.signature(K.from_data)) == "(data)"

    class Sub(K):
        pass

    data = np.random.default_rng(1).normal(size=200)
    k = Sub.from_data(data)
    assert type(k) is Sub                                       # cls is bound
    assert k.bandwidth == pytest.approx(1.06 * data.std(ddof=1) * 200 ** -0.2)
    k = K(3.0)
    assert k.variance == 9.0
    k.bandwidth = 2.0
    assert k.variance == 4.0                                    # computed on each read
    assert K.variance.__doc__ == "bandwidth ** 2, computed on each read."
    with pytest.raises(AttributeError, match="has no setter"):
        k.variance = 1.0


# ---- 4. abc.abstractmethod on a C++ __init__ --------------------------------
def test_abstract_init():
    for cls in (fm.AbstractPlain, fm.AbstractABC):
        assert cls.__init__.__isabstractmethod__ is True
    assert type(fm.AbstractPlain) is type and fm.AbstractPlain(1).x == 1   # plain type ignores it
    assert not inspect.isabstract(fm.AbstractPlain)
    assert type(fm.AbstractABC) is abc.ABCMeta and inspect.isabstract(fm.AbstractABC)
    assert fm.AbstractABC.__abstractmethods__ == frozenset({"__init__"})
    with pytest.raises(TypeError, match=r"^Can't instantiate abstract class AbstractABC with abstract method __init__$"):
        fm.AbstractABC(1)

    class Stillabstract(fm.AbstractABC):
        pass

    class Concrete(fm.AbstractABC):
        def __init__(self, x):
            super().__init__(x)                                 # calls the C++ body

    with pytest.raises(TypeError):
        Stillabstract(1)
    assert Concrete(5).x == 5


# ---- 5. assertions and python -O ----------------------------------------------
def test_assert_honours_O():
    assert fm._asserts_enabled() is True
    assert fm.checked_sqrt(4.0) == 2.0
    with pytest.raises(AssertionError) as ei:
        fm.checked_sqrt(-1.0)
    assert ei.value.args == ("x must be >= 0, got -1.000000",)
    with pytest.raises(AssertionError) as ei:
        fm.checked_positive(-1.0)
    assert ei.value.args == ()                                  # `assert cond`: no message
    code = f"""
        import math, kit_probe as fm
        print(fm._asserts_enabled(), math.isnan(fm.checked_sqrt(-1.0)), fm.checked_positive(-1.0))
    """
    r = run_py(code, "-O")
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ["False", "True", "-1.0"]
    r = run_py(code)
    assert r.returncode == 1 and "AssertionError: x must be >= 0, got -1.000000" in r.stderr


# ---- 6. exception context / cause ------------------------------------------
def _fit_raising(err):
    def fit():
        raise err
    return fit


def _python_reference(fit, name, from_e):
    try:
        return fit()
    except ValueError as e:
        if from_e:
            raise Exception("Error while training " + name) from e
        raise Exception("Error while training " + name)


@pytest.mark.parametrize("from_e", [False, True])
def test_exception_chaining(from_e):
    for impl in (fm.train, _python_reference):
        err = ValueError("bad input")
        with pytest.raises(Exception) as ei:
            impl(name="X", fit=_fit_raising(err), from_e=from_e)
        e = ei.value
        assert type(e) is Exception and str(e) == "Error while training X"
        assert e.__context__ is err
        assert e.__cause__ is (err if from_e else None)
        assert e.__suppress_context__ is from_e
        assert err.__traceback__ is not None                   # shown in the report
        text = "".join(traceback.format_exception(e))
        assert ("direct cause" if from_e else "During handling of the above exception") in text
        assert "ValueError: bad input" in text
    with pytest.raises(KeyError):                               # other errors pass through
        fm.train("X", _fit_raising(KeyError("k")))
    assert fm.train("X", lambda: 42) == 42


def test_exception_chaining_inside_outer_handler():
    err = ValueError("inner")
    outer = KeyError("outer")
    try:
        raise outer
    except KeyError:
        def fit():
            raise err                                           # err.__context__ = outer
        with pytest.raises(Exception) as ei:
            fm.train("X", fit)
    assert ei.value.__context__ is err and err.__context__ is outer


# ---- 7. module globals looked up at call time ---------------------------------
def test_global_lookup_monkeypatch(monkeypatch):
    from sklearn.utils import check_array
    assert fm.check_array is check_array
    X = [[1, 2], [3, 4]]
    assert isinstance(fm.validate(X), np.ndarray)
    seen = []
    monkeypatch.setattr(fm, "check_array", lambda X: seen.append(X) or "patched")
    assert fm.validate(X) == "patched" and seen == [X]         # looked up at call time
    assert isinstance(fm.validate_captured(X), np.ndarray)      # captured at load: not patched
    monkeypatch.delattr(fm, "check_array")
    with pytest.raises(NameError, match=r"^name 'check_array' is not defined$"):
        fm.validate(X)
    monkeypatch.undo()
    assert isinstance(fm.validate(X), np.ndarray)


# ---- 8. module-init guards --------------------------------------------------
REINIT = r"^Module 'kit_probe' has already been imported\. Re-initialisation is not supported\.$"


def test_reinit_guard():
    spec = importlib.util.find_spec(MOD)
    other = importlib.util.module_from_spec(spec)               # a second module object
    assert other is not fm
    with pytest.raises(RuntimeError, match=REINIT):
        spec.loader.exec_module(other)
    # same .so under another name (the last component must stay: PyInit_kit_probe)
    spec = importlib.util.spec_from_file_location("alias.kit_probe", fm.__file__)
    with pytest.raises(RuntimeError, match=REINIT):
        spec.loader.exec_module(importlib.util.module_from_spec(spec))
    # a test that purges sys.modules and imports again
    saved = sys.modules.pop(MOD)
    try:
        with pytest.raises(RuntimeError, match=REINIT):
            importlib.import_module(MOD)
    finally:
        sys.modules[MOD] = saved
    cov = fm.covariance
    assert importlib.reload(fm) is fm and fm.covariance is cov  # reload: a no-op


def test_init_error_propagates_and_import_can_be_retried():
    r = run_py("""
        import os
        os.environ["KIT_PROBE_FAIL"] = "1"
        try:
            import kit_probe
        except ValueError as e:                                 # not ImportError
            print("ValueError:", e)
        del os.environ["KIT_PROBE_FAIL"]
        import kit_probe as fm                       # retry runs the body again
        print(fm.covariance.__module__)
    """)
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == ["ValueError: init failed on purpose", MOD]


def test_subinterpreter_guard():
    interpreters = pytest.importorskip("_xxsubinterpreters")
    iid, cid = interpreters.create(), interpreters.channel_create()
    try:
        interpreters.run_string(iid, textwrap.dedent(f"""
            import sys, _xxsubinterpreters as I
            sys.path[:0] = {PATHS!r}
            try:
                import {MOD}
                I.channel_send({int(cid)}, "imported")
            except ImportError as e:
                I.channel_send({int(cid)}, "ImportError: " + str(e))
        """))
        assert interpreters.channel_recv(cid) == (
            "ImportError: Interpreter change detected - this module can only be "
            "loaded into one interpreter per process.")
    finally:
        interpreters.destroy(iid)
    assert fm.covariance([1.0, 2.0], [2.0, 4.0]) == 1.0      # main interpreter unaffected


def test_subinterpreter_first_does_not_hang():
    r = run_py(f"""
        import _xxsubinterpreters as I
        iid = I.create()
        try:
            I.run_string(iid, "import sys; sys.path[:0] = {PATHS!r}; import quorel_ts_libs.utils.dulcane")
        except I.RunFailedError as e:
            print(e)
        import quorel_ts_libs.utils.dulcane as m
        print(m.Accessors.__module__)
    """)
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == [
        "<class 'ImportError'>: Interpreter change detected - this module can only be "
        "loaded into one interpreter per process.", "quorel_ts_libs.utils.dulcane"]


# ---- 9. exact-type arguments ------------------------------------------------
def test_exact_type_arguments():
    before = fm._loads()
    assert fm.load_model() == (None, None)
    assert fm.load_model("m.bin", ["a"]) == ("m.bin", ["a"])

    class MyStr(str):
        pass

    class MyList(list):
        pass

    for kw, got in [(dict(model_path=pathlib.Path("m.bin")), "model_path' has incorrect type (expected str, got PosixPath)"),
                    (dict(model_path=MyStr("m")), "model_path' has incorrect type (expected str, got MyStr)"),
                    (dict(model_path=1), "model_path' has incorrect type (expected str, got int)"),
                    (dict(columns=("a",)), "columns' has incorrect type (expected list, got tuple)"),
                    (dict(columns=MyList()), "columns' has incorrect type (expected list, got MyList)")]:
        with pytest.raises(TypeError) as ei:
            fm.load_model(**kw)
        assert str(ei.value) == "Argument '" + got
    assert fm._loads() == before + 2                            # body never ran for bad types


# ---- 10. base class whose metaclass has __prepare__ -------------------------
class Recording(dict):
    def __init__(self):
        super().__init__()
        self.order = []

    def __setitem__(self, key, value):
        self.order.append(key)
        super().__setitem__(key, value)


class Meta(type):
    @classmethod
    def __prepare__(mcls, name, bases, **kw):
        ns = Recording()
        ns["prepared_with"] = kw
        return ns

    def __new__(mcls, name, bases, ns, **kw):
        cls = super().__new__(mcls, name, bases, dict(ns))
        cls.order = ns.order
        return cls

    def __init__(cls, name, bases, ns, **kw):
        super().__init__(name, bases, ns)


class Base(metaclass=Meta):
    pass


def test_prepare_metaclass():
    Child = fm.make_child(Base, flavour="cxx")

    class PyChild(Base, flavour="cxx"):
        "Child doc."
        def __init__(self, x): self.x = x
        def hello(self): return f"hello {self.x}"
        X = 1

    assert type(Child) is Meta and Child.__mro__[1] is Base
    assert Child.prepared_with == {"flavour": "cxx"}
    assert Child.order == PyChild.order == [
        "prepared_with", "__module__", "__qualname__", "__doc__", "__init__", "hello", "X"]
    assert Child(3).hello() == "hello 3" and Child.X == 1 and Child.__doc__ == "Child doc."
    assert Child.__module__ == MOD and Child.hello.__qualname__ == "Child.hello"


# ---- 11. estimators: the scikit-learn protocol ----------------------------------
def test_estimator_protocol_clone_repr_pickle_gridsearch():
    import gzip
    import pickle
    from sklearn.base import clone
    from sklearn.exceptions import NotFittedError
    from sklearn.linear_model import Ridge
    from sklearn.model_selection import GridSearchCV
    from sklearn.utils.estimator_checks import check_estimator

    Rescaler, Pipe = fm.Rescaler, fm.Pipe
    rng = np.random.default_rng(1)
    X = rng.normal(size=(30, 2)); y = X.sum(1)
    assert str(inspect.signature(Pipe)) == "(steps, *, memory=None, verbose=False, window=-1)"
    p = Pipe([("s", Rescaler()), ("r", Ridge())], window=5)
    assert repr(p) == "Pipe(steps=[('s', Rescaler()), ('r', Ridge())], window=5)"
    assert clone(p).get_params()["s__factor"] == 2.0
    assert Rescaler(factor=3.0).get_params() == {"factor": 3.0}
    with pytest.raises(NotFittedError, match="^This Rescaler instance is not fitted yet"):
        Rescaler().transform(X)
    with pytest.raises(ValueError, match=r"^factor must be finite, got nan$"):
        Rescaler(factor=float("nan")).fit(X)
    with pytest.raises(TypeError, match=r"^Rescaler\.__init__\(\) got an unexpected keyword argument 'bogus'$"):
        Rescaler(bogus=1)
    gs = GridSearchCV(p, {"s__factor": [1.0, 3.0], "window": [1, 2]}, cv=3, n_jobs=2).fit(X, y)
    q = pickle.loads(gzip.decompress(gzip.compress(pickle.dumps(gs.best_estimator_))))
    np.testing.assert_allclose(q.predict(X), gs.best_estimator_.predict(X))
    assert q.n_rows_ == 30 and type(q).__module__ == MOD
    del p.__dict__["window"]
    assert pickle.loads(pickle.dumps(p)).window == -1               # filled in for older pickles
    with pytest.warns(UserWarning, match="factor is 0"):
        Rescaler(0.0).fit(X).transform(X)
    check_estimator(Rescaler())


def test_python_subclass_super_chain():
    class Doubling(fm.Rescaler):
        def fit(self, X, y=None):
            self.seen_ = True
            return super().fit(X, y)

    d = Doubling(factor=2.0).fit([[1.0], [2.0]])
    assert d.seen_ and d.scale_ == 2.0
    assert d.transform([[3.0]]).tolist() == [[6.0]]


# ---- 12. catalogued messages ---------------------------------------------------
class Recorder:
    calls = []

    @classmethod
    def get_message(cls, *args, **kwargs):
        cls.calls.append((args, kwargs))
        return "text of " + kwargs["message_id"]


@pytest.mark.parametrize("how, exc, mid, args", [
    ("raise", Exception, "QUORELTSLIBS0072E", ("target", ("a", 1))),
    ("value_error", ValueError, "QUORELTSLIBS0106E", ()),
    ("log_raise", Exception, "QUORELTSLIBS0001E", ("/no/file",)),
])
def test_catalogued_errors(monkeypatch, caplog, how, exc, mid, args):
    monkeypatch.setattr(fm, "Messages", Recorder)
    Recorder.calls.clear()
    with pytest.raises(exc) as ei:
        fm.report(how)
    assert type(ei.value) is exc and ei.value.args == ("text of " + mid,)
    assert Recorder.calls == [(args, {"message_id": mid})]
    logged = [(r.levelname, r.getMessage()) for r in caplog.records if r.name == MOD]
    assert logged == ([("ERROR", "text of " + mid)] if how == "log_raise" else [])


def test_catalogued_warnings(monkeypatch, caplog):
    warn_msg = []
    assert fm.report("append", warn_msg) is warn_msg
    assert warn_msg == ["QUORELTSLIBS00104E: feature, []"]          # the stand-in's text
    with caplog.at_level("WARNING", logger=MOD):
        fm.report("log_warning")
    assert [(r.levelname, r.getMessage()) for r in caplog.records] == [("WARNING", "QUORELTSLIBS0010W")]


def test_standin_catalog_rejects_unknown_ids():
    from quorel_ts_libs.utils.messages.messages import Messages
    assert Messages.get_message("a", 1, message_id="QUORELTSLIBS0070E") == "QUORELTSLIBS0070E: a, 1"
    with pytest.raises(KeyError):
        Messages.get_message(message_id="QUORELTSLIBS0104E")        # the five-digit id is the real one


# ---- 13. module glue: imports at load, names, signature options, with -------
def test_imports_at_load_bind_as_python_does():
    import collections
    import json
    import os.path
    import xml
    assert fm.json is json and fm.osp is os.path and fm.xml is xml
    assert fm.ODict is collections.OrderedDict and not hasattr(fm, "OrderedDict")


@pytest.mark.parametrize("module, name, error", [
    ("json", "no_such_name", "cannot import name 'no_such_name' from 'json' ({file})"),
    ("no_such_module_xyz", "x", "No module named 'no_such_module_xyz'"),
    (".x", "y", "attempted relative import with no known parent package"),
])
def test_import_from_missing_names_raise_import_error(module, name, error):
    import json
    import types
    scratch = types.ModuleType("scratch")
    with pytest.raises(ImportError) as ei:
        fm.import_into(scratch, module, name)
    assert str(ei.value) == error.format(file=json.__file__)
    with pytest.raises(ImportError) as py_ei:                   # the interpreter's own words
        exec(f"from {module} import {name}", {"__name__": "scratch"})
    assert str(py_ei.value) == str(ei.value) and type(py_ei.value) is type(ei.value)


def test_import_from_relative_and_submodule():
    import json.decoder
    import types
    scratch = types.ModuleType("json.scratch")
    scratch.__package__ = "json"
    assert fm.import_into(scratch, ".decoder", "JSONDecoder") is json.decoder.JSONDecoder
    assert scratch.JSONDecoder is json.decoder.JSONDecoder
    assert fm.import_into(scratch, "json", "decoder") is json.decoder   # a submodule by name


@pytest.mark.parametrize("module, name", [
    ("json", "no_such_name"), ("no_such_module_xyz", "x"), ("json.no_such_module", "x"),
])
def test_import_at_call_time_raises_as_the_interpreter(module, name):
    with pytest.raises(ImportError) as ei:
        fm.import_now(module, name)
    with pytest.raises(ImportError) as py_ei:
        exec(f"from {module} import {name}", {})
    assert str(py_ei.value) == str(ei.value) and type(py_ei.value) is type(ei.value)


def test_import_at_call_time_sees_patches_and_binds_nothing(monkeypatch):
    import json.decoder
    assert fm.import_now("json", "decoder") is json.decoder               # a submodule by name
    monkeypatch.setattr(json, "dumps", "patched")
    assert fm.import_now("json", "dumps") == "patched"
    assert not hasattr(fm, "dumps") and not hasattr(fm, "decoder")


def test_names_table_reads_globals_at_call_time(monkeypatch):
    assert fm.to_json([1]) == "[1]"
    monkeypatch.setattr(fm, "json", types_namespace(dumps=lambda x: "patched"))
    assert fm.to_json([1]) == "patched"
    assert fm.interned("dumps") is True


def types_namespace(**kw):
    import types
    return types.SimpleNamespace(**kw)


def test_signature_options_annotations_and_varkw():
    import typing
    f = fm.fit_like
    assert str(inspect.signature(f)) == "(X: Any, y: Optional[int] = None, **fit_params: dict) -> tuple"
    assert f.__annotations__ == {"X": typing.Any, "y": typing.Optional[int], "fit_params": dict,
                                 "return": tuple}
    assert f(1, sample_weight=2) == (1, None, {"sample_weight": 2})
    assert f.__code__.co_varnames[-1] == "fit_params"
    with pytest.raises(TypeError, match=r"^fit_like\(\) got multiple values for argument 'X'$"):
        f(1, X=2)


class Manager:
    """A context manager that records its calls, and swallows KeyError."""
    def __init__(self):
        self.calls = []

    def __enter__(self):
        self.calls.append("enter")
        return "value"

    def __exit__(self, et, ev, tb):
        self.calls.append((et, type(ev), ev is None or isinstance(ev, et)))
        return et is KeyError


def python_with(manager, log, error=None):
    with manager as value:
        log.append(value)
        if error is not None:
            raise error("in body")
        log.append("end of body")
    return True


@pytest.mark.parametrize("error", [None, KeyError, ValueError])
def test_with_statement_as_python(error):
    results = []
    for impl in (fm.run_with, python_with):
        mgr, log = Manager(), []
        try:
            out = impl(mgr, log, error)
        except Exception as e:                                  # noqa: BLE001
            out = (type(e), str(e), e.__traceback__ is not None)
        results.append((out if impl is python_with or out is not False else None, mgr.calls, log))
    (ours, our_calls, our_log), (ref, ref_calls, ref_log) = results
    assert our_calls == ref_calls and our_log == ref_log
    if error is KeyError:                                       # swallowed: the body did not finish
        assert ours is None and ref is True
    else:
        assert ours == ref


def test_with_statement_exit_errors_chain_and_cxx_errors():
    class Failing(Manager):
        def __exit__(self, et, ev, tb):
            raise RuntimeError("in exit")

    with pytest.raises(RuntimeError, match="^in exit$") as ei:
        fm.run_with(Failing(), [], ValueError)
    assert type(ei.value.__context__) is ValueError             # as the interpreter chains it
    mgr = Manager()
    with pytest.raises(RuntimeError, match="^plain C\\+\\+ failure$"):
        fm.run_with(mgr, [], "c++")
    assert mgr.calls[-1][:2] == (RuntimeError, RuntimeError)
    with pytest.raises(TypeError, match="^'int' object does not support the context manager protocol$"):
        fm.run_with(1, [])

    class NoExit:
        def __enter__(self):
            return self
    with pytest.raises(TypeError, match=r"\(missed __exit__ method\)$"):
        fm.run_with(NoExit(), [])
    with open(os.devnull) as f:                                  # a real file closes
        assert fm.run_with(f, []) is True
    assert f.closed


def test_while_handling_is_an_except_block(caplog):
    def fail():
        raise KeyError("k")

    def python_form(fn, handler):
        try:
            return fn()
        except Exception as e:                                   # noqa: BLE001
            return handler(e)

    for impl in (fm.call_handled, python_form):
        seen = impl(fail, lambda e: (e, sys.exc_info()))
        err, (et, ev, tb) = seen
        assert et is KeyError and ev is err and tb is not None
        assert sys.exc_info() == (None, None, None)               # restored afterwards
        with pytest.raises(ValueError) as ei:
            impl(fail, lambda e: int("x"))
        assert type(ei.value.__context__) is KeyError
    caplog.clear()
    fm.call_handled(fail, logging.getLogger("kit.probe").exception)
    (record,) = caplog.records
    assert record.levelname == "ERROR" and record.exc_info[0] is KeyError
    assert "in fail" in "".join(traceback.format_exception(*record.exc_info))
    assert fm.call_handled(lambda: 7, None) == 7


def test_compare_gives_the_expression_result():
    a = np.array([1.0, 2.0, np.nan])
    got = fm.compare_all(a, 2.0)
    want = (a < 2.0, a <= 2.0, a == 2.0, a != 2.0, a > 2.0, a >= 2.0)
    for g, w in zip(got, want):
        np.testing.assert_array_equal(g, w)
    assert fm.compare_all(1, 2) == (True, True, False, True, False, False)
    with pytest.raises(TypeError, match="not supported between instances of 'list' and 'int'"):
        fm.compare_all([1], 2)


@pytest.mark.parametrize("a, dtype, expected", [
    (np.zeros(2, np.float32), "float32", True), (np.zeros(2), "float32", False),
    (np.zeros(2, ">f8"), "float64", False), (np.zeros(2, np.int64), "int64", True)])
def test_numpy_dtype_and_new_arrays(a, dtype, expected):
    same, made = fm.numpy_glue(a, dtype)
    assert same is expected
    assert made.dtype == np.float64 and made.tolist() == [1.5, -2.0, 3.25]


@pytest.mark.parametrize("value, n, expected", [
    ((1, 2, 3), 3, [1, 2, 3]),
    ([1, 2], 3, "not enough values to unpack (expected 3, got 2)"),
    (iter(range(4)), 3, "too many values to unpack (expected 3)"),
    (5, 2, "cannot unpack non-iterable int object"),
])
def test_unpack_and_slice(value, n, expected):
    if isinstance(expected, list):
        assert fm.unpack_n(value, n) == expected
    else:
        with pytest.raises((ValueError, TypeError), match="^" + re.escape(expected) + "$"):
            fm.unpack_n(value, n)
    assert fm.make_slice(1, None) == slice(1, None)


def test_raise_an_exception_instance():
    with pytest.raises(OSError) as ei:
        fm.raise_instance(FileNotFoundError)
    e = ei.value
    assert type(e) is FileNotFoundError and e.args == ("a", 2) and e.note == "set after construction"


def test_varargs_option_collects_extra_positionals():
    g = fm.gather
    assert str(inspect.signature(g)) == "(a, b=1, *rest, flag=False, **kwargs)"
    assert g(0) == (0, 1, (), False, {})
    assert g(0, 2, 3, 4, flag=True, z=5) == (0, 2, (3, 4), True, {"z": 5})
    with pytest.raises(TypeError, match=r"^gather\(\) missing 1 required positional argument: 'a'$"):
        g()


class KeysOnly:
    """A mapping by the ** protocol alone: keys() and item access."""
    def keys(self):
        return ["x", "y"]

    def __getitem__(self, key):
        return key * 2


class BrokenKeys:
    def keys(self):
        raise AttributeError("inside keys")


@pytest.mark.parametrize("mapping", [{"x": 1}, KeysOnly(), None, [("x", 1)], BrokenKeys(), {1: 2}])
def test_call_kwargs_unpacks_as_python(mapping):
    def target(**kw):
        return kw

    class Target:
        def __init__(self, **kw):
            self.kw = kw

    for f in (target, Target):
        try:
            ref = f(**mapping)
        except Exception as e:                                  # noqa: BLE001
            ref = (type(e), str(e))
        try:
            ours = fm.call_kwargs(f, mapping)
        except Exception as e:                                  # noqa: BLE001
            ours = (type(e), str(e))
        if f is Target and not isinstance(ref, tuple):
            ref, ours = ref.kw, ours.kw
        assert ours == ref


def _no_module(**kw):
    return kw


_no_module.__module__ = None


def _from_builtins(**kw):
    return kw


_from_builtins.__module__ = "builtins"


class _Callable:
    """A callable instance whose __qualname__ and __module__ are given (None: no
    such attribute, an exception: reading it raises that)."""
    def __init__(self, qualname=None, module=None):
        self.names = {"__qualname__": qualname, "__module__": module}

    def __getattribute__(self, name):
        names = object.__getattribute__(self, "names")
        if name not in names:
            return object.__getattribute__(self, name)
        if names[name] is None:
            raise AttributeError(name)
        if isinstance(names[name], Exception):
            raise names[name]
        return names[name]

    def __call__(self, **kw):
        return kw

    def __str__(self):
        return "a callable"


@pytest.mark.parametrize("func", [_no_module, _from_builtins, dict, print, _Callable(), _Callable(ValueError("q")),
                                  _Callable("Odd"), _Callable("Odd", "mod"), _Callable("Odd", ValueError("m")),
                                  functools.partial(_no_module), str.format])
def test_call_kw_names_the_callable_as_python(func):
    """The function's name in the ** errors, for every kind of callable."""
    for named, extra in [({}, None), ({"a": 1}, {"a": 2})]:
        try:
            func(**named, **extra)
        except Exception as e:                                  # noqa: BLE001
            ref = (type(e), str(e))
        with pytest.raises(Exception) as ei:
            fm.call_kw(func, (), named, extra)
        assert (ei.type, str(ei.value)) == ref


class Attrs:
    """An attribute, one whose reading raises KeyError, one whose reading raises AttributeError."""
    x = 1

    @property
    def broken(self):
        raise KeyError("inside the property")

    @property
    def missing(self):
        raise AttributeError("no such thing")


def test_lookup_is_getattr_with_default():
    sentinel = object()
    assert fm.lookup_or(Attrs(), "x", sentinel) == 1
    assert fm.lookup_or(Attrs(), "missing", sentinel) is sentinel      # AttributeError: absent
    assert fm.lookup_or(Attrs(), "nothing", sentinel) is sentinel
    with pytest.raises(KeyError, match="inside the property"):     # any other error propagates
        fm.lookup_or(Attrs(), "broken", sentinel)


def test_call_with_named_and_extra_keywords_as_python():
    class Base:
        def __init__(self, *args, **kw):
            self.got = (args, kw)

    named = {"a": 1}
    assert fm.call_kw(Base, (0,), named, {"b": 2}).got == ((0,), {"a": 1, "b": 2})
    assert named == {"a": 1}                                   # the caller's dict is not grown
    assert fm.call_kw(Base, (), named, {}).got == ((), {"a": 1})
    obj = Base()
    for extra in ({"a": 2}, {1: 2}):                            # the interpreter's own words
        with pytest.raises(TypeError) as py_ei:
            obj.__init__(a=1, **extra)
        with pytest.raises(TypeError) as ei:
            fm.call_kw(obj.__init__, (), named, extra)
        assert str(ei.value) == str(py_ei.value)


def test_own_methods_tell_own_bodies_from_replacements():
    W = fm.Worker
    assert fm.who_steps(W()) == "direct"                        # ours: call the body directly

    class Plain(W):
        pass

    class Sub(W):
        def step(self):
            return "sub"

    assert fm.who_steps(Plain()) == "direct" and fm.who_steps(Sub()) == "sub"
    w = W()
    w.step = lambda: "instance"
    assert fm.who_steps(w) == "instance"
    with pytest.raises(AttributeError):
        fm.who_steps(object())


def test_own_methods_call_the_body_or_the_replacement():
    W = fm.Worker
    assert fm.call_step(W(), True) == "direct call" and fm.call_step(W(), False) is None

    class Sub(W):
        def step(self, *args):
            return ("sub",) + args

    assert fm.call_step(Sub(), True) == ("sub", " call") and fm.call_step(Sub(), False) == ("sub",)


def test_own_methods_table_taken_after_the_class():
    T = fm.Tabled
    assert T().step() == "own body" and fm.tabled(T(), "other") == "direct"

    class Sub(T):
        def step(self):
            return "sub"

    assert fm.tabled(Sub(), "step") == "sub" and fm.tabled(Sub(), "other") == "direct"
    t = T()
    t.other = lambda: "instance"
    assert fm.tabled(t, "other") == "instance"
    T.extra = lambda self: "added"                # a name the class was not made with
    try:
        assert fm.tabled(T(), "extra") == "added"
    finally:
        del T.extra
    with pytest.raises(AttributeError):
        fm.tabled(T(), "missing")


def outcome(call):
    try:
        return call()
    except Exception as e:
        return type(e), str(e)


@pytest.mark.parametrize("a, b", [(7, 3), (-7.5, 2.0), (np.float64(5.0), 2), (2, -1), ("%d", 4), (1, 0), ("6", 0.5)])
def test_remainder_power_and_greater_as_python(a, b):
    got, want = outcome(lambda: fm.mod_pow_greater(a, b)), outcome(lambda: (a % b, a ** b, a > b))
    assert got == want and [type(v) for v in got[:2]] == [type(v) for v in want[:2]]  # > gives a truth value


def test_iadd_as_the_augmented_assignment():
    items, arr = [1], np.zeros(2)
    assert fm.iadd(items, (2,)) is items and items == [1, 2]  # in place
    assert fm.iadd(arr, 1.5) is arr and arr.tolist() == [1.5, 1.5]
    t = (1,)
    assert fm.iadd(t, (2,)) == (1, 2) and t == (1,)  # a new object where there is no in-place add

    def plain(a, b):
        a += b
        return a

    for a, b in [(None, 1.0), (1, "x"), ([1], 2)]:
        assert outcome(lambda: fm.iadd(a, b)) == outcome(lambda: plain(a, b))


@pytest.mark.parametrize("kind", ["alloc", "length"])
def test_cpp_out_of_memory_is_the_interpreters_memory_error(kind):
    with pytest.raises(MemoryError) as e:
        fm.out_of_memory(kind)
    assert type(e.value) is MemoryError and e.value.args == ()


def test_array_memory_error_is_numpys():
    # numpy has no public name for its out-of-memory error, nor a public way to
    # raise it without allocating: the kit raises this private class, which must be there
    assert hasattr(np.core._exceptions, "_ArrayMemoryError"), "numpy.core._exceptions._ArrayMemoryError is gone"
    shape = (2 ** 40,)
    got = outcome(lambda: fm.no_memory_for(shape, "complex"))
    assert got == outcome(lambda: np.zeros(shape, dtype="complex"))
    assert got[0] is np.core._exceptions._ArrayMemoryError and issubclass(got[0], MemoryError)
    assert got[1] == "Unable to allocate 16.0 TiB for an array with shape (1099511627776,) and data type complex128"


def test_as_array_views_or_converts_as_numpy_does():
    ints = np.arange(4, dtype=np.int64)
    view, address = fm.as_array(ints, "int64")
    assert view is ints and address == ints.ctypes.data
    converted, _ = fm.as_array([1, 2.5j], "complex")
    assert converted.dtype == np.complex128 and converted.tolist() == [1, 2.5j]
    assert outcome(lambda: fm.as_array(["x"], "int64")) == outcome(lambda: np.ascontiguousarray(["x"], dtype=np.int64))


def test_new_list_is_always_a_new_list():
    items = [1, 2]
    copy = fm.new_list(items)
    assert copy == items and copy is not items
    assert fm.new_list(x for x in "ab") == ["a", "b"]
    with pytest.raises(TypeError, match="'int' object is not iterable"):
        fm.new_list(3)


@pytest.mark.skipif(not hasattr(os, "mkfifo") or not os.path.exists("/dev/null"), reason="needs POSIX files")
def test_refuse_unending_file_refuses_only_what_never_finishes(tmp_path):
    import socket
    (tmp_path / "file").write_bytes(b"x")
    (tmp_path / "dir").mkdir()
    os.mkfifo(tmp_path / "pipe")
    os.symlink("/dev/null", tmp_path / "device")                 # links are followed
    for passes in ("file", "dir", "none", "none/deeper", ""):   # opening them gives its own answer
        assert fm.refuse_unending_file(os, str(tmp_path / passes)) is None
    assert fm.refuse_unending_file(os, "bad\0name") is None       # stat's ValueError is not ours to raise
    with socket.socket(socket.AF_UNIX) as sock:
        sock.bind(str(tmp_path / "sock"))
        for name, kind in [("pipe", "a named pipe"), ("device", "a character device"), ("sock", "a socket")]:
            with pytest.raises(OSError) as ei:
                fm.refuse_unending_file(os, tmp_path / name)     # path objects too
            assert type(ei.value) is OSError
            assert str(ei.value) == f"Refusing to read {kind}: {str(tmp_path / name)!r}"


@pytest.mark.skipif(not sys.platform.startswith("linux") or os.geteuid() != 0, reason="chattr needs root on Linux")
@pytest.mark.parametrize("flag", ["a", "i"])
def test_folder_keeps_entries_reads_append_only_and_immutable(tmp_path, flag):
    folder = tmp_path / "f"
    folder.mkdir()
    fd = os.open(folder, os.O_PATH | os.O_DIRECTORY)                      # a descriptor that cannot be read
    try:
        assert fm.folder_keeps_entries(os, str(folder)) is False
        assert fm.folder_keeps_entries(os, fd) is False
        assert fm.folder_keeps_entries(os, str(tmp_path / "none")) is False
        if subprocess.run(["chattr", "+" + flag, str(folder)], capture_output=True).returncode:
            pytest.skip("no such folder flags here")
        try:
            assert fm.folder_keeps_entries(os, str(folder)) is True
            assert fm.folder_keeps_entries(os, folder) is True
            assert fm.folder_keeps_entries(os, fd) is True
        finally:
            subprocess.run(["chattr", "-" + flag, str(folder)], check=True)
    finally:
        os.close(fd)


def test_own_static_methods_tell_own_from_replacements():
    S = fm.WithStatic
    assert fm.static_replaced(S(), "helper") == "direct" and fm.static_replaced(S, "helper") == "direct"

    class Plain(S):
        pass

    class Sub(S):
        @staticmethod
        def helper():
            return "sub"

    assert fm.static_replaced(Plain(), "helper") == "direct" and fm.static_replaced(Sub(), "helper") == "sub"
    s = S()
    s.helper = lambda: "instance"
    assert fm.static_replaced(s, "helper") == "instance"
    assert fm.static_replaced(S(), "plain") != "direct"          # a plain method is not a static one
    with pytest.raises(AttributeError):
        fm.static_replaced(S(), "missing")


@pytest.mark.parametrize("path, answer", [
    ("model.pkl", "inside"), ("a/b/c", "inside"), ("a/../b", "inside"), ("a/b/../..", "inside"), ("", "inside"),
    (".", "inside"), ("./x/.", "inside"), ("a\\b", "inside"), ("..a/b..", "inside"), (".../x", "inside"),
    ("a//b", "inside"), ("é/../ü", "inside"),
    ("/x", "absolute"), ("\\x", "absolute"), ("//server/share", "absolute"), ("C:x", "absolute"),
    ("c:\\x", "absolute"), ("/../..", "absolute"),
    ("..", "climbs_out"), ("../x", "climbs_out"), ("..\\x", "climbs_out"), ("a/../../x", "climbs_out"),
    ("../a/a", "climbs_out"), ("a/b/../../..", "climbs_out"), ("./..", "climbs_out"), ("a/..\\..", "climbs_out"),
    ("é/../../ü", "climbs_out"),
])
def test_confinement_judges_a_path_as_written(path, answer):
    """Both separators count on every platform, and a '..' that climbs out is
    refused even when later parts come back."""
    assert fm.confinement(path) == answer


def test_confinement_takes_only_text():
    with pytest.raises(TypeError, match="^expected str, got bytes$"):
        fm.confinement(b"../x")


class NoIndex:
    """Has __index__ (numpy accepts it as a size) but no arithmetic of its own."""

    def __index__(self):
        return 2


@pytest.mark.parametrize("v, want", [
    (2.5, 2.5), (np.float64(-1.25), -1.25), (7, 7.0), (True, 1.0), (2 ** 63 + 1, float(2 ** 63 + 1)),
    (np.int8(-3), -3.0), (np.uint64(2 ** 64 - 1), float(2 ** 64 - 1)), (np.float32(0.1), float(np.float32(0.1))),
    (np.float16(0.1), float(np.float16(0.1))), (float("nan"), "nan"), (float("-inf"), float("-inf")),
    (10 ** 400, None), (None, None), ("1.5", None), (1j, None), (np.array(2.0), None), (np.zeros(1), None),
    (np.longdouble(1) / 3 if np.finfo(np.longdouble).bits > 64 else None, None), (NoIndex(), None),
    (np.bool_(True), None)])
def test_real_value_only_takes_numbers_numpy_takes_at_face_value(v, want):
    got = fm.real_value(v)
    assert (got != got) if want == "nan" else (got == want and type(got) is type(want))


def test_numpy_bufsize_is_the_calling_threads():
    import threading
    assert fm.numpy_bufsize() == np.getbufsize() == 8192
    old = np.setbufsize(32)
    try:
        seen = []
        thread = threading.Thread(target=lambda: seen.append(fm.numpy_bufsize()))
        thread.start()
        thread.join()
        assert fm.numpy_bufsize() == 32 and seen == [8192]
    finally:
        np.setbufsize(old)


class EqualsNothing:
    def __eq__(self, other):
        return False


class EqualsRaises:
    def __eq__(self, other):
        raise ValueError("no comparison")


def test_same_or_equal_is_the_test_of_in():
    nan, odd = float("nan"), EqualsNothing()
    for a, b in [(nan, nan), (odd, odd), (odd, EqualsNothing()), (1, 1.0), (1, 2), ("a", "a"),
                 (np.float64(2), 2)]:
        assert fm.same_or_equal(a, b) is (b in [a])
    with pytest.raises(ValueError, match="no comparison"):
        fm.same_or_equal(EqualsRaises(), 1)


# ---- presence tests, names still bound, str arguments, new dicts -----------
def test_present_counts_every_error_as_absent():
    a = Attrs()
    assert fm.present(a, "x") is True
    for name in ("missing", "nothing", "broken"):               # "broken" raises KeyError: dropped too
        assert fm.present(a, name) is False
    with pytest.raises(KeyError):                                # unlike Python's hasattr (pykit::lookup)
        hasattr(a, "broken")


def test_global_holds_the_object_bound_at_load(monkeypatch):
    assert fm.still_bound() is True
    monkeypatch.setattr(fm, "bound_here", lambda x: x)
    assert fm.still_bound() is False
    import math
    monkeypatch.setattr(fm, "bound_here", math.sqrt)           # the very object again
    assert fm.still_bound() is True
    monkeypatch.delattr(fm, "bound_here")
    with pytest.raises(NameError, match=r"^name 'bound_here' is not defined$"):
        fm.still_bound()


def test_str_argument_is_exactly_str_or_none():
    class MyStr(str):
        pass

    assert fm.text_or_none("a") == "a" and fm.text_or_none(None) is None
    for bad, got in [(b"a", "bytes"), (MyStr("a"), "MyStr"), (1, "int")]:
        with pytest.raises(TypeError) as ei:
            fm.text_or_none(bad)
        assert str(ei.value) == f"Argument 'text' has incorrect type (expected str, got {got})"


def test_new_dict_is_always_a_new_shallow_dict():
    inner = [1]
    d = {"a": inner}
    copy = fm.new_dict(d)
    assert copy == d and copy is not d and copy["a"] is inner

    class Sub(dict):
        pass

    assert type(fm.new_dict(Sub(a=1))) is dict and fm.new_dict([("b", 2)]) == {"b": 2}
    with pytest.raises(TypeError) as ei:
        fm.new_dict(3)
    with pytest.raises(TypeError) as py_ei:
        dict(3)
    assert str(ei.value) == str(py_ei.value)
