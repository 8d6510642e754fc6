// wrapper_block.hpp - the shape shared by the wrapper-block modules: a class that
// names the estimator it wraps in `_WRAPPED_CLASS` for its outside bases, takes the
// module's docstring as its own and, for a block type, goes through the block
// toolkit's `block` decorator.  Each module does its own base imports between
// `begin` and `open_class`, as their import forms differ.
#pragma once
#include "pykit/imports.hpp"

#include <utility>
#include <vector>

namespace wrapper_block {
namespace py = pybind11;

inline constexpr const char *BLOCK_VERSION = "0.0.1";

// What a wrapper-block module publishes, every field set by name (most are texts,
// which a positional list would let trade places unnoticed):
//     const auto WRAPPER = wrapper_block::WrapperClass()
//         .doc("...").wrapped_module("...").wrapped_name("...").name("...").bases({"...", "..."})
//         .block_id("...").description("...");  // block types only
class WrapperClass {
public:
    // module docstring, taken by the class too
    WrapperClass &doc(const char *text) { return set(doc_, text); }
    // where the wrapped estimator is imported from, and its name there
    WrapperClass &wrapped_module(const char *module) { return set(wrapped_module_, module); }
    WrapperClass &wrapped_name(const char *name) { return set(wrapped_name_, name); }
    // the class, and its bases (module globals, in order)
    WrapperClass &name(const char *name) { return set(name_, name); }
    WrapperClass &bases(std::vector<const char *> names) { return set(bases_, std::move(names)); }
    // a block type's id and description for the decorator (none: not a block type)
    WrapperClass &block_id(const char *id) { return set(block_id_, id); }
    WrapperClass &description(const char *text) { return set(description_, text); }

private:
    template <class T, class V> WrapperClass &set(T &field, V &&value) {
        field = std::forward<V>(value);
        return *this;
    }
    friend void begin(py::module_ m, const WrapperClass &w);
    friend pykit::Class open_class(py::module_ m, const WrapperClass &w);
    friend py::object finish(py::module_ m, const WrapperClass &w, pykit::Class &c);

    const char *doc_ = nullptr, *wrapped_module_ = nullptr, *wrapped_name_ = nullptr, *name_ = nullptr;
    std::vector<const char *> bases_;
    const char *block_id_ = nullptr, *description_ = nullptr;
};

// Module docstring, the wrapped class as `WrappedEstimator` and, for a block type,
// the toolkit's `block`.
inline void begin(py::module_ m, const WrapperClass &w) {
    m.attr("__doc__") = w.doc_;
    pykit::import_from(m, w.wrapped_module_, w.wrapped_name_, "WrappedEstimator");
    if (w.block_id_) pykit::import_from(m, "quorel_ts_libs.deps.tarvin_core", "block");
}

// The class with its bases, `__doc__` and `_WRAPPED_CLASS`; members may follow.
inline pykit::Class open_class(py::module_ m, const WrapperClass &w) {
    py::list bases;
    for (const char *b : w.bases_) bases.append(m.attr(b));
    pykit::Class c(m, w.name_, py::tuple(bases));
    c.attr("__doc__", m.attr("__doc__")).attr("_WRAPPED_CLASS", m.attr("WrappedEstimator"));
    return c;
}

// Creates the class and binds its name to what the decorator returns (block types).
inline py::object finish(py::module_ m, const WrapperClass &w, pykit::Class &c) {
    py::object cls = c.finish();
    if (!w.block_id_) return cls;
    py::object decorated = m.attr("block")(w.block_id_, w.description_, BLOCK_VERSION)(cls);
    m.attr(w.name_) = decorated;
    return decorated;
}

inline py::object define(py::module_ m, const WrapperClass &w) {
    pykit::Class c = open_class(m, w);
    return finish(m, w, c);
}

}  // namespace wrapper_block
