// quorel_ts_libs.deps.mirk.data_structures.ValueDigest - `ValueDigest`, the numeric
// summary statistics of a time series as read-only properties.  It computes
// nothing: each property asks the statistics handle given at construction, anew
// on every read.
#include "pykit/imports.hpp"

#include <string>

namespace py = pybind11;

namespace {

// What the bound functions share: the class, which `init` needs for super(), and the one attribute
// name under which `init` stores the handle and the readers find it.
struct Refs : pykit::Names {
    using Names::Names;
    pykit::ClassRef cls;
    py::str handle = name("_j_num_stats");
};

struct Stat {
    const char *name, *description;
};
// One row drives both the class docstring and a property. `name` is also the method called on the
// handle, so a new row needs a handle method of exactly that name.
const Stat STATS[] = {
    {"mean", "mean of all values in the time-series"},
    {"std", "std of all values in the time-series"},
    {"min", "min value in the time-series"},
    {"max", "max value in the time-series"},
    {"_25", "25th percentile in the time-series"},
    {"_50", "50th percentile in the time-series"},
    {"_75", "75th percentile in the time-series"},
};

std::string class_doc() {
    std::string doc =
        "\n    numeric time-series statistics object in use when describing a time-series\n\n"
        "    Attributes\n    ----------\n";
    for (const Stat &s : STATS) doc += std::string("    ") + s.name + " : float\n        " + s.description + "\n";
    return doc + "    ";
}

std::string property_doc(const Stat &s) {
    return std::string("\n        Returns\n        -------\n        float\n            ") + s.description +
           "\n        ";
}

void init(const Refs &r, py::object self, py::object tsc, py::object j_num_stats) {
    // The base initialiser runs first, so the two attributes set below stand whatever it stored
    // under those names.
    pykit::super(r.cls, self).attr("__init__")(tsc, j_num_stats);
    self.attr("_tsc") = tsc;
    self.attr(r.handle) = j_num_stats;
}

struct Reader {  // one property: the handle's method of the same name
    Refs r;
    py::str method;
};
// The handle is looked up on the instance at each read: rebinding `_j_num_stats` changes what all
// seven properties return. Reading `_25` calls `_25()` on it.
py::object read(const Reader &p, py::object self) { return self.attr(p.r.handle).attr(p.method)(); }

// `__str__` must return a str, so the result is converted here; `toString` passes on what the
// handle gave.
py::str to_str(const Refs &r, py::object self) { return py::str(self.attr(r.handle).attr("toString")()); }
py::object to_string(const Refs &r, py::object self) { return self.attr(r.handle).attr("toString")(); }

void register_value_digest(py::module_ m) {
    std::string doc = class_doc();
    pykit::Class c(m, "ValueDigest", py::make_tuple(m.attr("Stats")), doc.c_str());
    Refs r(m);
    // Set before `init` and the readers are bound with `r`, since `init` passes `r.cls` to
    // super().
    r.cls = c.ref();
    c.def("__init__", pykit::bind(r, init), py::arg("tsc"), py::arg("j_num_stats"));
    for (const Stat &s : STATS)
        c.def_property_readonly(s.name, pykit::bind(Reader{r, pykit::intern(s.name)}, read),
                                py::doc(property_doc(s).c_str()));
    c.def("__str__", pykit::bind(r, to_str));
    c.def("toString", pykit::bind(r, to_string));
    c.finish();
}

}  // namespace

PYKIT_MODULE(ValueDigest, m) {
    pykit::import_from(m, "quorel_ts_libs.deps.mirk.data_structures.Stats", "Stats");
    register_value_digest(m);
}
