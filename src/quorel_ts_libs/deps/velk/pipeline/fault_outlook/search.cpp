// search.cpp - the path search by cross validation, then the refit of the
// selected path, its feature table on new data, and its predictions.
#include "fault_outlook.hpp"

namespace fault_outlook {
namespace {

const char *MODEL_SELECTION = "sklearn.model_selection";
const char *NOT_EXECUTED = "Execute the pipeline before calling 'fit' method.";

// Uses Python's own indexing, so it serves the list entries and the tuple steps alike, and an
// index out of range raises IndexError.
py::object at(py::handle seq, int i) { return seq[py::int_(i)]; }

// `first, _ = pair`
py::object first_of_pair(py::handle pair) { return pykit::unpack2(pair).first; }

// The entry first, then its score (the score may fail after the entry is recorded).
template <class Score> void append_result(py::handle self, py::object entry, Score score) {
    self.attr("best_estimators").attr("append")(entry);
    self.attr("best_scores").attr("append")(score());
    py::object count = self.attr("number_of_combinations");
    // Reached only once score() has succeeded, so the count follows best_scores rather than
    // best_estimators.
    self.attr("number_of_combinations") = count + py::int_(1);
}

// Gives the shape that the rest of the file indexes: [(name, transformation), (name, model)].
py::list entry_of(py::object feature_step, py::object model_step) {
    py::list entry;
    entry.append(feature_step);
    entry.append(model_step);
    return entry;
}

// Scores one path's model builder by its kind, read from the text of its class
// (module path and name), and records the entry and the score.
void score_builder(const Refs &r, py::object self, py::object feature_step, py::object model_step, py::object X,
                   py::object y, py::object cv) {
    py::object builder = at(model_step, 1);
    // The text looks like "<class 'sklearn.svm._classes.SVC'>" and the match is case-sensitive.
    // Order matters below: the plain "velk" test comes last because it would also catch the "auto"
    // and "smart" classes.
    py::str kind(py::type::handle_of(builder));
    auto says = [&](const char *word) { return pykit::contains(kind, py::str(word)); };
    if (says("sklearn")) {
        // cross_val_score fits clones, so the builder recorded in the entry has not been fitted by
        // this step.
        py::object scores = pykit::from_import(MODEL_SELECTION, "cross_val_score")(builder, X, y, py::arg("cv") = cv);
        append_result(self, entry_of(feature_step, model_step), [&] { return r.np.get().attr("mean")(scores); });
    } else if (says("velk") && says("auto")) {
        builder.attr("cv") = cv;
        py::object ans = builder.attr("automate")(X, y);
        // The builder is replaced by ans[0], the model it found, under the same step name; ans[1]
        // is that model's score.
        append_result(self, entry_of(feature_step, py::make_tuple(at(model_step, 0), at(ans, 0))),
                      [&] { return at(ans, 1); });
    } else if (says("velk") && says("smart")) {
        builder.attr("cv") = cv;
        py::object ans = builder.attr("fit")(X, y);
        // Here the builder itself stays in the entry, and the score is asked of whatever its fit
        // returned.
        append_result(self, entry_of(feature_step, model_step), [&] { return ans.attr("get_best_score")(); });
    } else if (says("velk")) {
        builder.attr("set_cross_validation")(cv);
        py::object ans = builder.attr("execute")(X, y);
        append_result(self, entry_of(feature_step, py::make_tuple(at(model_step, 0), at(ans, 0))),
                      [&] { return at(ans, 1); });
    } else {
        pykit::raise(PyExc_Exception, "Unknwon model for execution");
    }
}

// The highest score wins (NaN never does; the earliest path among equals), and a
// deep copy of its entry becomes the selected path.  False when none is selected.
bool select_best(const Refs &r, py::object self) {
    py::object scores = self.attr("best_scores");
    if (!pykit::truthy(scores)) return false;
    py::object np = r.np.get();
    // The float64 type turns a None score into NaN, which nanmax skips. With scores [0.7, NaN,
    // 0.9, 0.9] best is 0.9 and index() below gives 2, the first of the equals.
    py::object best = np.attr("nanmax")(np.attr("array")(scores, py::arg("dtype") = np.attr("float64")));
    // nanmax gives NaN when no score is a number; index() could not find that value in the list.
    if (pykit::truthy(np.attr("isnan")(best))) return false;
    py::object index = scores.attr("index")(best);
    // copied before either is written: a copy that fails leaves the earlier pair whole
    py::object chosen = r.copy.get().attr("deepcopy")(self.attr("best_estimators")[index]);
    self.attr("best_score") = scores[index];
    self.attr("best_estimator") = chosen;
    return true;
}

// execute sets best_estimator to None when no path wins, so this also stops calls that follow such
// a run.
void require_selection(py::handle self) {
    if (self.attr("best_estimator").is_none()) pykit::raise(PyExc_Exception, NOT_EXECUTED);
}

// A sensor table given as an array gets the training sensor table's columns.
py::object as_sensor_table(const Refs &r, py::object self, py::object X) {
    try {
        self.attr("_check_dataframe_instance")(X);
        return X;
    } catch (py::error_already_set &e) {
        // Interrupts and system exits are not Exception subclasses, so they pass through
        // unchanged.
        if (!e.matches(PyExc_Exception)) throw;
        py::object names = self.attr("_X_names");
        // Only the column count is compared: with 12 training names, an array of shape (500, 12)
        // is accepted and its columns are named by position, while (500, 11) raises ValueError.
        if (py::int_(py::len(names)).equal(at(X.attr("shape"), 1)))
            return r.pd.get().attr("DataFrame")(X, py::arg("columns") = names);
        pykit::raise_chained(e, PyExc_ValueError, "Data Dimension does not match");
    }
}

py::object selected_transformation(py::handle self) { return at(at(self.attr("best_estimator"), 0), 1); }

py::object selected_model(py::handle self) { return at(at(self.attr("best_estimator"), 1), 1); }

}  // namespace

// Returns either a list of (train, test) index pairs or the plain cv_fold value; score_builder
// passes both on as cv.
py::object prepare_cross_validator(const Refs &r, py::object self, py::object FPA_table, py::object X,
                                   py::object y) {
    py::object cv = self.attr("cv");
    if (cv.equal(py::str("asset"))) {
        py::object groups = FPA_table[self.attr("asset_id_column")];
        // All rows of an asset fall in the same fold, so a model is never scored on an asset it
        // was trained on. GroupKFold raises when there are fewer distinct assets than n_splits.
        py::object group_kfold =
            pykit::from_import(MODEL_SELECTION, "GroupKFold")(py::arg("n_splits") = self.attr("cv_fold"));
        // split() is a generator that can be read once; the list can be gone through repeatedly.
        // The indices are row positions in this X, so each path's table needs its own splits.
        return py::list(group_kfold.attr("split")(X, y, groups));
    }
    if (cv.equal(py::str("time"))) pykit::raise(PyExc_NotImplementedError, "Need More time");
    if (cv.equal(py::str("iid"))) return self.attr("cv_fold");
    pykit::raise(PyExc_Exception, "Wrong selection");
}

// Only stores the choice; an unknown cv_type is rejected when _prepare_cross_validator reads it.
void set_cross_validation(const Refs &r, py::object self, py::object cv_type, py::object cv_fold) {
    self.attr("cv") = cv_type;
    self.attr("cv_fold") = cv_fold;
}

py::tuple execute(const Refs &r, py::object self, py::object sensorDb, py::object failureDb) {
    // Must run first, since the loop reads the sensorDb and labelDb attributes that it stores.
    prepare_tables(r, self, sensorDb, failureDb);
    // Falls back to the bound defaults, "asset" with 5 folds; an explicit earlier choice is kept.
    if (self.attr("cv").is_none()) self.attr("set_cross_validation")();
    // Both lists restart together because select_best uses a position in best_scores to index
    // best_estimators.
    self.attr("best_estimators") = py::list();
    self.attr("best_scores") = py::list();
    self.attr("number_of_combinations") = 0;
    for (py::handle path : self.attr("paths")) {
        py::object feature_step = at(path, 0), model_step = at(path, 1);
        // The fitted transformation is dropped here; fit produces it again for the selected path.
        py::object FPA_table = first_of_pair(self.attr("_specialdatatransforms")(
            at(feature_step, 1), self.attr("sensorDb"), self.attr("labelDb")));
        auto [X, y] = pykit::unpack2(self.attr("_get_X_y")(FPA_table));
        py::object cv = self.attr("_prepare_cross_validator")(FPA_table, X, y);
        score_builder(r, self, feature_step, model_step, X, y, cv);
    }
    // A run that ends without a choice must not hand back an earlier run's; one
    // that fails (above) leaves the earlier choice in place.
    if (!select_best(r, self)) {
        self.attr("best_estimator") = py::none();
        self.attr("best_score") = py::none();
    }
    return py::make_tuple(self.attr("best_estimator"), self.attr("best_score"));
}

py::object fit(const Refs &r, py::object self, py::object X, py::object y) {
    require_selection(self);
    prepare_tables(r, self, X, y);
    py::object selected = self.attr("best_estimator");
    py::object feature_step = at(selected, 0), model_step = at(selected, 1);
    auto [FPA_table, fitted] = pykit::unpack2(self.attr("_specialdatatransforms")(
        at(feature_step, 1), self.attr("sensorDb"), self.attr("labelDb")));
    // The step is rebuilt as a new tuple under its old name, so that later predictions use the
    // transformation fitted on these tables.
    py::object refitted_step = py::make_tuple(at(feature_step, 0), fitted);
    auto [X_, y_] = pykit::unpack2(self.attr("_get_X_y")(FPA_table));
    at(model_step, 1).attr("fit")(X_, y_);
    // Assigned last, so a failure above leaves the earlier entry selected. The model object is
    // shared with that entry, as fit is called on it directly.
    self.attr("best_estimator") = entry_of(refitted_step, model_step);
    return self.attr("best_estimator");
}

py::object get_feature_engineered_table(const Refs &r, py::object self, py::object X, py::object y,
                                        py::object include_groups) {
    require_selection(self);
    // X is rebound so that the column check further down sees named columns even when an array
    // came in.
    X = as_sensor_table(r, self, X);
    py::object sensor_table = self.attr("_preprocess_sensor_table")(X);
    py::object keys = self.attr("_prepare_base_prediction_table")(sensor_table);
    if (y.is_none()) {
        keys[self.attr("failure_type_column")] = "?";  // the key table stands in for the targets
        py::object FPA_table =
            first_of_pair(self.attr("_specialdatatransforms")(selected_transformation(self), sensor_table, keys));
        // The "?" targets come back as the second item and are discarded.
        return first_of_pair(self.attr("_get_X_y")(FPA_table, py::arg("include_groups") = include_groups));
    }
    try {
        // Unlike X, the failure table is not converted from an array; a failed check is raised
        // again with its cause attached.
        self.attr("_check_dataframe_instance")(y);
        self.attr("_check_column_names")(X, y);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        pykit::raise_chained(e, PyExc_Exception, "check input data");
    }
    py::object failure_table = self.attr("_preprocess_failure_table")(y);
    py::object targets = self.attr("_prepare_failure_prediction_table")(failure_table, keys);
    py::object FPA_table =
        first_of_pair(self.attr("_specialdatatransforms")(selected_transformation(self), sensor_table, targets));
    auto [X_, y_] = pykit::unpack2(self.attr("_get_X_y")(FPA_table, py::arg("include_groups") = include_groups));
    return py::make_tuple(X_, y_);
}

// With no y given, the feature table comes back alone and without groups, ready for the model. The
// check for a selected path happens in that call.
py::object predict(const Refs &r, py::object self, py::object X) {
    py::object X_ = self.attr("get_feature_engineered_table")(X);
    return selected_model(self).attr("predict")(X_);
}

py::object predict_proba(const Refs &r, py::object self, py::object X) {
    py::object X_ = self.attr("get_feature_engineered_table")(X);
    return selected_model(self).attr("predict_proba")(X_);
}

}  // namespace fault_outlook
