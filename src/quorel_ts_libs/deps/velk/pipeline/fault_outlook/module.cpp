// quorel_ts_libs.deps.velk.pipeline.fault_outlook - `FailurePatternAnalysisPipeline`:
// failure-prediction models from a sensor table and a failure table.  Feature
// generators and model builders form the two stages of the toolkit's graph
// pipeline; `execute` scores every path by cross validation (grouped by asset
// unless told otherwise) and keeps a copy of the best one, which `fit` refits and
// `predict` / `predict_proba` apply.
//
// Design notes:
// - Methods call one another through `self`, as Python methods do, so a subclass
//   or a test can replace any step.  Configuration is read from the object at each
//   use: changing it between calls takes effect on the next call.
// - `__init__` carries the abstract-method mark; it only matters under a metaclass
//   that enforces abstract methods, which the graph pipeline base does not use.
// - scikit-learn 1.2's FeatureUnion has no `get_feature_names`, which the feature
//   table is built from: a group of generators is held by `FeatureGeneratorUnion`,
//   a FeatureUnion that adds it.  The class is made the first time it is needed
//   (`set_stages`, or an unpickling that looks it up through the module's
//   `__getattr__`), so loading the module imports nothing of sklearn.pipeline.
// - The failure-prediction preprocessing, FeatureUnion, GroupKFold and
//   cross_val_score are imported when the method that needs them runs.
#include "fault_outlook.hpp"

namespace fault_outlook {
namespace {

const char *UNION = "FeatureGeneratorUnion";

const char *DOC_CLASS = R"(Failure pattern analysis pipeline.

    Builds failure-prediction models from a sensor table and a failure table:
    every path made of one feature generator and one model builder is scored by
    cross validation, the best path is kept, refitted and used to predict.

