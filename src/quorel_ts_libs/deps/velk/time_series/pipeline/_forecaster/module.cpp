// quorel_ts_libs.deps.velk.time_series.pipeline._forecaster - `Forecaster`, a
// scikit-learn Pipeline whose transformer steps may change both the inputs and the
// targets.  It pushes the forecasting settings into its steps, keeps the lookback
// history a forecast from stored state needs, appends future rows (zeros, or the
// known values of look-ahead columns), undoes target transformations after
// prediction, gives prediction intervals through an interval regressor and scores
// multi-step forecasts.
//
// Design notes:
// - The class is a real Pipeline subclass: __init__ stores the eleven settings
//   unchanged (get_params, clone, repr and GridSearchCV read them back) and does not
//   run Pipeline.__init__.  The default scorer and the default look-ahead list are
//   made once here and shared by every instance that takes them, as Python
//   defaults are.
// - Methods call one another through the instance, so a subclass may replace any.
// - Module names (np, pd, the toolkit's classes, get_max_lookback, LOGGER) are
//   read at each call.  The array work lives in arrays.cpp (native for float64 and
//   object matrices while `np` and `pd` are the ones bound at load, numpy for
//   everything else); the method bodies in fitting.cpp and predicting.cpp.
#include "methods.hpp"

namespace forecaster {

void init(const Refs &r, py::object self, py::object steps, py::object feature_columns, py::object target_columns,
          py::object time_column, py::object id_column, py::object lookback_win, py::object pred_win,
          py::object store_lookback_history, py::object scoring, py::object pred_interval_regressor,
          py::object look_ahead_columns) {
    self.attr(r.steps) = steps;
    self.attr(r.id_column) = id_column;
    self.attr(r.feature_columns) = feature_columns;
    self.attr(r.target_columns) = target_columns;
    self.attr(r.lookback_win) = lookback_win;
    self.attr(r.pred_win) = pred_win;
    self.attr(r.time_column) = time_column;
    self.attr(r.store_lookback_history) = store_lookback_history;
    self.attr(r.scoring) = scoring;
    self.attr(r.pred_interval_regressor) = pred_interval_regressor;
    self.attr(r.look_ahead_columns) = look_ahead_columns;
}

void set_scoring(const Refs &r, py::object self, py::object scoring) { self.attr(r.scoring) = scoring; }

// An array comes back as a new object array whose feature and target columns hold
// floats; anything else comes back as it is.
py::object check_X(const Refs &r, py::object self, py::object X) {
    py::object np = r.np.get();
    if (!is_instance(X, np.attr("ndarray")) && !is_instance(X, np.attr("generic"))) return X;
    PyObject *joined = PyNumber_Add(self.attr(r.feature_columns).ptr(), self.attr(r.target_columns).ptr());
    if (!joined) throw py::error_already_set();
    py::object distinct = py::reinterpret_steal<py::object>(PySet_New(joined));
    Py_DECREF(joined);
    if (!distinct) throw py::error_already_set();
    return prepared_copy(r, X, pykit::new_list(distinct));
}

namespace {

const char *DOC =
    "\n    Forecasting pipeline whose transformer steps may change both the inputs X and\n"
    "    the targets y.\n\n"
    "    It pushes its forecasting settings (column roles, lookback and prediction\n"
    "    windows, look-ahead columns) into the steps that take them, can keep the last\n"
    "    rows of the training input to forecast from stored state alone, appends the\n"
    "    future rows a forecast needs (zeros, or the known future values of the\n"
    "    look-ahead columns), undoes target transformations after prediction, gives\n"
    "    prediction intervals through an interval regressor, and scores multi-step\n"
    "    forecasts against the target columns of X.\n    ";

void register_forecaster(py::module_ m) {
    Refs r(m);
    pykit::Class c(m, "Forecaster", py::make_tuple(m.attr("Pipeline")), DOC);
    // The shared defaults, each made once: the scorer first, then the look-ahead list.
    py::object scorer = m.attr("get_scorer")("neg_mean_absolute_error");
    py::list look_ahead;
    c.def("__init__", pykit::bind(r, init), py::arg("steps"), py::kw_only(), py::arg("feature_columns") = py::none(),
          py::arg("target_columns") = py::none(), py::arg("time_column") = py::none(),
          py::arg("id_column") = py::none(), py::arg("lookback_win") = py::none(), py::arg("pred_win") = py::none(),
          py::arg("store_lookback_history") = false, py::arg("scoring") = scorer,
          py::arg("pred_interval_regressor") = py::none(), py::arg("look_ahead_columns") = look_ahead);
    c.def("set_scoring", pykit::bind(r, set_scoring), py::arg("scoring"));
    c.def("_check_X", pykit::bind(r, check_X), py::arg("X"));
    c.def("_add_exogenous_to_X", pykit::bind(r, add_exogenous_to_X), py::arg("X"), py::arg("exogenous"));
    c.def("_store_lookback_history_X", pykit::bind(r, store_lookback_history_X), py::arg("X"));
    c.def("_add_lookback_history_to_X", pykit::bind(r, add_lookback_history_to_X), py::arg("X"));
    c.def("_forward_fit_data_transformation", pykit::bind(r, forward_fit_data_transformation), py::arg("X"),
          py::arg("y") = py::none());
    c.def("_forward_data_transformation", pykit::bind(r, forward_data_transformation), py::arg("X"),
          py::arg("y") = py::none());
    c.def("_inverse_data_transformation", pykit::bind(r, inverse_data_transformation), py::arg("y") = py::none());
    c.def("_get_fit_X_y", pykit::bind(r, get_fit_X_y), py::arg("X"), py::arg("y") = py::none());
    c.def("_set_steps_for_fit", pykit::bind(r, set_steps_for_fit));
    c.def("fit", pykit::bind(r, fit), py::arg("X"), py::arg("y") = py::none());
    c.def("_get_predict_X", pykit::bind(r, get_predict_X), py::arg("X"), py::arg("prediction_type") = "forecast");
    c.def("predict", pykit::bind(r, predict), py::arg("X") = py::none(), py::arg("supporting_features") = py::none(),
          py::arg("prediction_type") = "forecast");
    c.def("predict_interval", pykit::bind(r, predict_interval), py::arg("X"),
          py::arg("prediction_type") = "forecast");
    c.def("score", pykit::bind(r, score), py::arg("X"), py::arg("y") = py::none(),
          py::arg("sample_weight") = py::none());
    py::object cls = c.finish();
    *r.cls = cls;
    r.own.take(cls);
}

}  // namespace
}  // namespace forecaster

