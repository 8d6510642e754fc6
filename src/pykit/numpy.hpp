// numpy.hpp - typed views of numpy data (float64 above all) for the numeric kernels.
#pragma once
#include "pykit.hpp"
#include <pybind11/numpy.h>

#include <algorithm>
#include <string>
#include <vector>

namespace pykit {
// C-contiguous array of T.
template <class T> using Array = py::array_t<T, py::array::c_style | py::array::forcecast>;
using DArray = Array<double>;  // float64

// A view of obj when it is already a C-contiguous array of T (no copy), else
// numpy's own conversion (with numpy's own errors for what cannot be converted).
template <class T> Array<T> as_array(py::handle obj) {
    if (Array<T>::check_(obj)) return py::reinterpret_borrow<Array<T>>(obj);
    return py::module_::import("numpy")
        .attr("ascontiguousarray")(obj, py::arg("dtype") = py::dtype::of<T>())
        .template cast<Array<T>>();
}

// A new one-dimensional float64 array holding v.
inline py::array_t<double> to_array(const std::vector<double> &v) {
    py::array_t<double> a(v.size());
    std::copy(v.begin(), v.end(), a.mutable_data());
    return a;
}

// Whether obj.dtype is the native numpy dtype named `name` ("float32", "int64", ...).
inline bool dtype_is(py::handle obj, const char *name) { return std::string(py::str(obj.attr("dtype"))) == name; }
inline DArray as_f64(py::handle obj) { return as_array<double>(obj); }

// The value of a real number that numpy and the interpreter both take at face
// value in float64 arithmetic and comparisons: a Python int, float or bool (or a
// subclass: numpy's float64 is one) or a numpy integer or float scalar of at most
// 64 bits.  False for anything else (None, str, complex, arrays, an extended long
// double, other objects) and for an int beyond the float64 range: the caller
// leaves those to the interpreter's own operations, with their results and errors.
inline bool real_value(py::handle v, double &out) {
    PyObject *o = v.ptr();
    if (PyFloat_Check(o)) {
        out = PyFloat_AS_DOUBLE(o);
        return true;
    }
    if (!PyLong_Check(o)) {
        py::object np = py::module_::import("numpy");
        const int integer = PyObject_IsInstance(o, np.attr("integer").ptr());
        const int floating = integer == 1 ? 0 : PyObject_IsInstance(o, np.attr("floating").ptr());
        if (integer < 0 || floating < 0) throw py::error_already_set();
        if (!integer && !(floating && PyLong_AsLong(py::object(v.attr("itemsize")).ptr()) <= 8)) return false;
    }
    out = PyLong_Check(o) ? PyLong_AsDouble(o) : PyFloat_AsDouble(o);
    if (out == -1.0 && PyErr_Occurred()) {  // an int too large for a double
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw py::error_already_set();
        PyErr_Clear();
        return false;
    }
    return true;
}

// numpy's buffer size in the calling thread (np.getbufsize(), 8192 unless changed
// by np.setbufsize): numpy's sums, means and variances add one buffer of that many
// values at a time, so a native reduction that stands in for one reads it on each
// call.  Read through numpy's own C function geterrobj where it has one (numpy
// 1.x; getbufsize reads its first element), at a third of the Python getter's cost.
class NumpyBufsize {
public:
    explicit NumpyBufsize(py::handle numpy)
        : get_(py::hasattr(numpy, "geterrobj") ? numpy.attr("geterrobj") : numpy.attr("getbufsize")) {}
    std::ptrdiff_t operator()() const {
        auto v = py::reinterpret_steal<py::object>(PyObject_CallNoArgs(get_.ptr()));
        if (!v) throw py::error_already_set();
        PyObject *size = v.ptr();
        if (PyList_CheckExact(size) && PyList_GET_SIZE(size) > 0) size = PyList_GET_ITEM(size, 0);
        const Py_ssize_t n = PyLong_AsSsize_t(size);
        if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
        return n;
    }
private:
    py::object get_;
};

// numpy's MemoryError for an array of `shape` and `dtype` that cannot be had ("Unable
// to allocate 16.0 TiB for an array with shape (1099511627776,) and data type
// complex128"), for native buffers that stand in for that array: raise it where
// std::bad_alloc would otherwise reach the user as "std::bad_alloc".
[[noreturn]] inline void raise_array_memory_error(py::tuple shape, py::handle dtype) {
    const py::dtype dt = py::dtype::from_args(py::reinterpret_borrow<py::object>(dtype));
    py::object make;
    try {
        // numpy names this error class only privately, and the public way to get it,
        // numpy allocating the array itself, may succeed (or take the memory) where our
        // buffers failed: the private class, whose presence a test checks
        make = py::module_::import("numpy.core._exceptions").attr("_ArrayMemoryError");
    } catch (py::error_already_set &) {  // a numpy without it: a plain MemoryError in its words
        raise(PyExc_MemoryError, "Unable to allocate an array with shape " + std::string(py::str(shape)) +
                                     " and data type " + std::string(py::str(py::handle(dt))));
    }
    raise_exception(make(shape, dt));
}
}  // namespace pykit
