// ops.hpp - the interpreter's own operations on objects, as Python code spells
// them (`bool(x)`, `isinstance`, `in`, `<`, `hasattr`-style presence,
// `getattr(x, name, None)`, `a, b = v`, `slice(a, b)`, `f(*args, **named, **extra)`,
// the `with` statement, the body of an `except` block), with Python's errors
// raised as C++ exceptions.
#pragma once
#include "pykit.hpp"

#include <type_traits>
#include <utility>
#include <vector>

namespace pykit {

namespace detail {
inline bool check(int r) {
    if (r < 0) throw py::error_already_set();
    return r == 1;
}
}  // namespace detail

inline bool truthy(py::handle obj) { return detail::check(PyObject_IsTrue(obj.ptr())); }
inline bool is_instance(py::handle obj, py::handle cls) { return detail::check(PyObject_IsInstance(obj.ptr(), cls.ptr())); }
inline bool contains(py::handle seq, py::handle item) { return detail::check(PySequence_Contains(seq.ptr(), item.ptr())); }
inline bool less(py::handle a, py::handle b) {  // a < b
    return detail::check(PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_LT));
}
// `a <op> b` (op: Py_LT, Py_LE, Py_EQ, Py_NE, Py_GT, Py_GE) as an expression: the
// result object itself, so numpy arrays compare element by element.
inline py::object compare(py::handle a, py::handle b, int op) {
    PyObject *r = PyObject_RichCompare(a.ptr(), b.ptr(), op);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}
inline bool greater(py::handle a, py::handle b) {  // a > b
    return detail::check(PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_GT));
}

// The test `b in seq` makes of an item a of seq (and list.index and count): the
// same object, else `a == b` taken as a truth value (so a NaN matches itself).
inline bool same_or_equal(py::handle a, py::handle b) {
    return detail::check(PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ));
}

// a % b and a ** b (pybind11's objects spell + - * / themselves, not these two).
inline py::object mod(py::handle a, py::handle b) {
    PyObject *r = PyNumber_Remainder(a.ptr(), b.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}
inline py::object pow(py::handle a, py::handle b) {
    PyObject *r = PyNumber_Power(a.ptr(), b.ptr(), Py_None);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// a += b as an expression: what the statement binds to a (a itself when a's type
// adds in place, as lists and numpy arrays do).
inline py::object iadd(py::handle a, py::handle b) {
    PyObject *r = PyNumber_InPlaceAdd(a.ptr(), b.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// C++ running out of memory in the calling module's code (std::bad_alloc, and
// std::length_error: a size no container can hold) reported as the interpreter
// reports it, MemoryError(), not with the C++ text ("std::bad_alloc").  Call it
// once in the module's init; it applies to that module only.
inline void plain_memory_errors() {
    py::register_local_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const std::bad_alloc &) {
            PyErr_NoMemory();
        } catch (const std::length_error &) {
            PyErr_NoMemory();
        }
    });
}

// Presence of an attribute, two ways with one meaning each (pybind11's
// py::hasattr, which drops every error yet reads like Python's hasattr, is not
// used by the modules):
// - present(obj, name): reading obj.<name> succeeds; an error of any kind while
//   reading it (a property that raises, say) counts as absent and is dropped.  For
//   the tests where an attribute that cannot be read counts as missing.
// - lookup(obj, name): getattr(obj, name, None); bool(lookup(obj, name)) is Python's
//   hasattr(obj, name): only AttributeError counts as absent (a null object), any
//   other error propagates.  For every hasattr and getattr(obj, name, None).
inline bool present(py::handle obj, const char *name) {
    PyObject *v = PyObject_GetAttrString(obj.ptr(), name);
    if (!v) {
        PyErr_Clear();
        return false;
    }
    Py_DECREF(v);
    return true;
}
inline py::object lookup(py::handle obj, py::handle name) {
    PyObject *v = PyObject_GetAttr(obj.ptr(), name.ptr());
    if (!v) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
    }
    return py::reinterpret_steal<py::object>(v);
}
inline py::object lookup(py::handle obj, const char *name) { return lookup(obj, py::str(name)); }

