// numpy.hpp - float64 views of numpy data for the numeric kernels.
#pragma once
#include "pykit.hpp"
#include <pybind11/numpy.h>

#include <algorithm>
#include <string>
#include <vector>

namespace pykit {
// C-contiguous float64 array.
using DArray = py::array_t<double, py::array::c_style | py::array::forcecast>;

// A view of obj when it is already C-contiguous float64 (no copy), else numpy's
// own conversion (with numpy's own errors for what cannot be converted).
inline DArray as_f64(py::handle obj) {
    if (DArray::check_(obj)) return py::reinterpret_borrow<DArray>(obj);
    return py::module_::import("numpy")
        .attr("ascontiguousarray")(obj, py::arg("dtype") = "float64")
        .cast<DArray>();
}

// A new one-dimensional float64 array holding v.
inline py::array_t<double> to_array(const std::vector<double> &v) {
    py::array_t<double> a(v.size());
    std::copy(v.begin(), v.end(), a.mutable_data());
    return a;
}

// Whether obj.dtype is the native numpy dtype named `name` ("float32", "int64", ...).
inline bool dtype_is(py::handle obj, const char *name) { return std::string(py::str(obj.attr("dtype"))) == name; }
}  // namespace pykit
