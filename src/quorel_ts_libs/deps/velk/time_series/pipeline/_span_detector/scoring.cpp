// anomaly_score: per-time-point scores from new rows or from the training scores,
// the scoring-method dispatch, NaN padding and the cut to the prediction type.
#include "span.hpp"
#include "kernels/span_scores.hpp"

#include <cmath>
#include <cstdint>
#include <type_traits>

namespace span {

using pykit::contains;
using pykit::truthy;

// The pointer comparison admits ndarray itself and no subclass, whose overridden indexing or
// arithmetic a native loop would bypass. check_ tests the dtype without converting, so an integer
// array is refused.
bool plain_f64(py::handle obj) {
    return Py_TYPE(obj.ptr()) == py::detail::npy_api::get().PyArray_Type_ && py::array_t<double>::check_(obj);
}

// Accepts whatever implements __index__, numpy integers included. On false, w is left untouched
// and no Python error stays pending, so a caller can go on to another form.
bool window_length(py::handle obj, size_t &w) {
    if (!PyIndex_Check(obj.ptr())) return false;
    Py_ssize_t v = PyNumber_AsSsize_t(obj.ptr(), PyExc_OverflowError);
    // -1 is both a legal value and the error return, so only PyErr_Occurred tells an overflow from
    // a real -1.
    if (v == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    if (v < 1) return false;
    w = static_cast<size_t>(v);
    return true;
}

namespace {
[[noreturn]] void fail(const char *text) { pykit::raise(PyExc_Exception, text); }

enum class Kind { batch, training, recent, sliding, other };
Kind kind_of(const Refs &r, py::handle t) {
    if (same_or_equal(t, r.batch)) return Kind::batch;
    if (same_or_equal(t, r.training)) return Kind::training;
    if (same_or_equal(t, r.sliding)) return Kind::sliding;
    if (same_or_equal(t, r.recent)) return Kind::recent;
    return Kind::other;
}
// These methods yield a pair, scores at 0 and thresholds at 1, which anomaly_score takes apart.
// The contextual method is left out because spread turns its result into a single array.
bool window_method(const Refs &r, py::handle method) {
    return same_or_equal(method, r.chi_square) || same_or_equal(method, r.q_score_name) ||
           same_or_equal(method, r.sliding_window) || same_or_equal(method, r.adaptive_window);
}

// One column of a data frame as a C-contiguous array of T, or null when its
// dtype is not T.
template <class T> py::object column_as(py::handle table, int k) {
    py::object values = table.attr("iloc")[py::make_tuple(pykit::slice(py::none(), py::none()), k)].attr("to_numpy")();
    // The dtype is tested before ensure, which would otherwise convert: integer positions would
    // pass as doubles. After the test, ensure copies only if the column is not contiguous.
    if (!py::array_t<T>::check_(values)) return py::object();
    return py::array_t<T, py::array::c_style>::ensure(values);
}
template <class P, class V>
void spread_native(const py::array_t<P> &first, const py::array_t<P> &last, const py::array_t<V> &value,
                   pykit::DArray &out) {
    const size_t m = first.size(), n = out.size();
    const P *a = first.data(), *b = last.data();
    const V *v = value.data();
    double *o = out.mutable_data();
    // Only raw pointers are used from here on. The caller's array references keep the buffers
    // alive while other threads run.
    py::gil_scoped_release nogil;
    kernels::spread_intervals(a, b, v, m, o, n);
}
bool finite(const py::array_t<double> &a) {
    for (py::ssize_t i = 0; i < a.size(); ++i)
        if (!std::isfinite(a.data()[i])) return false;
    return true;
}
// Both bounds must have dtype P, while the scores may be float64 or int64. A false return comes
// before anything is written to out, so the caller can try another P or fall back to pandas.
template <class P> bool spread_positions(py::handle table, pykit::DArray &out) {
    py::object first = column_as<P>(table, 0), last = column_as<P>(table, 1);
    if (!first || !last) return false;
    auto a = py::reinterpret_borrow<py::array_t<P>>(first), b = py::reinterpret_borrow<py::array_t<P>>(last);
    if constexpr (std::is_same_v<P, double>)
        if (!finite(a) || !finite(b)) return false;  // label slicing by NaN or infinity: pandas decides
    if (py::object v = column_as<double>(table, 2)) {
        spread_native(a, b, py::reinterpret_borrow<py::array_t<double>>(v), out);
        return true;
    }
    if (py::object v = column_as<std::int64_t>(table, 2)) {
        spread_native(a, b, py::reinterpret_borrow<py::array_t<std::int64_t>>(v), out);
        return true;
    }
    return false;
}

// The scored intervals (first, last, score) of the contextual method spread over
// the time points 0 .. n-1: later intervals overwrite earlier ones, uncovered
// points score 0.
py::object spread(const Refs &r, py::object result, py::ssize_t n) {
    py::object pd = r.pd.get();
    py::object table = pd.attr("DataFrame")(result);
    if (r.own_libs()) {  // integer or float positions, numeric scores: direct slice fills
        pykit::DArray out(n);
        // No intervals means a score of 0 everywhere. This is settled before the column test
        // because an empty result can give a frame without columns.
        if (py::len(table) == 0) {
            std::fill(out.mutable_data(), out.mutable_data() + n, 0.0);
            return std::move(out);
        }
        // A table with fewer than three columns, or with mixed or other dtypes, drops through to
        // the pandas form below.
        if (py::int_(3) <= table.attr(r.shape)[py::int_(1)] &&
            (spread_positions<std::int64_t>(table, out) || spread_positions<double>(table, out)))
            return std::move(out);
    }
    py::list columns;
    columns.append("Score");
    py::object frame = pd.attr("DataFrame")(0, py::arg("index") = pykit::builtin("range")(n),
                                            py::arg("columns") = columns, py::arg("dtype") = "float");
    // Slices through loc go by label and include both ends: with n = 6, the row (2, 4, 7.5) gives
    // 0, 0, 7.5, 7.5, 7.5, 0.
    py::object loc = frame.attr("loc");
    for (auto row : table.attr("itertuples")(py::arg("index") = false))
        loc[py::make_tuple(pykit::slice(row[py::int_(0)], row[py::int_(1)]), "Score")] = row[py::int_(2)];
    return frame["Score"].attr("values");
}
}  // namespace

// Has no branch for "iid" or the label methods, which would raise here; anomaly_score keeps them
// away. The contextual result is returned whole, whatever return_threshold says.
py::object post_process_anomaly(const Refs &r, py::object self, py::object anomaly_score,
                                py::object return_threshold) {
    py::object method = self.attr(r.scoring_method);
    const pykit::Global *fn = nullptr;
    if (same_or_equal(method, r.chi_square))
        fn = &r.chi_square_score;
    else if (same_or_equal(method, r.q_score_name))
        fn = &r.q_score;
    else if (same_or_equal(method, r.sliding_window))
        fn = &r.window_score;
    else if (same_or_equal(method, r.adaptive_window))
        fn = &r.adaptive_window_score;
    else if (same_or_equal(method, r.contextual))
        return r.contextual_score(anomaly_score, py::arg("scoring_threshold") = self.attr(r.scoring_threshold),
                                  py::arg("observation_window") = self.attr("observation_window"));
    else
        fail("Wrong option for scoring method");
    py::object res = (*fn)(anomaly_score, self.attr("observation_window"), self.attr(r.scoring_threshold));
    // The pair survives only when thresholds are wanted; otherwise the scores come back alone, so
    // anomaly_score must not index them as a pair.
    return truthy(return_threshold) ? res : py::object(res[py::int_(0)]);
}

py::object anomaly_score(const Refs &r, py::object self, py::object X, py::object return_threshold,
                         py::object prediction_type) {
    const Kind kind = kind_of(r, prediction_type);
    if (kind == Kind::other) fail("Not supported...");
    // Batch and training results are padded to one row per time point. Recent and sliding ones
    // instead get earlier data in front and are cut from the end.
    const bool padded = kind == Kind::batch || kind == Kind::training;
    py::object raw, X_shape;
    py::ssize_t spread_rows = 0;  // time points the contextual intervals are spread over
    if (!X.is_none()) {
        py::object history = py::int_(0);
        bool appended = false;
        // Taken before the history is added, so that the padding and the cut below count the
        // caller's rows only.
        X_shape = X.attr(r.shape);
        if (truthy(self.attr(r.store_lookback_history)) && !padded) {
            py::object before = X.attr(r.shape);
            X = self.attr(r.add_history)(X);
            appended = true;
            // Counts the rows really added, which need not equal lookback_win.
            history = rows_of(r, X) - before[py::int_(0)];
        }
        // The steps receive a copy, so one that works in place cannot change X.
        py::object Xt = self.attr(r.forward)(X.attr(r.copy)(), py::bool_(appended), history);
        raw = self.attr(r.anomaly_function)(Xt);
        spread_rows = py::len(X);
    } else {
        py::object training = self.attr(r.training_error);
        // Copied so that scoring in place cannot alter the stored training scores.
        raw = training.attr(r.copy)();
        X_shape = training.attr(r.shape);
        spread_rows = py::len(raw);
    }

    py::object method = self.attr(r.scoring_method), scores = raw, threshold;
    const bool iid = same_or_equal(method, r.iid), contextual = !iid && same_or_equal(method, r.contextual);
    if (!iid && !contextual && !contains(method, r.label)) {  // the window methods (and unknown names)
        // The window methods need past scores to judge new ones: 100 training scores and 5 new
        // ones are scored as 105 rows, and the cut below drops the old. np.concatenate requires
        // the training scores to be a single column too.
        if (!padded && !X.is_none()) scores = stack(r, self.attr(r.training_error), column(r, raw));
        scores = self.attr(r.post_process)(scores, return_threshold);
    } else if (contextual) {
        scores = spread(r, self.attr(r.post_process)(raw, return_threshold), spread_rows);
    } else if (!iid && same_or_equal(raw.attr(r.ndim), py::int_(1))) {  // a label method
        scores = column(r, raw);
    }
    const bool split = truthy(return_threshold) && window_method(r, method);
    if (split) {
        threshold = scores[py::int_(1)];
        scores = scores[py::int_(0)];
    }

    py::object total = X_shape[py::int_(0)];
    if (padded) {
        if (same_or_equal(scores.attr(r.ndim), py::int_(1))) scores = column(r, scores);
        if (split) threshold = column(r, threshold);
        // Windowing can yield fewer scores than rows: 7 scores for 10 rows get 3 NaN rows on top,
        // which keeps the last score on the last row. The thresholds take the same block to stay
        // aligned.
        if (!same_or_equal(rows_of(r, scores), total)) {
            py::object block = nan_block(r, total - rows_of(r, scores), scores.attr(r.shape)[py::int_(1)]);
            scores = stack(r, block, scores);
            if (split) threshold = stack(r, block, threshold);
        }
    }

    py::object start = py::int_(0);
    if (kind == Kind::recent) start = py::int_(-1);
    // With 5 rows the start is -5. For 0 rows, -0 would select everything, so the start is the
    // length, which selects nothing.
    if (kind == Kind::sliding)  // as many rows as X had before the history (none for none)
        start = same_or_equal(total, py::int_(0)) ? py::object(py::int_(py::len(scores))) : py::object(-total);
    if (!truthy(return_threshold)) return from(scores, start);
    if (contextual) return py::make_tuple(from(scores, start), r.np.get().attr("zeros")(scores.attr(r.shape)));
    if (split) return py::make_tuple(from(scores, start), from(threshold, start));
    py::object cut = from(scores, start);  // iid and the label methods: the scores stand in for thresholds
    // Both elements are the same object, so an in-place change to one shows in the other.
    return py::make_tuple(cut, cut);
}

}  // namespace span