    Parameters
    ----------
    asset_id_column : str
        Name of the asset identifier column; both tables have it.
    sensor_feature_columns : list of str
        Names of the sensor table's feature columns.
    failure_type_column : str
        Name of the failure table's failure-type column; also the name of the
        target column of the feature table.
    sensor_datetime_column : str
        Name of the sensor table's time column; also the name of the time
        column of the feature table.
    failure_datetime_column : str
        Name of the failure table's time column.
    failure_detection_window : str
        Window before a failure within which a prediction point is attributed
        to that failure (an offset such as "4D").
    sensor_datetime_format : str
        Format of the sensor table's time column, as for pandas.to_datetime
        (for example "%Y-%m-%d %H:%M:%S").
    failure_datetime_format : str
        Format of the failure table's time column, same notation.
    prediction_interval : str
        Interval at which predictions are made (an offset such as "1D").
    )";
const char *DOC_UNION =
    "FeatureUnion of feature generators that also gives `get_feature_names()`: each\n"
    "    generator's names, prefixed with its step name and \"__\".";
const char *DOC_SET_STAGES =
    "Sets the feature generators (a list of groups of (name, transformer) steps; a group\n"
    "        of several steps becomes one FeatureUnion step named by the steps' names joined\n"
    "        with \"+\") and the model builders (a list of (name, estimator) steps).";
const char *DOC_SET_CV =
    "Chooses the cross validation: \"asset\" (cv_fold asset-grouped folds) or \"iid\"\n"
    "        (cv_fold as scikit-learn's `cv` argument).";
const char *DOC_EXECUTE =
    "Scores every feature-generator and model-builder path by cross validation and keeps\n"
    "        a copy of the best one; returns (best_estimator, best_score), (None, None) when no\n"
    "        path could be selected.";
const char *DOC_FIT = "Refits the selected path on a sensor table and a failure table; returns it.";
const char *DOC_TABLE =
    "The selected path's feature table for a sensor table (a DataFrame, or an array with\n"
    "        the training sensor table's columns); with a failure table, (features, targets).";
const char *DOC_PREDICT = "Predicted failure labels, one per prediction point of the sensor table.";
const char *DOC_PROBA = "Predicted failure probabilities, one row per prediction point of the sensor table.";

const char *GENERATOR_SETTINGS[] = {"asset_id_column", "sensor_feature_columns", "sensor_datetime_column",
                                    "sensor_datetime_format"};

// step j of group i's transformer, read afresh each time as groups[i][j][1]
py::object step_transformer(py::handle groups, size_t i, size_t j) {
    return groups[py::int_(i)][py::int_(j)][py::int_(1)];
}

py::list union_feature_names(py::object self) {
    py::list names;
    for (py::handle step : self.attr("transformer_list")) {
        auto [name, transformer] = pykit::unpack2(step);
        if (py::isinstance<py::str>(transformer) && transformer.equal(py::str("drop"))) continue;
        if (!pykit::lookup(transformer, "get_feature_names"))
            pykit::raise_with(PyExc_AttributeError,
                              py::str("Transformer {} (type {}) does not provide get_feature_names.")
                                  .format(name, py::type::handle_of(transformer).attr("__name__")));
        for (py::handle feature : transformer.attr("get_feature_names")())
            names.append(name + py::str("__") + feature);
    }
    return names;
}

// The union class deriving from `base` (sklearn.pipeline.FeatureUnion as imported
// now), made once and kept in the module under its name so pickles find it.
py::object union_class(const Refs &r, py::object base) {
    py::dict globals = r.module().attr("__dict__");
    if (globals.contains(UNION)) {
        py::object cls = globals[UNION];
        py::object first_base = cls.attr("__bases__")[py::int_(0)];
        if (first_base.is(base)) return cls;
    }
    pykit::Class c(r.module(), UNION, py::make_tuple(base), DOC_UNION);
    c.def("get_feature_names", &union_feature_names);
    return c.finish();
}

void register_pipeline(py::module_ m) {
    pykit::Class c(m, "FailurePatternAnalysisPipeline", py::make_tuple(m.attr("VELKPipeline")), DOC_CLASS);
    Refs r(m, c.ref());
    using pykit::bind;
    c.def("__init__", bind(r, init), py::arg("asset_id_column"), py::arg("sensor_feature_columns"),
          py::arg("failure_type_column"), py::arg("sensor_datetime_column"), py::arg("failure_datetime_column"),
          py::arg("failure_detection_window"), py::arg("sensor_datetime_format"),
          py::arg("failure_datetime_format"), py::arg("prediction_interval"));
    c.decorate("__init__", m.attr("abstractmethod"));
    c.def("_preprocess_sensor_table", bind(r, preprocess_sensor_table), py::arg("sensor_table"));
    c.def("_preprocess_failure_table", bind(r, preprocess_failure_table), py::arg("failure_table"));
    c.def("_prepare_base_prediction_table", bind(r, prepare_base_prediction_table), py::arg("sensor_table"));
    c.def("_prepare_failure_prediction_table", bind(r, prepare_failure_prediction_table),
          py::arg("failure_table"), py::arg("failure_keys"));
    c.def("_check_column_names", bind(r, check_column_names), py::arg("sensor_table"), py::arg("failure_table"));
    c.def("_auto_set_param_for_feature_extractor", bind(r, auto_set_param_for_feature_extractor),
          py::arg("feature_generators"));
    c.def("_check_pipeline_stages", bind(r, check_pipeline_stages));
    c.def("set_stages", bind(r, set_stages), py::arg("feature_generators"), py::arg("model_builders"),
          py::doc(DOC_SET_STAGES));
    c.def("create_graph", bind(r, create_graph));
    c.def("_specialdatatransforms", bind(r, specialdatatransforms), py::arg("feature_transformation"),
          py::arg("sensor_table"), py::arg("failure_target_table"));
    c.def("_get_X_y", bind(r, get_X_y), py::arg("FPA_table"), py::arg("include_groups") = false);
    c.def("_prepare_cross_validator", bind(r, prepare_cross_validator), py::arg("FPA_table"), py::arg("X"),
          py::arg("y"));
    c.def("set_cross_validation", bind(r, set_cross_validation), py::arg("cv_type") = "asset",
          py::arg("cv_fold") = 5, py::doc(DOC_SET_CV));
    c.def("_check_dataframe_instance", bind(r, check_dataframe_instance), py::arg("X"));
    c.def("execute", bind(r, execute), py::arg("sensorDb"), py::arg("failureDb"), py::doc(DOC_EXECUTE));
    c.def("fit", bind(r, fit), py::arg("X"), py::arg("y"), py::doc(DOC_FIT));
    c.def("get_feature_engineered_table", bind(r, get_feature_engineered_table), py::arg("X"),
          py::arg("y") = py::none(), py::arg("include_groups") = false, py::doc(DOC_TABLE));
    c.def("predict", bind(r, predict), py::arg("X"), py::doc(DOC_PREDICT));
    c.def("predict_proba", bind(r, predict_proba), py::arg("X"), py::doc(DOC_PROBA));
    c.finish();
    // the module's __getattr__: makes the union class when unpickling asks for it first
    pykit::def(m, "__getattr__", bind(r, module_getattr), py::arg("name"));
}

}  // namespace

