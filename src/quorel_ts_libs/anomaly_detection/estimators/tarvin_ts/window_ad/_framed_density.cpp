// quorel_ts_libs.anomaly_detection.estimators.tarvin_ts.window_ad._framed_density -
// `WindowedLOF`: the windowed anomaly pipeline whose default steps flatten each
// window and score it with an extended local outlier factor.
//
// Design notes: the default steps are built once, when the class is made, and are
// the default object of `__init__` (visible in `__defaults__`): every instance made
// without `steps` shares that very list and its estimators, as a Python default
// argument would.  Everything but the defaults and the pipeline's name is the base's.
#include "pykit/imports.hpp"

namespace py = pybind11;

namespace {

const char *DOC_NAME = "To return unique pipeline name";

void init(const pykit::ClassRef &cls, py::object self, py::object steps, py::object feature_columns,
          py::object target_columns, py::object lookback_win, py::object pred_win, py::object time_column,
          py::object store_lookback_history, py::object distance_metric, py::object observation_window,
          py::object scoring_method, py::object scoring_threshold, py::object aggregate_ad_labels,
          py::kwargs kwargs) {
    pykit::super(cls, self).attr("__init__")(
        py::arg("steps") = steps, py::arg("feature_columns") = feature_columns,
        py::arg("target_columns") = target_columns, py::arg("lookback_win") = lookback_win,
        py::arg("pred_win") = pred_win, py::arg("time_column") = time_column,
        py::arg("store_lookback_history") = store_lookback_history, py::arg("distance_metric") = distance_metric,
        py::arg("observation_window") = observation_window, py::arg("scoring_method") = scoring_method,
        py::arg("scoring_threshold") = scoring_threshold, py::arg("aggregate_ad_labels") = aggregate_ad_labels,
        **kwargs);
}

py::str get_pipeline_name(py::object self) { return py::str("WindowLOF"); }

// [("Flatten", Flatten()), ("LocalOutlierFactor", GeneralizedAnomalyModel(...))]
py::list default_steps(py::module_ m) {
    py::tuple flatten = py::make_tuple("Flatten", m.attr("Flatten")());
    py::object lof = m.attr("ExtendedLocalOutlierFactor")(py::arg("n_neighbors") = 20, py::arg("algorithm") = "auto",
                                                           py::arg("leaf_size") = 30, py::arg("metric") = "minkowski",
                                                           py::arg("p") = 2);
    py::object model = m.attr("GeneralizedAnomalyModel")(py::arg("base_learner") = lof, py::arg("fit_function") = "fit",
                                                          py::arg("predict_function") = "fit_predict_score",
                                                          py::arg("score_sign") = -1);
    py::tuple scorer = py::make_tuple("LocalOutlierFactor", model);
    py::list steps;
    steps.append(flatten);
    steps.append(scorer);
    return steps;
}

void register_windowed_lof(py::module_ m) {
    pykit::Class c(m, "WindowedLOF", py::make_tuple(m.attr("ExtendedBase")));
    c.def("__init__", pykit::bind(c.ref(), init), py::arg("steps") = default_steps(m), py::kw_only(),
          py::arg("feature_columns") = py::none(), py::arg("target_columns") = py::none(),
          py::arg("lookback_win") = 100, py::arg("pred_win") = 0, py::arg("time_column") = py::none(),
          py::arg("store_lookback_history") = false, py::arg("distance_metric") = "mse",
          py::arg("observation_window") = 10, py::arg("scoring_method") = "otsu_global_label",
          py::arg("scoring_threshold") = 2, py::arg("aggregate_ad_labels") = true);
    c.def("get_pipeline_name", [](py::object self) { return get_pipeline_name(self); }, py::doc(DOC_NAME));
    c.finish();
}

}  // namespace

PYKIT_MODULE(_framed_density, m) {
    pykit::import_from(m, "._base", "Base");
    pykit::import_from(m, "._base", "ExtendedBase");
    pykit::import_from(m, "quorel_ts_libs.deps.velk.anomaly_detection.algorithms.extended_lof",
                       "ExtendedLocalOutlierFactor");
    pykit::import_from(m, "quorel_ts_libs.deps.tarvin_ts.blocks.transformers", "Flatten");
    pykit::import_from(m, "quorel_ts_libs.deps.tarvin_ts.blocks.anomaly_detection", "GeneralizedAnomalyModel");
    m.attr("RANDOM_STATE") = 42;
    register_windowed_lof(m);
}
