// predict and its modes: batch (and training), recent and sliding, each from the
// final estimator's own predictions ("iid") or from scores and thresholds, and
// the labelling of the stored training scores when no rows are given.
#include "span.hpp"

namespace span {

using pykit::contains;
using pykit::truthy;

namespace {
// S[S > T] = -1; S[S != -1] = 1, in place: a score equal to T, or NaN, is normal.
py::object relabel(py::object S, py::handle T) {
    // The order matters: anomalies become -1 first, then everything that is not -1 becomes 1. For
    // scores 0.2, 0.9 and NaN with T = 0.5, the first pass leaves 0.2, -1, NaN and the second 1,
    // -1, 1. S itself is overwritten, so a caller that must keep its scores passes a copy.
    auto set_where = [&](int op, py::handle ref, long value) {
        py::object m = pykit::compare(S, ref, op);
        if (PyObject_SetItem(S.ptr(), m.ptr(), py::int_(value).ptr()) < 0) throw py::error_already_set();
    };
    set_where(Py_GT, T, -1);
    set_where(Py_NE, py::int_(-1), 1);
    return S;
}

// The final estimator's predictions on X with the stored history in front of it
// when history is kept (recent and sliding modes of "iid").
py::object predict_with_history(const Refs &r, py::object self, py::object X) {
    py::object lookback = py::int_(0);
    bool appended = false;
    if (truthy(self.attr(r.store_lookback_history))) {  // counted with len: anything but an array meets the check
        const py::ssize_t before = static_cast<py::ssize_t>(py::len(X));
        X = self.attr(r.add_history)(X);
        // Measured rather than taken as lookback_win - 1, since fit may have seen fewer rows than
        // that, and a window of 1 adds none.
        lookback = py::int_(static_cast<py::ssize_t>(py::len(X)) - before);
        appended = true;
    }
    py::object Xt = self.attr(r.forward)(X, py::bool_(appended), lookback);
    // The result can also cover the history rows, so the callers cut it down to the rows they were
    // asked about.
    return final_estimator(r, self).attr("predict")(Xt);
}

py::object scores_and_threshold(const Refs &r, py::object self, py::object X, py::object prediction_type) {
    return self.attr(r.anomaly_score)(X, py::arg("return_threshold") = true,
                                      py::arg("prediction_type") = prediction_type);
}
}  // namespace

py::object predict(const Refs &r, py::object self, py::object X, py::object prediction_type) {
    py::arg type("prediction_type");
    // Tested before the prediction type, so a label method handles every mode through the same
    // call.
    if (contains(self.attr(r.scoring_method), r.label))
        return self.attr("_predict_anomaly_label")(X, type = prediction_type);
    if (same_or_equal(prediction_type, r.recent)) return self.attr("_predict_recent")(X, type = prediction_type);
    if (same_or_equal(prediction_type, r.sliding)) return self.attr("_predict_sliding")(X, type = prediction_type);
    if (same_or_equal(prediction_type, r.batch) || same_or_equal(prediction_type, r.training))
        return self.attr("_predict_batch")(X, type = prediction_type);
    pykit::raise(PyExc_Exception, "Unsupported prediction type");
}

py::object predict_batch(const Refs &r, py::object self, py::object X, py::object prediction_type) {
    // predict sends only batch and training here; a direct call with another type gets None.
    if (!same_or_equal(prediction_type, r.batch) && !same_or_equal(prediction_type, r.training)) return py::none();
    if (X.is_none())
        return self.attr("_predict_empty_test")(X, py::arg("prediction_type") = prediction_type,
                                                py::arg("start_index") = 0);
    py::object method = self.attr(r.scoring_method);
    if (same_or_equal(method, r.iid)) {
        py::object n = rows_of(r, X);
        py::object Xt = self.attr(r.forward)(X, false, 0);
        // No history is put in front, so the first rows may lack a prediction: if 50 rows give 41
        // predictions, nine NaN rows go on top. These are not relabelled and stay NaN, whereas the
        // threshold branches below turn NaN into 1.
        py::object P = pad_to(r, final_estimator(r, self).attr("predict")(Xt), n);
        return P[pykit::slice(py::none(), py::none())];
    }
    if (same_or_equal(method, r.contextual)) {
        py::object S = self.attr(r.anomaly_score)(X, py::arg("return_threshold") = false,
                                                  py::arg("prediction_type") = prediction_type);
        // Contextual scores are judged against a fixed 0, so no threshold is requested: above 0 is
        // anomalous, 0 itself is normal.
        return relabel(S, py::int_(0));
    }
    auto [S, T] = pykit::unpack2(scores_and_threshold(r, self, X, prediction_type));
    return relabel(S, T);
}

py::object predict_recent(const Refs &r, py::object self, py::object X, py::object prediction_type) {
    if (X.is_none())
        return self.attr("_predict_empty_test")(X, py::arg("prediction_type") = prediction_type,
                                                py::arg("start_index") = -1);
    // Only the prediction for the last row is kept, still as an array of length one.
    if (same_or_equal(self.attr(r.scoring_method), r.iid)) return from(predict_with_history(r, self, X), py::int_(-1));
    auto [S, T] = pykit::unpack2(scores_and_threshold(r, self, X, prediction_type));
    if (same_or_equal(self.attr(r.scoring_method), r.contextual)) T = py::int_(0);
    return relabel(S, T);
}

py::object predict_sliding(const Refs &r, py::object self, py::object X, py::object prediction_type) {
    if (X.is_none())
        return self.attr("_predict_empty_test")(X, py::arg("prediction_type") = prediction_type,
                                                py::arg("start_index") = 0);
    // Counted before the history is added, so that the cut below keeps just the predictions for
    // the caller's rows.
    py::int_ n(static_cast<py::ssize_t>(py::len(X)));
    if (same_or_equal(self.attr(r.scoring_method), r.iid)) return last(predict_with_history(r, self, X), n);
    auto [S, T] = pykit::unpack2(scores_and_threshold(r, self, X, prediction_type));
    // A score column against flat thresholds would broadcast to a square: flatten it.
    if (!same_or_equal(S.attr(r.shape), T.attr(r.shape)) && same_or_equal(S.attr(r.ndim), py::int_(2)) &&
        same_or_equal(S.attr(r.shape)[py::int_(1)], py::int_(1)))
        S = S.attr(r.reshape)(-1);
    // Has to follow the shape test above, which reads T.shape; a plain integer has none.
    if (same_or_equal(self.attr(r.scoring_method), r.contextual)) T = py::int_(0);
    return relabel(S, T);
}

// Answers from the training scores when X is None. start_index matters for "iid" alone: 0 keeps
// all rows, -1 the last one.
py::object predict_empty_test(const Refs &r, py::object self, py::object X, py::object prediction_type,
                              py::object start_index) {
    py::object method = self.attr(r.scoring_method);
    // Without the copy, relabel would overwrite the stored training scores with labels, and later
    // thresholds would be computed from those.
    if (same_or_equal(method, r.contextual)) return relabel(self.attr(r.training_error).attr(r.copy)(), py::int_(0));
    if (same_or_equal(method, r.iid)) return from(self.attr(r.training_error).attr(r.copy)(), start_index);
    auto [S, T] = pykit::unpack2(self.attr(r.anomaly_score)(py::arg("X") = X, py::arg("return_threshold") = true,
                                                            py::arg("prediction_type") = prediction_type));
    // Both sides are flattened, because an n x 1 column compared with n flat values would
    // broadcast to an n x n mask.
    if (py::int_(1) < S.attr(r.ndim)) S = S.attr(r.reshape)(-1);
    if (py::int_(1) < T.attr(r.ndim)) T = T.attr(r.reshape)(-1);
    return relabel(S, T);
}

}  // namespace span
