// quorel_ts_libs.deps.velk.anomaly_detection.algorithms.MLP_outlier -
// `MLP_outlier`: each target column of a multivariate series is predicted from
// the other target columns by a neural-network regressor of its own, and a row's
// anomaly score is its mean squared reconstruction error over the target columns.
//
// Design notes: `MLPRegressor` and `np` are read from the module at each call;
// the regressor is built with the library's defaults (its own random start).
// Fitting calls `self._covariate_model`, scoring `self.predict`, so subclasses
// can replace either.
#include "pykit/imports.hpp"
#include "pykit/ops.hpp"

namespace py = pybind11;

namespace {

struct Refs : pykit::Names {
    using Names::Names;
    pykit::Global np = global("np"), MLPRegressor = global("MLPRegressor");
    py::str feature_columns = name("feature_columns"), target_columns = name("target_columns"),
            graph = name("graph");
};

// The target columns other than c (its first occurrence removed), in their order.
py::object inputs_of(py::handle target_columns, py::handle c) {
    py::object others = target_columns.attr("copy")();
    others.attr("remove")(c);
    return others;
}

py::object all_rows(py::handle columns) { return py::make_tuple(pykit::slice(py::none(), py::none()), columns); }

void init(const Refs &r, py::object self, py::object feature_columns, py::object target_columns) {
    self.attr(r.feature_columns) = feature_columns;
    self.attr(r.target_columns) = target_columns;
}

py::object fit(const Refs &r, py::object self, py::object X, py::object y) {
    py::dict graph;
    py::object targets = self.attr(r.target_columns);
    for (py::handle c : targets) {
        py::object src = X[all_rows(inputs_of(targets, c))];
        py::object tgt = X[all_rows(c)].attr("reshape")(-1, 1);
        graph[c] = self.attr("_covariate_model")(src, tgt);
    }
    self.attr(r.graph) = graph;
    return self;
}

py::tuple covariate_model(const Refs &r, py::object self, py::object src, py::object tgt) {
    py::object model = r.MLPRegressor();
    py::object history = model.attr("fit")(src, tgt);
    return py::make_tuple(model, history);
}

py::object predict(const Refs &r, py::object self, py::object X) {
    py::object np = r.np.get();
    py::object targets = self.attr(r.target_columns);
    py::object preds = np.attr("zeros")(py::make_tuple(X.attr("shape")[py::int_(0)], py::len(targets)));
    py::object graph = self.attr(r.graph);
    py::ssize_t i = 0;
    for (py::handle c : targets) {
        py::object p = graph[c][py::int_(0)].attr("predict")(X[all_rows(inputs_of(targets, c))]);
        if (pykit::greater(p.attr("ndim"), py::int_(1)) &&
            pykit::truthy(pykit::compare(p.attr("shape")[py::int_(1)], py::int_(1), Py_EQ)))
            p = p.attr("flatten")();
        preds[all_rows(py::int_(i++))] = p;
    }
    py::object residual = py::object(X[all_rows(targets)]) - preds;
    return np.attr("mean")(residual * residual, py::arg("axis") = 1);
}

py::object anomaly_score(const Refs &r, py::object self, py::object X) { return self.attr("predict")(X); }

void register_model(py::module_ m) {
    Refs r(m);
    pykit::Class c(m, "MLP_outlier", py::make_tuple(m.attr("BaseEstimator")));
    c.def("__init__", pykit::bind(r, init), py::arg("feature_columns") = py::none(),
          py::arg("target_columns") = py::none())
        .def("fit", pykit::bind(r, fit), py::arg("X"), py::arg("y") = py::none())
        .def("_covariate_model", pykit::bind(r, covariate_model), py::arg("src"), py::arg("tgt"))
        .def("predict", pykit::bind(r, predict), py::arg("X"))
        .def("anomaly_score", pykit::bind(r, anomaly_score), py::arg("X"));
    c.finish();
}

}  // namespace

PYKIT_MODULE(MLP_outlier, m) {
    pykit::import_from(m, "sklearn.base", "BaseEstimator");
    pykit::import_from(m, "sklearn.neural_network", "MLPRegressor");
    pykit::import(m, "numpy", "np");
    register_model(m);
}
