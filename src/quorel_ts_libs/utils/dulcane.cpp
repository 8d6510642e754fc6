// quorel_ts_libs.utils.dulcane - fixed names of the outside forecasting library's
// transforms, forecasters and interpolators, and the name of that library's model
// file beside a saved pipeline.
//
// Design notes: a name table's class attributes are what its decorator made of a
// function returning the name; the name functions themselves are not kept.
#include "pykit/imports.hpp"
#include "pykit/ops.hpp"

#include <initializer_list>
#include <string>

namespace py = pybind11;

namespace {

struct Refs : pykit::Names {
    using Names::Names;
    pykit::Global Accessors = global("Accessors");
};

py::object object_base() { return pykit::builtin("object"); }

// The decorator of a name table: calls the function it is given.
py::object call(py::object func) { return func(); }

void register_name_table(py::module_ m, const char *cls, const char *decorator,
                         std::initializer_list<const char *> names) {
    pykit::Class c(m, cls, py::make_tuple(object_base()));
    py::object deco = pykit::function(m, std::string(cls) + "." + decorator, &call, py::arg("func"));
    c.attr(decorator, deco);
    for (const char *name : names) {
        py::object fn = pykit::function(m, std::string(cls) + "." + name,
                                        [text = std::string(name)](py::object) { return py::str(text); },
                                        py::arg("self") = py::none());
        c.attr(name, deco(fn));
    }
    c.finish();
}

// The suffix is always this module's Accessors', whatever class the call came through.
py::object make_dulcane_save_filename(const Refs &r, py::object cls, py::object file_name) {
    py::object lower = file_name.attr("lower")();
    py::object suffix = r.Accessors.get().attr("DULCANE_FILENAME_APPEND");
    if (pykit::truthy(lower.attr("endswith")(".pkl")) || pykit::truthy(lower.attr("endswith")(".pickle"))) {
        py::object stem = file_name.attr("replace")(".pkl", "").attr("replace")(".pickle", "");
        py::object ext = file_name.attr("split")(".")[py::int_(-1)];
        return stem + suffix + py::str(".") + ext;
    }
    return file_name + suffix;
}

void register_accessors(py::module_ m) {
    Refs r(m);
    pykit::Class c(m, "Accessors", py::make_tuple(object_base()));
    c.attr("DULCANE_FILENAME_APPEND", py::str("_KQZRMVDC"));
    c.def_classmethod("make_dulcane_save_filename", pykit::bind(r, make_dulcane_save_filename), py::arg("file_name"));
    c.finish();
}

}  // namespace

PYKIT_MODULE(dulcane, m) {
    register_name_table(m, "Transforms", "_dulcane_transform",
                        {"difference", "fill_na", "shift", "awgn_noise", "mwgn_noise", "z_score"});
    register_name_table(m, "Forecasters", "_dulcane_forecasters", {"bats", "arima", "arma", "hw", "autoforecaster"});
    register_name_table(m, "Interpolators", "_dulcane_interpolators",
                        {"linear", "cubic", "nearest", "prev", "next", "fill"});
    register_accessors(m);
}
