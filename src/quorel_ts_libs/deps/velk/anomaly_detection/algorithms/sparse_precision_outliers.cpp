// quorel_ts_libs.deps.velk.anomaly_detection.algorithms.sparse_precision_outliers
// - `AnomalyGraphLasso`: scikit-learn's GraphicalLasso fitted on normal data,
// whose fit survives the numerical failure of the graphical lasso on
// ill-conditioned data by retrying on the empirical covariance shrunk by 0.1,
// 0.2, ... (repeated addition) while the shrinkage stays below 1.0.
//
// Design notes
// - When every shrinkage fails, `fit` raises instead of returning an estimator
//   that looks fitted but holds a stale model (or none): the error has the
//   module's fixed text and the last FloatingPointError as its cause.
// - Any other failure of the base fit is logged through LOGGER.exception and
//   replaced by the fixed-text error, the original kept as its context.  Errors
//   on the retry path other than FloatingPointError propagate as they are.
// - The covariance functions and LOGGER are read from the module at each call.
#include "pykit/imports.hpp"
#include "pykit/ops.hpp"

namespace py = pybind11;

namespace {

const char *TRAINING_ERROR = "Error while training AnomalyGraphLasso";

const char *DOC_FIT =
    "Fit estimator\n\n"
    "        Parameters\n"
    "        ----------\n"
    "        X : pandas DataFrame or numpy array of shape (n_samples, n_features), required\n"
    "            Data of normal behaviour.\n\n"
    "        Returns\n"
    "        -------\n"
    "        self : the trained instance.\n        ";

struct Refs : pykit::Names {
    using Names::Names;
    pykit::Global LOGGER = global("LOGGER"), empirical_covariance = global("empirical_covariance"),
                  shrunk_covariance = global("shrunk_covariance"), graphical_lasso = global("graphical_lasso");
    py::str alpha = name("alpha"), covariance_ = name("covariance_"), precision_ = name("precision_"),
            n_iter_ = name("n_iter_");
};

// The retries, run while the base fit's FloatingPointError is being handled.
py::object refit_shrunk(const Refs &r, py::object self, py::object X) {
    py::object emp_cov = r.empirical_covariance(X);
    double shrinkage = 0.1;
    while (true) {
        try {
            py::object shrunk = r.shrunk_covariance(emp_cov, py::arg("shrinkage") = shrinkage);
            py::object result = r.graphical_lasso(shrunk, py::arg("alpha") = self.attr(r.alpha),
                                                  py::arg("return_n_iter") = true);
            self.attr(r.covariance_) = result[py::int_(0)].attr("copy")();
            self.attr(r.precision_) = result[py::int_(1)].attr("copy")();
            self.attr(r.n_iter_) = result[py::int_(2)];
            return self;
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_FloatingPointError)) throw;
            shrinkage += 0.1;
            if (!(shrinkage < 1.0)) pykit::raise_chained(e, PyExc_Exception, TRAINING_ERROR, true);
        }
    }
}

py::object fit(const Refs &r, const pykit::ClassRef &cls, py::object self, py::object X) {
    try {
        pykit::super(cls, self).attr("fit")(X);
        return self;
    } catch (py::error_already_set &e) {
        if (e.matches(PyExc_FloatingPointError))
            return pykit::while_handling(e, [&] { return refit_shrunk(r, self, X); });
        if (!e.matches(PyExc_Exception)) throw;
        pykit::while_handling(e, [&] { r.LOGGER.get().attr("exception")(e.value()); });
        pykit::raise_chained(e, PyExc_Exception, TRAINING_ERROR);
    }
}

void register_model(py::module_ m) {
    Refs r(m);
    pykit::Class c(m, "AnomalyGraphLasso", py::make_tuple(m.attr("SKLGraphLasso")), "AnomalyGraphLasso");
    pykit::ClassRef cls = c.ref();
    c.def("fit", [r, cls](py::object self, py::object X) { return fit(r, cls, self, X); }, py::arg("X"),
          py::doc(DOC_FIT));
    c.finish();
}

}  // namespace

PYKIT_MODULE(sparse_precision_outliers, m) {
    pykit::import(m, "logging");
    pykit::import_from(m, "sklearn.covariance", "GraphicalLasso", "SKLGraphLasso");
    for (const char *name : {"empirical_covariance", "shrunk_covariance", "graphical_lasso"})
        pykit::import_from(m, "sklearn.covariance", name);
    m.attr("LOGGER") = m.attr("logging").attr("getLogger")(m.attr("__name__"));
    register_model(m);
}
