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
}  // namespace pykit