void init(const Refs &r, py::object self, py::object asset_id_column, py::object sensor_feature_columns,
          py::object failure_type_column, py::object sensor_datetime_column, py::object failure_datetime_column,
          py::object failure_detection_window, py::object sensor_datetime_format,
          py::object failure_datetime_format, py::object prediction_interval) {
    pykit::super(r.cls, self).attr("__init__")();
    self.attr("asset_id_column") = asset_id_column;
    self.attr("sensor_feature_columns") = sensor_feature_columns;
    self.attr("failure_type_column") = failure_type_column;
    self.attr("sensor_datetime_column") = sensor_datetime_column;
    self.attr("sensor_datetime_format") = sensor_datetime_format;
    self.attr("failure_datetime_column") = failure_datetime_column;
    self.attr("failure_datetime_format") = failure_datetime_format;
    self.attr("failure_detection_window") = failure_detection_window;
    self.attr("prediction_interval") = prediction_interval;
    for (const char *name : {"feature_generators", "model_builders", "cv", "_X_names"})
        self.attr(name) = py::none();
}

// A deep copy of the groups whose transformers get the pipeline's setting
// wherever their own is unset (tests false); settings they have are kept.
py::object auto_set_param_for_feature_extractor(const Refs &r, py::object self, py::object feature_generators) {
    py::object groups = r.copy.get().attr("deepcopy")(feature_generators);
    size_t n_groups = py::len(groups);
    for (size_t i = 0; i < n_groups; ++i) {
        size_t n_steps = py::len(groups[py::int_(i)]);
        for (size_t j = 0; j < n_steps; ++j)
            for (const char *setting : GENERATOR_SETTINGS)
                if (!pykit::truthy(step_transformer(groups, i, j).attr(setting)))
                    step_transformer(groups, i, j).attr("_update_param")(setting, self.attr(setting));
    }
    return groups;
}

void check_pipeline_stages(const Refs &r, py::object self) {
    if (self.attr("feature_generators").is_none()) pykit::raise(PyExc_Exception, "Feature Generators are not set");
    if (self.attr("model_builders").is_none()) pykit::raise(PyExc_Exception, "Models Builders are not set");
}

void set_stages(const Refs &r, py::object self, py::object feature_generators, py::object model_builders) {
    py::object groups = self.attr("_auto_set_param_for_feature_extractor")(feature_generators);
    py::list steps;
    py::object union_type = union_class(r, pykit::from_import("sklearn.pipeline", "FeatureUnion"));
    for (py::handle group : groups) {
        if (py::len(group) <= 1) {
            steps.append(group[py::int_(0)]);
            continue;
        }
        py::list names;
        for (py::handle step : group) names.append(step[py::int_(0)]);
        // The group itself is the transformer list, a tuple too: the union makes
        // its own list of it when it is fitted.
        steps.append(py::make_tuple(py::str("+").attr("join")(names),
                                    union_type(py::arg("transformer_list") = group)));
    }
    self.attr("feature_generators") = steps;
    self.attr("model_builders") = model_builders;
    py::list stages;
    stages.append(self.attr("feature_generators"));
    stages.append(self.attr("model_builders"));
    self.attr("_velkgraph").attr("set_stages")(stages);
}

py::object create_graph(const Refs &r, py::object self) {
    self.attr("_check_pipeline_stages")();
    return pykit::super(r.cls, self).attr("create_graph")();
}

py::object module_getattr(const Refs &r, py::object name) {
    if (name.equal(py::str(UNION))) return union_class(r, pykit::from_import("sklearn.pipeline", "FeatureUnion"));
    pykit::raise_with(PyExc_AttributeError,
                      py::str("module {!r} has no attribute {!r}").format(r.module().attr("__name__"), name));
}

}  // namespace fault_outlook

PYKIT_MODULE(fault_outlook, m) {
    pykit::import(m, "copy");
    pykit::import_from(m, "abc", "abstractmethod");
    pykit::import(m, "numpy", "np");
    pykit::import(m, "pandas", "pd");
    pykit::import_from(m, "quorel_ts_libs.deps.velk.pipeline.velk_pipeline", "VELKPipeline");
    fault_outlook::register_pipeline(m);
}
