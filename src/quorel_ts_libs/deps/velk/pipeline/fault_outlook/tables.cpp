// tables.cpp - the sensor and failure tables: checks, preparation, the key and
// target tables of the toolkit's failure-prediction preprocessing, and the
// feature table of one feature generator.
#include "fault_outlook.hpp"

#include <limits>

namespace fault_outlook {
namespace {

// Validates a sensor and a failure table, derives the key and target tables from them, and later
// joins generated features to the targets. prepare_tables runs the first half: it calls the steps
// as methods of self, so an override on the Python object takes part, and leaves the results as
// attributes of self. specialdatatransforms works per feature transformation, and get_X_y splits a
// table carrying the configured column names into features and target. Column names, formats and
// windows are read from self at each call; only the merge uses the fixed names "asset_id" and
// "datetime".
const char *PREPROCESSING = "quorel_ts_libs.deps.velk.failure_prediction.preprocessing";
const char *GENERATED_TIME_FORMAT = "%Y-%m-%d %H:%M:%S";

bool has(py::handle text, const char *part) { return pykit::contains(text, py::str(part)); }

// raise Exception(text, name) at the first of `names` missing from the table
void require_columns(py::handle table, py::handle names, const char *text) {
    py::object columns = table.attr("columns");
    for (py::handle name : names)
        if (!pykit::contains(columns, name))
            pykit::raise_exception(py::handle(PyExc_Exception)(py::str(text), name));
}

// table[column] = value on a table of our own: a row selection of the caller's
// table is flagged by pandas as a possible view, and the write would warn.
void set_column(const Refs &r, py::object table, py::handle column, py::handle value) {
    pykit::with_(r.pd.get().attr("option_context")("mode.chained_assignment", py::none()),
                 [&](py::object) { table[column] = value; });
}

// The table without repeated (asset, time) rows, its time column parsed.
py::object deduplicate_and_parse(const Refs &r, py::object self, py::object table, const char *time_column,
                                 const char *time_format) {
    py::object column = self.attr(time_column);
    py::list subset;
    subset.append(self.attr("asset_id_column"));
    subset.append(column);
    // Times are compared as they arrive, before parsing, so two spellings of one instant both
    // stay. The first row of each repeated pair is kept, and the result is a new table, so the
    // caller's keeps its unparsed column.
    py::object t = table.attr("drop_duplicates")(py::arg("subset") = subset);
    set_column(r, t, column,
               r.pd.get().attr("to_datetime")(t[column], py::arg("format") = self.attr(time_format)));
    return t;
}

// Generated names meet on "asset_id" and "datetime": a name's piece after its
// first "__" decides, a name without "__" stands as it is.
py::object key_name(py::handle name) {
    if (!has(name, "__")) return py::reinterpret_borrow<py::object>(name);
    // Only the piece between the first and second "__" counts, and it is matched by substring:
    // "a__asset_id__b" and "a__asset_id_x" both become "asset_id".
    py::object piece = name.attr("split")("__")[py::int_(1)];
    if (has(piece, "asset_id")) return py::str("asset_id");
    if (has(piece, "datetime")) return py::str("datetime");
    return py::reinterpret_borrow<py::object>(name);
}

// The way back from the merge names to the configured ones. The whole name is searched, and the
// first match in this order wins, so "x__target_label" becomes the failure type column.
py::object configured_name(py::handle self, py::handle column) {
    if (has(column, "asset_id")) return self.attr("asset_id_column");
    if (has(column, "datetime")) return self.attr("sensor_datetime_column");
    if (has(column, "target_label")) return self.attr("failure_type_column");
    return py::reinterpret_borrow<py::object>(column);
}

// The generated rows as a table keyed by "asset_id" and "datetime" (time stamps).
py::object generated_table(const Refs &r, py::object feature_transformation, py::object values) {
    py::list names;
    for (py::handle name : feature_transformation.attr("get_feature_names")()) names.append(key_name(name));
    py::object pd = r.pd.get();
    py::object table = pd.attr("DataFrame")(values, py::arg("columns") = names);
    // Several names can collapse to one key in key_name. For asset_id, datetime, asset_id the mask
    // is true, true, false, so the first of each stays; with a repeated label, table["datetime"]
    // would be a table rather than one column and the merge key would be ambiguous.
    py::object first_of_each = table.attr("columns").attr("duplicated")().attr("__invert__")();
    table = table.attr("loc")[py::make_tuple(pykit::slice(py::none(), py::none()), first_of_each)];
    // The time must be a time stamp, not text, to match the parsed times of the target table in
    // the merge.
    set_column(r, table, py::str("datetime"),
               pd.attr("to_datetime")(table["datetime"], py::arg("format") = GENERATED_TIME_FORMAT));
    return table;
}

}  // namespace

void check_dataframe_instance(const Refs &r, py::object self, py::object X) {
    if (!pykit::is_instance(X, r.pd.get().attr("DataFrame")))
        pykit::raise(PyExc_Exception, "Input Data is not a pandas dataframe");
}

void check_column_names(const Refs &r, py::object self, py::object sensor_table, py::object failure_table) {
    py::list sensor_names;
    // Names are gathered in a new list, so the configured feature list on self does not grow with
    // the two key columns.
    for (py::handle name : self.attr("sensor_feature_columns")) sensor_names.append(name);
    sensor_names.append(self.attr("asset_id_column"));
    sensor_names.append(self.attr("sensor_datetime_column"));
    require_columns(sensor_table, sensor_names, "Sensor table is missing a column name - ");
    py::list failure_names;
    failure_names.append(self.attr("asset_id_column"));
    failure_names.append(self.attr("failure_datetime_column"));
    require_columns(failure_table, failure_names, "Failure table is missing a column name - ");
}

py::object preprocess_sensor_table(const Refs &r, py::object self, py::object sensor_table) {
    return deduplicate_and_parse(r, self, sensor_table, "sensor_datetime_column", "sensor_datetime_format");
}

// Unlike the sensor table, rows with a missing value in any column are dropped here, after
// parsing, so a missing failure time goes too.
py::object preprocess_failure_table(const Refs &r, py::object self, py::object failure_table) {
    return deduplicate_and_parse(r, self, failure_table, "failure_datetime_column", "failure_datetime_format")
        .attr("dropna")();
}

py::object prepare_base_prediction_table(const Refs &r, py::object self, py::object sensor_table) {
    return pykit::from_import(PREPROCESSING, "generate_key_col")(
        sensor_table, self.attr("sensor_datetime_column"), self.attr("asset_id_column"),
        self.attr("prediction_interval"));
}

py::object prepare_failure_prediction_table(const Refs &r, py::object self, py::object failure_table,
                                            py::object failure_keys) {
    return pykit::from_import(PREPROCESSING, "generate_failure_targets")(
        failure_table, failure_keys, self.attr("failure_detection_window"), self.attr("asset_id_column"),
        self.attr("failure_datetime_column"), self.attr("failure_type_column"));
}

// The feature table of one feature transformation: its generated rows joined to
// the target table on asset and time, renamed to the configured columns, rows with
// a missing or infinite value dropped.
py::tuple specialdatatransforms(const Refs &r, py::object self, py::object feature_transformation,
                                py::object sensor_table, py::object failure_target_table) {
    // Fitting comes before generated_table asks for the feature names, which can depend on what
    // was fitted.
    py::object values = feature_transformation.attr("fit_transform")(sensor_table, failure_target_table);
    py::object table = generated_table(r, feature_transformation, values);
    py::list keys;
    keys.append("asset_id");
    keys.append("datetime");
    // An outer join keeps keys found on one side only, with missing values on the other. The
    // dropna below removes them, but they still count in rows_before.
    py::object merged = r.pd.get().attr("merge")(failure_target_table, table, py::arg("on") = keys,
                                                 py::arg("how") = "outer");
    py::list renamed;
    for (py::handle column : merged.attr("columns")) renamed.append(configured_name(self, column));
    merged.attr("columns") = renamed;
    size_t rows_before = py::len(merged);
    // Also keeps the ratio below from dividing by zero.
    if (rows_before == 0)
        pykit::raise(PyExc_ValueError, "The feature table is empty: merging the target table with the generated "
                                       "feature table on \"asset_id\" and \"datetime\" gave no rows");
    py::list infinities;
    infinities.append(py::float_(std::numeric_limits<double>::infinity()));
    infinities.append(py::float_(-std::numeric_limits<double>::infinity()));
    // dropna does not regard infinities as missing, so they are turned into NaN first.
    merged = merged.attr("replace")(infinities, r.np.get().attr("nan")).attr("dropna")();
    size_t rows_after = py::len(merged);
    // The factor 1.0 forces floating division; in integers, any loss would give 0. With 10 target
    // and 10 generated rows sharing 5 unique keys, the join has 15 rows and at most 5 survive:
    // 0.33, so the message is printed. The table is returned either way, even with no rows left.
    if (rows_after * 1.0 / rows_before < 0.6) r.print("size is reduced significantly");
    return py::make_tuple(merged, feature_transformation);
}

py::tuple get_X_y(const Refs &r, py::object self, py::object FPA_table, py::object include_groups) {
    // A list copy, so the removals leave the table's columns alone. remove raises ValueError when
    // a configured name is absent.
    py::list features(FPA_table.attr("columns"));
    features.attr("remove")(self.attr("failure_type_column"));
    if (!pykit::truthy(include_groups)) {
        features.attr("remove")(self.attr("asset_id_column"));
        features.attr("remove")(self.attr("sensor_datetime_column"));
    }
    return py::make_tuple(FPA_table[features], FPA_table[self.attr("failure_type_column")]);
}

void prepare_tables(const Refs &r, py::object self, py::object sensor_table, py::object failure_table) {
    // The type check precedes the first use of columns. _X_names records the sensor columns as
    // passed in, and is already set if a later check fails.
    self.attr("_check_dataframe_instance")(sensor_table);
    self.attr("_X_names") = py::list(sensor_table.attr("columns"));
    self.attr("_check_dataframe_instance")(failure_table);
    self.attr("_check_column_names")(sensor_table, failure_table);
    self.attr("sensorDb") = self.attr("_preprocess_sensor_table")(sensor_table);
    self.attr("failureDb") = self.attr("_preprocess_failure_table")(failure_table);
    // Order matters from here: the keys come from the deduplicated sensor table, and the targets
    // need both those keys and the cleaned failure table.
    self.attr("baseDb") = self.attr("_prepare_base_prediction_table")(self.attr("sensorDb"));
    self.attr("labelDb") = self.attr("_prepare_failure_prediction_table")(self.attr("failureDb"), self.attr("baseDb"));
}

}  // namespace fault_outlook
