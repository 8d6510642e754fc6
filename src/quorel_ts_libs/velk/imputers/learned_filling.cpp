// quorel_ts_libs.velk.imputers.learned_filling - `PredictiveImputer`: fills the
// gaps of a numeric table with a base imputer, then predicts each column's gaps
// from the other columns with a regressor of its own, pass after pass, until the
// distance of the fill from the base fill settles.  With the time-series imputer
// as base, the work is done on its lagged view of the table.
//
// Design notes
// - Outside names (np, check_array, clone, TSImputer, Messages) are read from the
//   module dict at each call.  The array work is numpy's, called from here: the
//   time goes into the regressors' fits, not into the row selections.
// - A marker other than NaN is replaced in a copy, so the caller's array keeps its
//   markers.  transform writes its predictions into the table the base imputer
//   returns, as it is: a base imputer that fills its input in place
//   (SimpleImputer(copy=False)) thus hands the caller's array back filled.
// - A column with no observed cell is not refused up front: its regressor gets no
//   training row, and the regressor (or numpy, when the base imputer dropped the
//   column) raises its own error, with what fit set so far left in place.
// - The three default objects of __init__ are made once, when the class is.
#include "pykit/imports.hpp"
#include "pykit/ops.hpp"

#include <climits>

namespace py = pybind11;