PYKIT_MODULE(_forecaster, m) {
    pykit::import(m, "logging");
    pykit::import(m, "numpy", "np");
    pykit::import(m, "pandas", "pd");
    pykit::import_from(m, "sklearn.metrics", "get_scorer");
    pykit::import_from(m, "sklearn.pipeline", "FeatureUnion");
    pykit::import_from(m, "sklearn.pipeline", "Pipeline");
    pykit::import_from(m, "quorel_ts_libs.deps.velk.preprocessing.transformer", "DualTransformer");
    pykit::import_from(m, "quorel_ts_libs.deps.velk.preprocessing.transformer", "XYScaler");
    pykit::import_from(m, "quorel_ts_libs.deps.velk.preprocessing.ts_column_transformer", "TSColumnTransformer");
    pykit::import_from(m, "quorel_ts_libs.deps.velk.preprocessing.ts_transformer", "TargetTransformer");
    pykit::import_from(m, "quorel_ts_libs.deps.velk.time_series.models.base", "StateSpaceEstimator");
    pykit::import_from(m, "quorel_ts_libs.deps.velk.utils.time_series_utils", "get_max_lookback");
    m.attr("LOGGER") = m.attr("logging").attr("getLogger")(m.attr("__name__"));
    forecaster::register_forecaster(m);
}