namespace detail {
// obj.<name>, bound, when it is no longer `ours` (the function the class was made
// with): a subclass, the class or the instance replaced it.  An empty object while
// obj.<name> is still ours.
inline py::object replaced_method(py::handle obj, py::handle name, py::handle ours) {
    PyObject *m = PyObject_GetAttr(obj.ptr(), name.ptr());
    if (!m) throw py::error_already_set();
    py::object method = py::reinterpret_steal<py::object>(m);
    if (PyMethod_Check(m) && PyMethod_GET_SELF(m) == obj.ptr() && PyMethod_GET_FUNCTION(m) == ours.ptr())
        return py::object();
    return method;
}
}  // namespace detail

// "Is obj.<name> still the class's own method?", the one way the modules ask it.
// The table holds the functions a class was made with, by name: made before the
// class and captured by its method bodies, filled by take(cls) once the class
// exists (copies share one table).  A method body then calls a sibling as
//     r.own.call(self, name, sibling_body, args...);
// which is, spelled out (where the two calls take different arguments),
//     if (py::object m = r.own.replaced(self, name)) return m(args...);  // replaced
//     return sibling_body(args...);                                      // ours: direct
// A name the class was not made with counts as replaced, so the interpreter's
// lookup decides.  Static methods are asked with replaced_static.
class OwnMethods {
public:
    void take(py::handle cls) {
        for (auto item : cls.attr("__dict__").attr("items")()) {
            py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
            if (PyFunction_Check(kv[1].ptr())) (*fns_)[kv[0]] = kv[1];
            if (Py_IS_TYPE(kv[1].ptr(), &PyStaticMethod_Type)) {
                py::object fn = kv[1].attr("__func__");
                if (PyFunction_Check(fn.ptr())) (*statics_)[kv[0]] = fn;
            }
        }
    }
    // obj.<name> when a subclass, the class or the instance replaced the static
    // method the class was made with; empty while obj.<name> is still that function.
    py::object replaced_static(py::handle obj, py::handle name) const {
        PyObject *ours = PyDict_GetItemWithError(statics_->ptr(), name.ptr());
        if (!ours && PyErr_Occurred()) throw py::error_already_set();
        PyObject *m = PyObject_GetAttr(obj.ptr(), name.ptr());
        if (!m) throw py::error_already_set();
        py::object found = py::reinterpret_steal<py::object>(m);
        return found.ptr() == ours ? py::object() : found;
    }
    // obj.<name>, bound, when a subclass, the class or the instance replaced it (to
    // be called through the interpreter); empty while it is the class's own, so its
    // C++ body may be called directly.  Reading obj.<name> raises as the interpreter
    // does (AttributeError when there is none).
    py::object replaced(py::handle obj, py::handle name) const {
        PyObject *ours = PyDict_GetItemWithError(fns_->ptr(), name.ptr());
        if (!ours && PyErr_Occurred()) throw py::error_already_set();
        return detail::replaced_method(obj, name, ours ? py::handle(ours) : py::handle(Py_None));
    }
    // obj.<name>(args...): through the interpreter when it was replaced, else
    // body(args...), the method's C++ body, directly (None for a body that returns
    // nothing).
    template <class Body, class... A> py::object call(py::handle obj, py::handle name, Body &&body, A &&...args) const {
        if (py::object m = replaced(obj, name)) return m(std::forward<A>(args)...);
        if constexpr (std::is_void_v<std::invoke_result_t<Body &, A &&...>>) {
            body(std::forward<A>(args)...);
            return py::none();
        } else {
            return body(std::forward<A>(args)...);
        }
    }

private:
    std::shared_ptr<py::dict> fns_ = std::make_shared<py::dict>();
    std::shared_ptr<py::dict> statics_ = std::make_shared<py::dict>();
};

