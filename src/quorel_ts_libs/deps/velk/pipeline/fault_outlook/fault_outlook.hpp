// fault_outlook.hpp - what the files of the failure pattern analysis module share:
// the table of names read at call time, and the method bodies that module.cpp
// binds into the class.
#pragma once
#include "pykit/imports.hpp"
#include "pykit/ops.hpp"

namespace fault_outlook {
namespace py = pybind11;

// One instance is made in register_pipeline and bound as the first argument of each method body,
// ahead of self. The Names base is built from the module before the members below call global(),
// so these can be plain member initializers.
struct Refs : pykit::Names {
    Refs(py::module_ m, pykit::ClassRef c) : Names(std::move(m)), cls(std::move(c)) {}
    pykit::ClassRef cls;  // FailurePatternAnalysisPipeline, for super()
    // copy, np and pd are the names that PYKIT_MODULE imports into the module before registration;
    // renaming an import there means renaming it here.
    pykit::Global copy = global("copy"), np = global("np"), pd = global("pd"), print = global("print");
};

// construction and stages (module.cpp)
void init(const Refs &r, py::object self, py::object asset_id_column, py::object sensor_feature_columns,
          py::object failure_type_column, py::object sensor_datetime_column, py::object failure_datetime_column,
          py::object failure_detection_window, py::object sensor_datetime_format,
          py::object failure_datetime_format, py::object prediction_interval);
// Works on a deep copy, so the generators the caller passed in keep their own settings.
py::object auto_set_param_for_feature_extractor(const Refs &r, py::object self, py::object feature_generators);
void check_pipeline_stages(const Refs &r, py::object self);
// Must come before create_graph, which refuses to run while either stage is None. A one-step group
// is used as it stands; steps named "a" and "b" become one step named "a+b".
void set_stages(const Refs &r, py::object self, py::object feature_generators, py::object model_builders);
py::object create_graph(const Refs &r, py::object self);
py::object module_getattr(const Refs &r, py::object name);

// tables (tables.cpp)
void check_dataframe_instance(const Refs &r, py::object self, py::object X);
void check_column_names(const Refs &r, py::object self, py::object sensor_table, py::object failure_table);
py::object preprocess_sensor_table(const Refs &r, py::object self, py::object sensor_table);
py::object preprocess_failure_table(const Refs &r, py::object self, py::object failure_table);
py::object prepare_base_prediction_table(const Refs &r, py::object self, py::object sensor_table);
py::object prepare_failure_prediction_table(const Refs &r, py::object self, py::object failure_table,
                                            py::object failure_keys);
// Returns the feature table and the fitted transformation. execute keeps only the table, while fit
// also stores the transformation in the selected path.
py::tuple specialdatatransforms(const Refs &r, py::object self, py::object feature_transformation,
                                py::object sensor_table, py::object failure_target_table);
py::tuple get_X_y(const Refs &r, py::object self, py::object FPA_table, py::object include_groups);
// The checks and preparation `execute` and `fit` both start with; stores the tables.
void prepare_tables(const Refs &r, py::object self, py::object sensor_table, py::object failure_table);

// path search, refit and prediction (search.cpp)
py::object prepare_cross_validator(const Refs &r, py::object self, py::object FPA_table, py::object X,
                                   py::object y);
void set_cross_validation(const Refs &r, py::object self, py::object cv_type, py::object cv_fold);
py::tuple execute(const Refs &r, py::object self, py::object sensorDb, py::object failureDb);
// Needs a path selected by an earlier execute, and raises otherwise.
py::object fit(const Refs &r, py::object self, py::object X, py::object y);
// Returns the features alone when y is None and a (features, targets) tuple otherwise, hence the
// plain object type.
py::object get_feature_engineered_table(const Refs &r, py::object self, py::object X, py::object y,
                                        py::object include_groups);
py::object predict(const Refs &r, py::object self, py::object X);
py::object predict_proba(const Refs &r, py::object self, py::object X);

}  // namespace fault_outlook
