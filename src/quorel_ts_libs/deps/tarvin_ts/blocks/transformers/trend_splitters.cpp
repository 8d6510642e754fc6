// quorel_ts_libs.deps.tarvin_ts.blocks.transformers.trend_splitters - `Regression`, the
// segmentation block whose transform is the time-series library's regression
// segmenter.  The block hands its settings to the segmenter base and names the
// transform; the base does the rest.  The transform is looked up afresh on each
// read, from the module's `mirk`, so a replaced library function is seen at once.
#include "pykit/imports.hpp"

namespace py = pybind11;

namespace {

struct Refs : pykit::Names {
    using Names::Names;
    pykit::Global mirk = global("mirk");
    py::str functions = name("functions"), segmenters = name("segmenters"), regression = name("regression");
};

void init(const pykit::ClassRef &cls, py::object self, py::object max_error, py::object skip,
          py::object use_relative, py::tuple args, py::kwargs kwargs) {
    pykit::super(cls, self).attr("__init__")(*args, py::arg("max_error") = max_error, py::arg("skip") = skip,
                                             py::arg("use_relative") = use_relative, **kwargs);
}

py::object get_transform(const Refs &r, py::object self) {
    return r.mirk.get().attr(r.functions).attr(r.segmenters).attr(r.regression);
}

void register_regression(py::module_ m) {
    Refs r(m);
    pykit::Class c(m, "Regression", py::make_tuple(m.attr("MirkSegmenterBase")));
    c.def("__init__", pykit::bind(c.ref(), init), py::arg("max_error"), py::arg("skip"),
          py::arg("use_relative") = false, pykit::varargs("args"));
    c.def_property_readonly("_get_transform", pykit::bind(r, get_transform));
    py::object cls = c.finish();
    m.attr("Regression") = m.attr("block")("99f002b3-9a6d-4fbf-b89f-be276d2364bz", "Regression Based Segmentation",
                                           "0.0.1")(cls);
}

}  // namespace

PYKIT_MODULE(trend_splitters, m) {
    pykit::import_from(m, "quorel_ts_libs.deps.tarvin_core", "block");
    pykit::import(m, "quorel_ts_libs.deps.mirk", "mirk");
    pykit::import_from(m, "quorel_ts_libs.deps.tarvin_ts.blocks.transformers.mirk_transform_base", "MirkSegmenterBase");
    register_regression(m);
}