// `a, b, ... = value` into n objects, with the interpreter's own errors for a
// wrong count.
inline std::vector<py::object> unpack(py::handle value, size_t n) {
    PyObject *it = PyObject_GetIter(value.ptr());
    if (!it) {
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(value.ptr())->tp_name);
        }
        throw py::error_already_set();
    }
    py::object iter = py::reinterpret_steal<py::object>(it);
    std::vector<py::object> items(n);
    for (size_t i = 0; i < n; ++i) {
        PyObject *x = PyIter_Next(it);
        if (!x) {
            if (PyErr_Occurred()) throw py::error_already_set();
            PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected %zu, got %zu)", n, i);
            throw py::error_already_set();
        }
        items[i] = py::reinterpret_steal<py::object>(x);
    }
    PyObject *extra = PyIter_Next(it);
    if (extra) {
        Py_DECREF(extra);
        PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zu)", n);
        throw py::error_already_set();
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return items;
}
inline std::pair<py::object, py::object> unpack2(py::handle value) {
    auto items = unpack(value, 2);
    return {std::move(items[0]), std::move(items[1])};
}

// list(iterable): always a new list (py::list(v) hands back v itself when it is one).
inline py::list new_list(py::handle iterable) {
    PyObject *l = PySequence_List(iterable.ptr());
    if (!l) throw py::error_already_set();
    return py::reinterpret_steal<py::list>(l);
}

// dict(mapping): always a new dict (py::dict(v) hands back v itself when it is
// one); a dict is copied as dict.copy() copies it, shallow.
inline py::dict new_dict(py::handle mapping) {
    PyObject *dict_type = reinterpret_cast<PyObject *>(&PyDict_Type);
    PyObject *d = PyDict_Check(mapping.ptr()) ? PyDict_Copy(mapping.ptr()) : PyObject_CallOneArg(dict_type, mapping.ptr());
    if (!d) throw py::error_already_set();
    return py::reinterpret_steal<py::dict>(d);
}

// slice(start, stop[, step]), as the built-in makes it.
inline py::object slice(py::handle start, py::handle stop, py::handle step = py::none()) {
    PyObject *s = PySlice_New(start.ptr(), stop.ptr(), step.ptr());
    if (!s) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(s);
}

namespace detail {
// func as the interpreter names it in call errors: "module.qualname()", or
// "qualname()" for a built-in or a module of None, or str(func) without a
// __qualname__; built from public calls (the interpreter's own is private), and
// kept out of line, as only errors need it.
[[gnu::cold, gnu::noinline]] inline py::object function_str(py::handle func) {
    py::object qualname = lookup(func, "__qualname__");
    if (!qualname) return py::str(func);
    py::object module = lookup(func, "__module__");
    const bool qualified = module && !module.is_none() &&
                           detail::check(PyObject_RichCompareBool(module.ptr(), py::str("builtins").ptr(), Py_NE));
    PyObject *s = qualified ? PyUnicode_FromFormat("%S.%S()", module.ptr(), qualname.ptr())
                            : PyUnicode_FromFormat("%S()", qualname.ptr());
    if (!s) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(s);
}
}  // namespace detail

