// Construction, the push of the settings into the steps, the lookback history,
// the forward transformations and fit.
#include "span.hpp"

namespace span {

using pykit::contains;
using pykit::is_instance;
using pykit::truthy;

namespace {
[[noreturn]] void fail(const char *text) { pykit::raise(PyExc_Exception, text); }

// `for name, est in self.steps[:stop]: body(est)`: a step that is no pair fails
// when it is reached, after the steps before it were handled.
template <class F> void each_estimator(const Refs &r, py::handle self, py::handle stop, F &&body) {
    // A stop of None walks every step, and -1 leaves out the last one, which the callers treat
    // separately as the final estimator.
    for (auto step : self.attr(r.steps)[pykit::slice(py::none(), stop)]) body(pykit::unpack2(step).second);
}
// name in est.get_params()
bool has_param(const Refs &r, py::handle est, py::handle name) { return contains(est.attr(r.get_params)(), name); }
}  // namespace

// Brings scores back to one row per input row by putting NaN rows on top, since steps that window
// the data return fewer rows than they receive. With a total of 100 and 91 flat scores, the scores
// become a 91 x 1 column, rows is 9, and a 9 x 1 NaN block goes in front. Scores that already have
// total rows only gain the column shape.
py::object pad_to(const Refs &r, py::object scores, py::handle total) {
    if (same_or_equal(scores.attr(r.ndim), py::int_(1))) scores = column(r, scores);
    if (!same_or_equal(py::int_(py::len(scores)), total)) {
        py::object shape = scores.attr(r.shape);
        py::object rows = py::reinterpret_borrow<py::object>(total) - shape[py::int_(0)];
        scores = stack(r, nan_block(r, rows, shape[py::int_(1)]), scores);
    }
    return scores;
}

void init(const Refs &r, py::object self, py::object steps, py::object feature_columns, py::object target_columns,
          py::object lookback_win, py::object pred_win, py::object time_column, py::object store_lookback_history,
          py::object distance_metric, py::object observation_window, py::object scoring_method,
          py::object scoring_threshold, py::object scoring_noise_adjustment, py::object reverse_windowing,
          py::object aggregate_ad_score, py::object aggregate_ad_labels, py::object remove_past_ad_score) {
    // Stored as given, so that get_params / clone see the very objects passed in.
    self.attr("feature_columns") = feature_columns;
    self.attr("target_columns") = target_columns;
    self.attr("lookback_win") = lookback_win;
    self.attr("pred_win") = pred_win;
    self.attr("time_column") = time_column;
    self.attr("store_lookback_history") = store_lookback_history;
    self.attr("distance_metric") = distance_metric;
    self.attr("observation_window") = observation_window;
    self.attr("scoring_method") = scoring_method;
    self.attr("scoring_threshold") = scoring_threshold;
    self.attr("steps") = steps;
    self.attr("scoring_noise_adjustment") = scoring_noise_adjustment;
    self.attr("reverse_windowing") = reverse_windowing;
    self.attr("aggregate_ad_score") = aggregate_ad_score;
    self.attr("aggregate_ad_labels") = aggregate_ad_labels;
    self.attr("remove_past_ad_score") = remove_past_ad_score;
    // The lookup starts from the fixed class r.cls, not from type(self), so an instance of a
    // subclass still reaches the parent's __init__ instead of coming back here.
    pykit::super(r.cls, self).attr("__init__")(py::arg("steps") = steps);
}

void store_lookback_history_X(const Refs &r, py::object self, py::object X) {
    if (!truthy(self.attr(r.store_lookback_history))) fail("Lookback information is not stored inside model");
    py::object lookback = self.attr(r.lookback_win);
    // A window ending at the first new row needs lookback_win - 1 earlier rows: for 10, the slice
    // starts at -9 and keeps nine. A window of 1 needs none, and its start of 0 would keep the
    // whole of X, hence None.
    if (greater(lookback, py::int_(1)))
        self.attr("lookback_data_X_") = from(X, py::int_(1) - lookback);  // a view of the last rows
    else
        self.attr("lookback_data_X_") = py::none();
}

py::object add_lookback_history_to_X(const Refs &r, py::object self, py::object X) {
    py::object np = r.np.get();
    if (!is_instance(X, py::make_tuple(np.attr("ndarray"), np.attr("generic")))) fail("X needs to be a numpy array");
    if (!truthy(self.attr(r.store_lookback_history))) fail("Lookback information is not stored inside model");
    // The stored rows go in front, in time order: nine of them and 5 new rows give 14. With a
    // window of 1 nothing was stored, and X comes back as it is.
    if (greater(self.attr(r.lookback_win), py::int_(1))) return stack(r, self.attr("lookback_data_X_"), X);
    return X;
}

// Changes the step objects in place, the final estimator included, so it has to run before any of
// them is fitted. pred_win is missing from the pushed names because the second pass gives
// windowing steps a value of their own.
void set_steps_for_fit(const Refs &r, py::object self) {
    static const char *const pushed[] = {"lookback_win", "target_columns", "feature_columns", "time_column"};
    each_estimator(r, self, py::none(), [&](py::object est) {
        py::dict params;
        for (const char *name : pushed) {
            py::str key(name);
            // Only names the step reports itself are passed on, because set_params of a
            // scikit-learn style estimator rejects unknown ones.
            if (has_param(r, est, key)) params[key] = self.attr(key);
        }
        if (py::len(params)) est.attr(r.set_params)(**params);
    });
    // A windowing step predicts nothing ahead: its windows end at the last row.
    py::object windowing = r.TimeTensorTransformer.get();
    py::str pred_win("pred_win");
    each_estimator(r, self, py::none(), [&](py::object est) {
        if (is_instance(est, windowing) && has_param(r, est, pred_win)) est.attr(r.set_params)(py::arg("pred_win") = 0);
    });
}

// Fits and applies each step but the last, every step seeing the output of the one before it. Only
// the transformed X is returned; a changed y serves the later transformers and is then dropped.
py::object forward_fit_data_transformation(const Refs &r, py::object self, py::object X, py::object y) {
    py::object Xt = X, yt = y;
    py::str fit_transform("fit_transform");
    each_estimator(r, self, py::int_(-1), [&](py::object step) {
        py::object res;
        if (pykit::lookup(step, fit_transform))
            res = step.attr(fit_transform)(Xt, yt);
        else
            res = step.attr("fit")(Xt, yt).attr("transform")(Xt);
        // A step may return a pair (X, y), which replaces both; any other result replaces X alone
        // and leaves y as the last pair set it.
        if (PyTuple_Check(res.ptr())) {
            Xt = res[py::int_(0)];
            yt = res[py::int_(1)];
        } else {
            Xt = res;
        }
    });
    return Xt;
}

void validate_estimator(const Refs &r, py::object self) {
    py::object est = final_estimator(r, self);
    py::object score = pykit::lookup(est, r.anomaly_score), decision = pykit::lookup(est, "decision_function");
    // anomaly_score wins over decision_function. An attribute that exists but is None or not
    // callable counts as absent, so the other one still gets its chance. What is stored is bound
    // to this estimator object, so a replaced final step needs another call.
    if (score && truthy(score) && PyCallable_Check(score.ptr()))
        self.attr(r.anomaly_function) = score;
    else if (decision && truthy(decision) && PyCallable_Check(decision.ptr()))
        self.attr(r.anomaly_function) = decision;
    else
        fail("The Estimator does not have decision_function or an anomaly_score function");
}

// Works without a new fit: predict and get_threshold read both attributes at each call and combine
// them with the training scores already stored.
void set_anomaly_scoring_params(const Refs &r, py::object self, py::object scoring_method,
                                py::object scoring_threshold) {
    self.attr(r.scoring_method) = scoring_method;
    self.attr(r.scoring_threshold) = scoring_threshold;
}

py::object fit(const Refs &r, py::object self, py::object X, py::object y) {
    // Comes first so that an unusable final estimator fails before any step is changed or fitted;
    // it also sets the anomaly function used below.
    self.attr("_validate_estimator")();
    self.attr("_set_steps_for_fit")();
    // Taken from the raw X, because the transformed data may have fewer rows and the padding at
    // the end needs the original count.
    self.attr("train_shape_") = X.attr(r.shape);
    if (truthy(self.attr(r.store_lookback_history))) self.attr("_store_lookback_history_X")(X);
    py::object Xt = self.attr("_forward_fit_data_transformation")(X, y);
    py::object est = final_estimator(r, self);
    est.attr("fit")(Xt);
    py::object scores = py::none();
    py::object own = pykit::lookup(est, "get_training_error");
    if (own && PyCallable_Check(own.ptr())) scores = own();
    // The estimator's own training errors are preferred; without that method, or when it returns
    // None, the same transformed data are scored.
    if (scores.is_none()) scores = self.attr(r.anomaly_function)(Xt);
    self.attr(r.training_error) = pad_to(r, scores, self.attr("train_shape_")[py::int_(0)]);
    return self;
}

py::object forward_data_transformation(const Refs &r, py::object self, py::object X, py::object is_lookback_appended,
                                       py::object lookback_win) {
    // The steps get a copy, so one that works in place cannot alter the caller's array.
    py::object Xt = X.attr(r.copy)();
    py::str appended("is_lookback_appended"), transform("transform");
    py::object signature = r.inspect.get().attr("signature");
    each_estimator(r, self, py::int_(-1), [&](py::object step) {
        py::dict kw;
        // Each keyword is passed only if transform names it as a parameter; a bare **kwargs does
        // not count. The lookback_win handed on is the caller's argument, the number of history
        // rows in front of X, and not the setting of that name on self.
        if (contains(signature(step.attr(transform)).attr("parameters"), appended)) kw[appended] = is_lookback_appended;
        if (contains(signature(step.attr(transform)).attr("parameters"), r.lookback_win)) kw[r.lookback_win] = lookback_win;
        py::object res = py::len(kw) ? step.attr(transform)(Xt, **kw) : step.attr(transform)(Xt);
        Xt = PyTuple_Check(res.ptr()) ? py::object(res[py::int_(0)]) : res;
    });
    return Xt;
}

}  // namespace span
