// quorel_ts_libs.utils.dulcane - fixed names of the outside forecasting library's
// transforms, forecasters and interpolators, and the name of that library's model
// file beside a saved pipeline.
#include "pykit/pykit.hpp"

namespace py = pybind11;

namespace {

py::object object_base() { return pykit::builtin("object"); }

// A name table: a decorator that calls the function it is given, then one str
// attribute per name, each the value the decorator made of a function returning
// that name (the name functions themselves are not kept).
void add_name_table(py::module_ &m, const char *cls, const char *decorator,
                    std::initializer_list<const char *> names) {
    pykit::Class c(m, cls, py::make_tuple(object_base()));
    py::object deco = pykit::function(m, std::string(cls) + "." + decorator,
                                      [](py::object func) { return func(); }, py::arg("func"));
    c.attr(decorator, deco);
    for (const char *name : names) {
        py::object fn = pykit::function(m, std::string(cls) + "." + name,
                                        [n = std::string(name)](py::object) { return py::str(n); },
                                        py::arg("self") = py::none());
        c.attr(name, deco(fn));
    }
    c.finish();
}

void add_accessors(py::module_ &m) {
    pykit::Class c(m, "Accessors", py::make_tuple(object_base()));
    c.attr("DULCANE_FILENAME_APPEND", py::str("_KQZRMVDC"));
    // The suffix is always this module's Accessors', whatever class the call came through.
    pykit::Global accessors(m, "Accessors");
    c.def_classmethod("make_dulcane_save_filename", [accessors](py::object cls, py::object file_name) {
        py::object lower = file_name.attr("lower")();
        py::object suffix = accessors.get().attr("DULCANE_FILENAME_APPEND");
        if (py::bool_(lower.attr("endswith")(".pkl")) || py::bool_(lower.attr("endswith")(".pickle"))) {
            py::object stem = file_name.attr("replace")(".pkl", "").attr("replace")(".pickle", "");
            py::object ext = file_name.attr("split")(".")[py::int_(-1)];
            return stem + suffix + py::str(".") + ext;
        }
        return file_name + suffix;
    }, py::arg("file_name"));
    c.finish();
}

}  // namespace

PYKIT_MODULE(dulcane, m) {
    add_name_table(m, "Transforms", "_dulcane_transform",
                   {"difference", "fill_na", "shift", "awgn_noise", "mwgn_noise", "z_score"});
    add_name_table(m, "Forecasters", "_dulcane_forecasters", {"bats", "arima", "arma", "hw", "autoforecaster"});
    add_name_table(m, "Interpolators", "_dulcane_interpolators",
                   {"linear", "cubic", "nearest", "prev", "next", "fill"});
    add_accessors(m);
}