// func(*args, **named, **extra), as the interpreter makes that call: `extra` is
// any mapping (an object with keys() and item access), else the interpreter's
// TypeError ("X() argument after ** must be a mapping, not NoneType"); a key that
// `named` already holds raises "X() got multiple values for keyword argument 'k'",
// and a key that is not a str "keywords must be strings", all before func runs.
// `named` is left as it was.
inline py::object call_kw(py::handle func, py::tuple args, py::dict named, py::handle extra) {
    py::dict kw = py::reinterpret_steal<py::dict>(PyDict_Copy(named.ptr()));
    if (!kw) throw py::error_already_set();
    PyObject *keys = PyMapping_Keys(extra.ptr());
    if (!keys) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        PyErr_Format(PyExc_TypeError, "%U argument after ** must be a mapping, not %.200s", detail::function_str(func).ptr(),
                     Py_TYPE(extra.ptr())->tp_name);
        throw py::error_already_set();
    }
    for (py::handle key : py::reinterpret_steal<py::object>(keys)) {
        if (detail::check(PyDict_Contains(kw.ptr(), key.ptr()))) {
            PyErr_Format(PyExc_TypeError, "%U got multiple values for keyword argument '%S'", detail::function_str(func).ptr(),
                         key.ptr());
            throw py::error_already_set();
        }
        kw[key] = extra[key];
    }
    for (auto item : kw)
        if (!PyUnicode_Check(item.first.ptr())) raise(PyExc_TypeError, "keywords must be strings");
    PyObject *r = PyObject_Call(func.ptr(), args.ptr(), kw.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// body() run as inside `except` for the caught error e: sys.exc_info() (and so
// logger.exception) sees e with its traceback, and an error that body raises gets
// e as __context__.  The exception handled before is restored afterwards.
template <class F> decltype(auto) while_handling(const py::error_already_set &e, F &&body) {
    py::object value = e.value();
    if (e.trace()) PyException_SetTraceback(value.ptr(), e.trace().ptr());
    struct Restore {
        PyObject *outer;
        ~Restore() {
            PyErr_SetHandledException(outer);
            Py_XDECREF(outer);
        }
    } restore{PyErr_GetHandledException()};
    PyErr_SetHandledException(value.ptr());
    return body();
}

namespace detail {
// The interpreter's special-method lookup (on the type, along its MRO), bound to obj.
inline py::object lookup_special(py::handle obj, const char *name) {
    PyTypeObject *type = Py_TYPE(obj.ptr());
    py::str key(name);
    PyObject *mro = type->tp_mro;
    for (Py_ssize_t i = 0, n = mro ? PyTuple_GET_SIZE(mro) : 0; i < n; ++i) {
        PyObject *dict = reinterpret_cast<PyTypeObject *>(PyTuple_GET_ITEM(mro, i))->tp_dict;
        PyObject *attr = dict ? PyDict_GetItemWithError(dict, key.ptr()) : nullptr;
        if (!attr && PyErr_Occurred()) throw py::error_already_set();
        if (!attr) continue;
        descrgetfunc get = Py_TYPE(attr)->tp_descr_get;
        if (!get) return py::reinterpret_borrow<py::object>(attr);
        PyObject *bound = get(attr, obj.ptr(), reinterpret_cast<PyObject *>(type));
        if (!bound) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(bound);
    }
    return py::object();
}
// Calls exit(type, value, traceback) while `e` is the exception being handled,
// as the interpreter does, so an error raised by __exit__ gets e as __context__.
inline py::object exit_with(const py::object &exit, const py::error_already_set &e) {
    return while_handling(e, [&] { return exit(e.type(), e.value(), e.trace() ? e.trace() : py::none()); });
}
}  // namespace detail

// `with manager as value: body(value)`: __enter__ and __exit__ are looked up on the
// type; on an error in body, __exit__(type, value, traceback) decides: a true
// result swallows the error (with_ returns false), else it propagates.  A plain
// C++ exception from body is first turned into the Python exception pybind11
// would raise for it.  Returns true when the body ran to its end.
template <class F> bool with_(py::handle manager, F &&body) {
    py::object enter = detail::lookup_special(manager, "__enter__");
    if (!enter)
        raise(PyExc_TypeError, "'" + std::string(Py_TYPE(manager.ptr())->tp_name) +
                                   "' object does not support the context manager protocol");
    py::object exit = detail::lookup_special(manager, "__exit__");
    if (!exit)
        raise(PyExc_TypeError, "'" + std::string(Py_TYPE(manager.ptr())->tp_name) +
                                   "' object does not support the context manager protocol (missed __exit__ method)");
    py::object value = enter();
    auto failed = [&](const py::error_already_set &e) {
        if (truthy(detail::exit_with(exit, e))) return false;
        throw e;
    };
    try {
        body(value);
    } catch (py::error_already_set &e) {
        return failed(e);
    } catch (...) {
        py::detail::translate_exception(std::current_exception());
        return failed(py::error_already_set());
    }
    exit(py::none(), py::none(), py::none());
    return true;
}

}  // namespace pykit
