// ops.hpp - the interpreter's own operations on objects, as Python code spells
// them (`bool(x)`, `isinstance`, `in`, `<`, `hasattr`-style presence, `a, b = v`),
// with Python's errors raised as C++ exceptions.
#pragma once
#include "pykit.hpp"

#include <utility>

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

// An attribute is present when reading it succeeds; an error of any kind while
// reading it (a property that raises, say) counts as absent and is dropped.
inline bool present(py::handle obj, const char *name) {
    PyObject *v = PyObject_GetAttrString(obj.ptr(), name);
    if (!v) {
        PyErr_Clear();
        return false;
    }
    Py_DECREF(v);
    return true;
}

// `a, b = value`, with the interpreter's own errors for a wrong count.
inline std::pair<py::object, py::object> unpack2(py::handle value) {
    PyObject *it = PyObject_GetIter(value.ptr());
    if (!it) {
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(value.ptr())->tp_name);
        }
        throw py::error_already_set();
    }
    py::object iter = py::reinterpret_steal<py::object>(it);
    py::object items[2];
    for (int i = 0; i < 2; ++i) {
        PyObject *x = PyIter_Next(it);
        if (!x) {
            if (PyErr_Occurred()) throw py::error_already_set();
            PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", i);
            throw py::error_already_set();
        }
        items[i] = py::reinterpret_steal<py::object>(x);
    }
    PyObject *extra = PyIter_Next(it);
    if (extra) {
        Py_DECREF(extra);
        PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
        throw py::error_already_set();
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return {items[0], items[1]};
}

}  // namespace pykit
