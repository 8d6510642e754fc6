// wrapper_block.hpp - the shape shared by the wrapper-block modules: a class that
// names the estimator it wraps in `_WRAPPED_CLASS` for its outside bases, takes the
// module's docstring as its own and, for a block type, goes through the block
// toolkit's `block` decorator.  Each module does its own base imports between
// `begin` and `open_class`, as their import forms differ.
#pragma once
#include "pykit/imports.hpp"

#include <vector>

namespace wrapper_block {
namespace py = pybind11;

inline constexpr const char *BLOCK_VERSION = "0.0.1";

struct Spec {
    const char *doc;             // module docstring, taken by the class too
    const char *wrapped_module;  // where the wrapped estimator is imported from
    const char *wrapped_name;
    const char *name;            // the class
    std::vector<const char *> bases;  // module globals, in order
    const char *block_id = nullptr;  // null: not a block type (no decorator)
    const char *description = nullptr;
};

// Module docstring, the wrapped class as `WrappedEstimator` and, for a block type,
// the toolkit's `block`.
inline void begin(py::module_ m, const Spec &s) {
    m.attr("__doc__") = s.doc;
    pykit::import_from(m, s.wrapped_module, s.wrapped_name, "WrappedEstimator");
    if (s.block_id) pykit::import_from(m, "quorel_ts_libs.deps.tarvin_core", "block");
}

// The class with its bases, `__doc__` and `_WRAPPED_CLASS`; members may follow.
inline pykit::Class open_class(py::module_ m, const Spec &s) {
    py::list bases;
    for (const char *b : s.bases) bases.append(m.attr(b));
    pykit::Class c(m, s.name, py::tuple(bases));
    c.attr("__doc__", m.attr("__doc__")).attr("_WRAPPED_CLASS", m.attr("WrappedEstimator"));
    return c;
}

// Creates the class and binds its name to what the decorator returns (block types).
inline py::object finish(py::module_ m, const Spec &s, pykit::Class &c) {
    py::object cls = c.finish();
    if (!s.block_id) return cls;
    py::object decorated = m.attr("block")(s.block_id, s.description, BLOCK_VERSION)(cls);
    m.attr(s.name) = decorated;
    return decorated;
}

inline py::object define(py::module_ m, const Spec &s) {
    pykit::Class c = open_class(m, s);
    return finish(m, s, c);
}

}  // namespace wrapper_block
