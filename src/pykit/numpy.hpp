// numpy.hpp - typed views of numpy data (float64 above all) for the numeric kernels.
#pragma once
#include "pykit.hpp"
#include <pybind11/numpy.h>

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
inline DArray as_f64(py::handle obj) { return as_array<double>(obj); }
}  // namespace pykit
