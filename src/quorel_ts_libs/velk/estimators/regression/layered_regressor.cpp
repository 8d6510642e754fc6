// quorel_ts_libs.velk.estimators.regression.layered_regressor - `StackRegressor`,
// a two-level stacking regressor: base regressors fitted on all rows, their
// in-sample predictions placed beside the features (or alone), and a meta
// regressor fitted on that.
//
// Design notes: `np`, `clone` and `sparse` are read from the module dict at each
// call, as Python code would; the meta features go through
// `self._generate_meta_features`, so a subclass that replaces it changes both fit
// and predict.  Importing the module silences DeprecationWarning and FutureWarning
// for the whole process (the ensembles built on it are noisy under both).
#include "pykit/imports.hpp"
#include "pykit/ops.hpp"

namespace py = pybind11;

namespace {

using pykit::truthy;

struct Refs : pykit::Names {
    using Names::Names;
    pykit::Global np = global("np"), clone = global("clone"), sparse = global("sparse");
    py::str base_models = name("base_models"), meta_model = name("meta_model"),
            base_models_ = name("base_models_"), meta_model_ = name("meta_model_"), refit = name("refit"),
            use_meta_features_only = name("use_meta_features_only"), fit = name("fit"), predict = name("predict"),
            generate = name("_generate_meta_features");
};

const char *MODULE_DOC = "Stacking regressor: StackRegressor.";
const char *CLASS_DOC =
    "\n    Two-level stacking regressor.\n\n"
    "    Parameters\n    ----------\n"
    "    base_models : list of regressors\n"
    "        Fitted on all rows; their predictions, in list order, are the meta features.\n"
    "    meta_model : regressor\n"
    "        Fitted on the meta input and used for the final prediction.\n"
    "    use_meta_features_only : bool, default True\n"
    "        True: the meta input is X with the meta features appended on the right;\n"
    "        False: the meta features alone.\n"
    "    refit : bool, default True\n"
    "        True: fit works on unfitted clones of the given estimators;\n"
    "        False: fit fits the given estimators themselves.\n    ";

// X beside the meta features (sparse X stays sparse), or the meta features alone.
py::object meta_input(const Refs &r, py::handle self, py::object X, py::object meta) {
    if (!truthy(self.attr(r.use_meta_features_only))) return meta;
    py::object sparse = r.sparse.get();
    if (truthy(sparse.attr("issparse")(X))) return sparse.attr("hstack")(py::make_tuple(X, meta));
    return r.np.get().attr("hstack")(py::make_tuple(X, meta));
}

void init(const Refs &r, py::object self, py::object base_models, py::object meta_model,
          py::object use_meta_features_only, py::object refit) {
    self.attr(r.base_models) = base_models;
    self.attr(r.meta_model) = meta_model;
    self.attr(r.use_meta_features_only) = use_meta_features_only;
    self.attr(r.refit) = refit;
}

py::object fit(const Refs &r, py::object self, py::object X, py::object y) {
    if (truthy(self.attr(r.refit))) {
        self.attr(r.base_models_) = r.clone(self.attr(r.base_models));
        self.attr(r.meta_model_) = r.clone(self.attr(r.meta_model));
    } else {
        self.attr(r.base_models_) = self.attr(r.base_models);
        self.attr(r.meta_model_) = self.attr(r.meta_model);
    }
    for (py::handle model : self.attr(r.base_models_)) model.attr(r.fit)(X, y);
    py::object meta = self.attr(r.generate)(X);
    self.attr(r.meta_model_).attr(r.fit)(meta_input(r, self, X, meta), y);
    return self;
}

py::object generate_meta_features(const Refs &r, py::object self, py::object X) {
    py::list predictions;
    for (py::handle model : self.attr(r.base_models_)) predictions.append(model.attr(r.predict)(X));
    return r.np.get().attr("column_stack")(predictions);
}

py::object predict(const Refs &r, py::object self, py::object X) {
    py::object meta = self.attr(r.generate)(X);
    return self.attr(r.meta_model_).attr(r.predict)(meta_input(r, self, X, meta));
}

void register_stack_regressor(py::module_ m) {
    Refs r(m);
    pykit::Class c(m, "StackRegressor", py::make_tuple(m.attr("BaseEstimator"), m.attr("RegressorMixin")), CLASS_DOC);
    c.def("__init__", pykit::bind(r, init), py::arg("base_models"), py::arg("meta_model"),
          py::arg("use_meta_features_only") = true, py::arg("refit") = true);
    c.def("fit", pykit::bind(r, fit), py::arg("X"), py::arg("y"), py::doc("fitting model"));
    c.def("_generate_meta_features", pykit::bind(r, generate_meta_features), py::arg("X"));
    c.def("predict", pykit::bind(r, predict), py::arg("X"));
    c.finish();
}

}  // namespace

PYKIT_MODULE(layered_regressor, m) {
    m.attr("__doc__") = MODULE_DOC;
    pykit::import(m, "warnings");
    pykit::import(m, "numpy", "np");
    pykit::import_from(m, "sklearn.base", "BaseEstimator");
    pykit::import_from(m, "sklearn.base", "RegressorMixin");
    pykit::import_from(m, "sklearn.base", "clone");
    pykit::import(m, "scipy.sparse", "sparse");
    py::object filterwarnings = m.attr("warnings").attr("filterwarnings");
    filterwarnings("ignore", py::arg("category") = pykit::builtin("DeprecationWarning"));
    filterwarnings("ignore", py::arg("category") = pykit::builtin("FutureWarning"));
    register_stack_regressor(m);
}