namespace {

using pykit::is_instance;
using pykit::truthy;

struct Refs : pykit::Names {
    using Names::Names;
    pykit::Global np = global("np"), check_array = global("check_array"), clone = global("clone"),
                  TSImputer = global("TSImputer");
    pykit::Catalog cat = catalog();
    py::str missing_values = name("missing_values"), order = name("order"), max_iter = name("max_iter"),
            tol = name("tol"), base_imputer = name("base_imputer"), base_model = name("base_model"),
            base_imputer_ = name("_base_imputer"), base_model_ = name("_base_model"),
            most_by_nan = name("most_by_nan"), estimators_ = name("estimators_"), fit = name("fit"),
            predict = name("predict"), fit_transform = name("fit_transform"), transform = name("transform"),
            get_X = name("get_X"), get_TS = name("get_TS"), isnan = name("isnan"), shape = name("shape");
    pykit::ClassRef cls;
};

const char *const PARAMS[] = {"time_column", "missing_values", "enable_fillna", "order",
                              "max_iter",    "tol",            "base_imputer",  "base_model"};

const char *CLASS_DOC =
    "\n    Imputes the gaps of a table with one regressor per column, each predicting its\n"
    "    column from the others, after a first fill by a base imputer.\n\n"
    "    Parameters:\n"
    "        time_column(int): time column.\n"
    "        missing_values(number): marker of a missing cell. Default NaN.\n"
    "        enable_fillna(bool): fill the backword and forward.\n"
    "        order(int): lookback window of the time-series imputer's lagged view.\n"
    "        max_iter(int): maximum number of passes over the columns in fit.\n"
    "        tol(float): fit stops once the change measure moves by less than this.\n"
    "        base_imputer(estimator): makes the first fill; a TSImputer selects the\n"
    "            time-series mode.\n"
    "        base_model(regressor): prototype of the per-column regressors.\n    ";
const char *FIT_DOC = "\n        Fit the imputer\n\n        Parameters:\n            X(array like): input.\n        ";
const char *TRANSFORM_DOC =
    "\n        Transform the imputer\n\n        Parameters:\n            X(array like): input.\n        ";

// How many passes range(n) gives, as a machine integer: a bound past the largest
// is as good as endless (the stop rule ends the loop), a negative one gives none.
long long pass_count(py::handle n) {
    PyObject *i = PyNumber_Index(n.ptr());  // operator.index(n), as range() takes its bound
    if (!i) throw py::error_already_set();
    int overflow = 0;
    long long count = PyLong_AsLongLongAndOverflow(i, &overflow);
    Py_DECREF(i);
    if (overflow) return overflow > 0 ? LLONG_MAX : 0;
    if (count == -1 && PyErr_Occurred()) throw py::error_already_set();
    return count;
}

// A float64 table whose gaps are NaN; a marker other than NaN is replaced in a copy.
py::object prepare(const Refs &r, py::handle self, py::object X) {
    py::object np = r.np.get();
    X = r.check_array(X, py::arg("dtype") = np.attr("float64"), py::arg("force_all_finite") = false);
    py::object marker = self.attr(r.missing_values);
    if (!truthy(np.attr(r.isnan)(marker))) {
        X = X.attr("copy")();
        X[pykit::compare(X, marker, Py_EQ)] = np.attr("nan");  // X[X == marker] = np.nan
    }
    return X;
}

py::object column(py::handle table, py::handle i) { return table[py::make_tuple(pykit::slice(py::none(), py::none()), i)]; }

void init(const Refs &r, py::object self, py::object time_column, py::object missing_values,
          py::object enable_fillna, py::object order, py::object max_iter, py::object tol, py::object base_imputer,
          py::object base_model) {
    const py::object values[] = {time_column, missing_values, enable_fillna, order,
                                 max_iter,    tol,            base_imputer,  base_model};
    for (int i = 0; i < 8; ++i) self.attr(PARAMS[i]) = values[i];
}

void setstate(const Refs &r, py::object self, py::object state) {
    pykit::super(r.cls, self).attr("__setstate__")(state);
    if (pykit::lookup(self, r.base_imputer_)) return;
    self.attr(r.base_imputer_) = self.attr(r.base_imputer);  // pickled before the fitted clones existed
    self.attr(r.base_model_) = self.attr(r.base_model);
}

// One pass of fit: every column's regressor refitted on the rows where that column
// was observed, its gaps overwritten with the predictions; returns the change measure.
py::object fit_pass(const Refs &r, py::handle self, py::object new_imputed, py::handle imputed, py::handle X_nan) {
    py::object np = r.np.get();
    py::list estimators = self.attr(r.estimators_);
    for (py::handle i : self.attr(r.most_by_nan)) {
        py::object X_s = np.attr("delete")(new_imputed, i, py::arg("axis") = 1);
        py::object y_nan = column(X_nan, i), observed = ~y_nan;
        py::object X_train = X_s[observed], y_train = new_imputed[py::make_tuple(observed, i)];
        py::object X_unk = X_s[y_nan];
        py::object estimator = estimators[i];
        estimator.attr(r.fit)(X_train, y_train);
        if (X_unk.attr(r.shape)[py::int_(0)].cast<py::ssize_t>() > 0)
            new_imputed[py::make_tuple(y_nan, i)] = estimator.attr(r.predict)(X_unk);
    }
    py::object var = np.attr("var")(new_imputed, py::arg("axis") = 0);
    py::object change = np.attr("square")(np.attr("subtract")(new_imputed, imputed));
    py::object S = np.attr("sum")(change / (py::float_(1e-6) + var));
    return S / (py::float_(1e-6) + np.attr("count_nonzero")(X_nan));
}

py::object fit(const Refs &r, py::object self, py::object X, py::object y, py::kwargs fit_params) {
    if (fit_params.contains("skip_fit") && truthy(fit_params["skip_fit"])) return self;
    py::object np = r.np.get();
    self.attr(r.base_imputer_) = r.clone(self.attr(r.base_imputer));
    self.attr(r.base_model_) = r.clone(self.attr(r.base_model));
    X = prepare(r, self, X);
    py::object imputer = self.attr(r.base_imputer_), order = self.attr(r.order);
    const bool lagged = is_instance(imputer, r.TSImputer.get());
    py::object X_nan = np.attr(r.isnan)(lagged ? imputer.attr(r.get_X)(X, py::arg("order") = order) : X);
    py::object ascending = np.attr("argsort")(X_nan.attr("sum")(py::arg("axis") = 0));
    self.attr(r.most_by_nan) = ascending[pykit::slice(py::none(), py::none(), py::int_(-1))];
    py::object imputed = imputer.attr(r.fit_transform)(X);
    if (lagged) imputed = imputer.attr(r.get_X)(imputed, py::arg("order") = order);

    py::object new_imputed = np.attr("array")(imputed, py::arg("copy") = true);
    py::list estimators;
    py::object model = self.attr(r.base_model_);
    for (py::ssize_t j = 0, n = new_imputed.attr(r.shape)[py::int_(1)].cast<py::ssize_t>(); j < n; ++j)
        estimators.append(r.clone(model));
    self.attr(r.estimators_) = estimators;
    py::list gamma_;
    const long long passes = pass_count(self.attr(r.max_iter));
    for (long long k = 0; k < passes; ++k) {
        gamma_.append(fit_pass(r, self, new_imputed, imputed, X_nan));
        const py::ssize_t n = py::len(gamma_);
        if (n < 2) continue;
        py::object step = gamma_[n - 1] - gamma_[n - 2];
        py::object size = py::reinterpret_steal<py::object>(PyNumber_Absolute(step.ptr()));
        if (!size) throw py::error_already_set();
        if (pykit::less(size, self.attr(r.tol))) break;
    }
    return self;
}

py::object transform(const Refs &r, py::object self, py::object X) {
    if (X.is_none()) return X;
    py::object np = r.np.get();
    X = prepare(r, self, X);
    py::object imputer = self.attr(r.base_imputer_), order = self.attr(r.order);
    py::object X_nan;
    if (is_instance(imputer, r.TSImputer.get())) {
        if (pykit::less(py::int_(py::len(X)), order)) {
            if (pykit::less(py::int_(0), np.attr("count_nonzero")(np.attr(r.isnan)(X))))
                r.cat.raise(pykit::builtin("Exception"), "QUORELTSLIBS0057E");
            return X;
        }
        X_nan = np.attr(r.isnan)(imputer.attr(r.get_X)(X, py::arg("order") = order));
        X = imputer.attr(r.get_X)(imputer.attr(r.fit_transform)(X), py::arg("order") = order);
    } else {
        X_nan = np.attr(r.isnan)(X);
        X = imputer.attr(r.transform)(X);
    }
    py::list estimators = self.attr(r.estimators_);
    for (py::ssize_t i = 0, n = py::len(estimators); i < n; ++i) {
        py::int_ col(i);
        py::object y_nan = column(X_nan, col);
        py::object X_unk = np.attr("delete")(X, col, py::arg("axis") = 1)[y_nan];
        if (X_unk.attr(r.shape)[py::int_(0)].cast<py::ssize_t>() > 0)
            X[py::make_tuple(y_nan, col)] = estimators[i].attr(r.predict)(X_unk);
    }
    if (is_instance(self.attr(r.base_imputer), r.TSImputer.get()))
        X = imputer.attr(r.get_TS)(X, py::arg("order") = order);
    return X;
}

void register_predictive_imputer(py::module_ m) {
    Refs r(m);
    pykit::Class c(m, "PredictiveImputer", py::make_tuple(m.attr("_BaseImputer")), CLASS_DOC);
    r.cls = c.ref();
    py::object forest = m.attr("RandomForestRegressor")(py::arg("n_estimators") = 10, py::arg("n_jobs") = -1,
                                                        py::arg("random_state") = 33);
    c.def("__init__", pykit::bind(r, init), py::arg("time_column") = -1,
          py::arg("missing_values") = m.attr("np").attr("nan"), py::arg("enable_fillna") = true,
          py::arg("order") = -1, py::arg("max_iter") = 10, py::arg("tol") = 0.001,
          py::arg("base_imputer") = m.attr("SimpleImputer")(), py::arg("base_model") = forest);
    c.def("__setstate__", pykit::bind(r, setstate), py::arg("state"));
    c.def("fit", pykit::bind(r, fit), py::arg("X"), py::arg("y") = py::none(), pykit::varkw("fit_params"),
          py::doc(FIT_DOC));
    c.def("transform", pykit::bind(r, transform), py::arg("X"), py::doc(TRANSFORM_DOC));
    c.finish();
}

}  // namespace

PYKIT_MODULE(learned_filling, m) {
    pykit::import(m, "pandas", "pd");
    pykit::import(m, "numpy", "np");
    pykit::import_from(m, "sklearn.utils.validation", "check_array");
    pykit::import_from(m, "sklearn.impute", "SimpleImputer");
    // scikit-learn's imputer base has no public name, and no public class gives its
    // imputer behaviour (NaN-accepting tags, its pickling): a test checks it is there
    pykit::import_from(m, "sklearn.impute._base", "_BaseImputer");
    pykit::import_from(m, "sklearn.base", "clone");
    pykit::import_from(m, "sklearn.ensemble", "RandomForestRegressor");
    pykit::import_from(m, "quorel_ts_libs.velk.imputers.base", "TSImputer");
    pykit::import_from(m, "quorel_ts_libs.utils.messages.messages", "Messages");
    register_predictive_imputer(m);
}
