// imports.hpp - what a module body does with names: `import x as y` and
// `from x import y` at load (with the interpreter's own ImportError for a missing
// name), and `Names`, the base of a module's table of names read at call time
// plus the interned attribute names its hot paths use.
#pragma once
#include "messages.hpp"

#include <string>
#include <utility>

namespace pykit {

// An interned str, for attribute and key names used on every call
// (obj.attr(name) then costs no new string).
inline py::str intern(const char *s) {
    PyObject *p = PyUnicode_InternFromString(s);
    if (!p) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(p);
}

namespace detail {
// Leading dots of a relative name give the level, as in `from ..pkg import x`.
inline std::pair<std::string, int> split_level(const char *module) {
    int level = 0;
    while (module[level] == '.') ++level;
    return {module + level, level};
}
inline py::object import_level(py::module_ m, const std::string &name, py::handle fromlist, int level) {
    py::object globals = py::reinterpret_borrow<py::object>(PyModule_GetDict(m.ptr()));
    py::str n(name);
    PyObject *mod = PyImport_ImportModuleLevelObject(n.ptr(), globals.ptr(), nullptr, fromlist.ptr(), level);
    if (!mod) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(mod);
}
// IMPORT_FROM: the attribute, else the submodule already imported under that
// name, else ImportError as the interpreter words it.
inline py::object import_from_module(py::handle mod, const char *name) {
    if (PyObject *v = PyObject_GetAttrString(mod.ptr(), name)) return py::reinterpret_steal<py::object>(v);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    py::object pkg = py::getattr(mod, "__name__", py::none());
    if (PyUnicode_Check(pkg.ptr())) {
        py::str full = py::str(pkg) + py::str(".") + py::str(name);
        PyObject *sub = PyDict_GetItemWithError(PyImport_GetModuleDict(), full.ptr());
        if (sub) return py::reinterpret_borrow<py::object>(sub);
        if (PyErr_Occurred()) throw py::error_already_set();
    }
    py::object path = py::getattr(mod, "__file__", py::none());
    py::str msg = PyUnicode_Check(path.ptr())
        ? py::str("cannot import name {!r} from {!r} ({})").format(name, pkg, path)
        : py::str("cannot import name {!r} from {!r} (unknown location)").format(name, pkg);
    PyErr_SetImportError(msg.ptr(), pkg.ptr(), path.ptr());
    throw py::error_already_set();
}
}  // namespace detail

// `import module` (binds the top package, as Python does) or `import module as
// alias` (binds the module itself) in m's body; returns what was bound.  A name
// starting with dots is relative to m's package.
inline py::object import(py::module_ m, const char *module, const char *alias = nullptr) {
    auto [name, level] = detail::split_level(module);
    py::object top = detail::import_level(m, name, py::none(), level);
    py::object bound = top;
    std::string bind = name.substr(0, name.find('.'));
    if (alias) {  // the submodule itself: one IMPORT_FROM per dotted component
        for (size_t at = name.find('.'); at != std::string::npos;) {
            size_t next = name.find('.', at + 1);
            bound = detail::import_from_module(bound, name.substr(at + 1, next - at - 1).c_str());
            at = next;
        }
        bind = alias;
    }
    m.attr(bind.c_str()) = bound;
    return bound;
}

// `from module import name [as alias]` in m's body; returns the object bound.
inline py::object import_from(py::module_ m, const char *module, const char *name, const char *alias = nullptr) {
    auto [mod_name, level] = detail::split_level(module);
    py::object mod = detail::import_level(m, mod_name, py::make_tuple(name), level);
    py::object value = detail::import_from_module(mod, name);
    m.attr(alias ? alias : name) = value;
    return value;
}

// `from module import name` run inside a function body (an import made only
// when the function runs): the object, bound nowhere.  Absolute module names;
// each call reads the attribute afresh, so a patched module attribute is seen.
inline py::object from_import(const char *module, const char *name) {
    py::str mod_name(module);
    py::tuple fromlist = py::make_tuple(name);
    PyObject *mod = PyImport_ImportModuleLevelObject(mod_name.ptr(), nullptr, nullptr, fromlist.ptr(), 0);
    if (!mod) throw py::error_already_set();
    return detail::import_from_module(py::reinterpret_steal<py::object>(mod), name);
}

// Base of a module's table of names:
//
//     struct Refs : pykit::Names {
//         using Names::Names;
//         pykit::Global np = global("np");        // module global, read at each use
//         pykit::Catalog cat = catalog();          // Messages + logger, read at each use
//         py::str steps = name("steps");           // interned attribute name
//     };
//
// One table is made in the module body and captured by the functions that use
// it (never kept in a C++ static: its objects must die with the interpreter).
class Names {
public:
    explicit Names(py::module_ m) : module_(std::move(m)) {}
    const py::module_ &module() const { return module_; }

protected:
    Global global(const char *name) const { return Global(module_, name); }
    Catalog catalog(const char *cls = "Messages", const char *logger = "logger") const {
        return Catalog(module_, cls, logger);
    }
    static py::str name(const char *s) { return intern(s); }

private:
    py::module_ module_;
};

}  // namespace pykit
