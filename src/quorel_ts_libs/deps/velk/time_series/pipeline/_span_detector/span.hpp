// span.hpp - what the files of the _span_detector module share: the table of
// names read at call time, a few Python operations, and the method bodies that
// module.cpp registers on WindowAD.
#pragma once
#include "pykit/imports.hpp"
#include "pykit/numpy.hpp"
#include "pykit/ops.hpp"

#include <cstdint>
#include <memory>

namespace span {
namespace py = pybind11;

struct Refs : pykit::Names {
    using Names::Names;
    pykit::Global np = global("np"), pd = global("pd"), inspect = global("inspect"),
                  AnomalyPipeline = global("AnomalyPipeline"), TimeTensorTransformer = global("TimeTensorTransformer"),
                  contextual_score = global("contextual_score"), chi_square_score = global("chi_square_score"),
                  q_score = global("q_score"), adaptive_window_score = global("adaptive_window_score"),
                  window_score = global("window_score");
    // numpy and pandas as imported: native loops stand in for their forms only
    // while `np` and `pd` still hold them.
    py::object numpy = py::module_::import("numpy"), pandas = py::module_::import("pandas");
    // The toolkit's anomaly pipeline class as bound at load: _get_threshold creates
    // one per call, which the native incremental loop leaves out only while the
    // name still holds it.
    py::object anomaly_pipeline = AnomalyPipeline.get();
    pykit::ClassRef cls;    // WindowAD
    pykit::OwnMethods own;  // its own methods, taken once it exists

    // texts of the system
    py::str batch = name("batch"), training = name("training"), recent = name("recent"), sliding = name("sliding"),
            iid = name("iid"), contextual = name("Contextual-Anomaly"), label = name("_label"),
            global_part = name("_global"), oneshot_part = name("_oneshot"), conformal_part = name("conformal_anomaly"),
            chi_square = name("Chi-Square"), q_score_name = name("Q-Score"), sliding_window = name("Sliding-Window"),
            adaptive_window = name("Adaptive-Sliding-Window");
    // attribute names
    py::str steps = name("steps"), shape = name("shape"), ndim = name("ndim"), reshape = name("reshape"),
            copy = name("copy"), concatenate = name("concatenate"), full = name("full"), nan = name("nan"),
            get_params = name("get_params"), set_params = name("set_params"), scoring_method = name("scoring_method"),
            scoring_threshold = name("scoring_threshold"), lookback_win = name("lookback_win"),
            store_lookback_history = name("store_lookback_history"), training_error = name("training_error_"),
            anomaly_function = name("anomaly_function"), anomaly_score = name("anomaly_score"),
            add_history = name("_add_lookback_history_to_X"), forward = name("_forward_data_transformation"),
            post_process = name("_post_process_anomaly"), get_threshold = name("_get_threshold");

    bool own_libs() const { return np.holds(numpy) && pd.holds(pandas); }
    // False also when the name is gone: the interpreter-level form then fails as
    // its first _get_threshold does.
    bool own_anomaly_pipeline() const {
        try {
            return AnomalyPipeline.holds(anomaly_pipeline);
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_NameError)) throw;
            return false;
        }
    }
};

// ---- Python operations --------------------------------------------------------
using pykit::greater;        // a > b
using pykit::same_or_equal;  // a == b (an object is equal to itself)
inline py::object from(py::handle a, py::handle start) { return a[pykit::slice(start, py::none())]; }  // a[start:]
// a[-n:], the last n rows; none for n == 0 (where a[-0:] would be every row).
inline py::object last(py::handle a, py::handle n) {
    if (same_or_equal(n, py::int_(0))) return from(a, py::int_(py::len(a)));
    return from(a, -py::reinterpret_borrow<py::object>(n));
}
inline py::object column(const Refs &r, py::handle a) { return a.attr(r.reshape)(-1, 1); }     // a.reshape(-1, 1)
inline py::object rows_of(const Refs &r, py::handle a) { return a.attr(r.shape)[py::int_(0)]; }  // a.shape[0]
inline py::object final_estimator(const Refs &r, py::handle self) {  // self.steps[-1][1]
    return self.attr(r.steps)[py::int_(-1)][py::int_(1)];
}
// np.concatenate((a, b)): a above b
inline py::object stack(const Refs &r, py::handle a, py::handle b) {
    return r.np.get().attr(r.concatenate)(py::make_tuple(a, b));
}
// np.full((rows, columns), np.nan)
inline py::object nan_block(const Refs &r, py::handle rows, py::handle columns) {
    py::object np = r.np.get();
    return np.attr(r.full)(py::make_tuple(rows, columns), np.attr(r.nan));
}
// The scores with NaN rows on top up to `total` rows (a one-dimensional array first
// becomes a column); unchanged when they already have that many.
py::object pad_to(const Refs &r, py::object scores, py::handle total);

// A float64 ndarray of exactly that type (no subclass), as the native loops take.
bool plain_f64(py::handle obj);
// Python int-like value (not float) in 1 .. limit, for window lengths.
bool window_length(py::handle obj, size_t &w);

// ---- method bodies (module.cpp registers them, in this order) -----------------
void init(const Refs &r, py::object self, py::object steps, py::object feature_columns, py::object target_columns,
          py::object lookback_win, py::object pred_win, py::object time_column, py::object store_lookback_history,
          py::object distance_metric, py::object observation_window, py::object scoring_method,
          py::object scoring_threshold, py::object scoring_noise_adjustment, py::object reverse_windowing,
          py::object aggregate_ad_score, py::object aggregate_ad_labels, py::object remove_past_ad_score);
void store_lookback_history_X(const Refs &r, py::object self, py::object X);
py::object add_lookback_history_to_X(const Refs &r, py::object self, py::object X);
void set_steps_for_fit(const Refs &r, py::object self);
py::object forward_fit_data_transformation(const Refs &r, py::object self, py::object X, py::object y);
void validate_estimator(const Refs &r, py::object self);
void set_anomaly_scoring_params(const Refs &r, py::object self, py::object scoring_method,
                                py::object scoring_threshold);
py::object fit(const Refs &r, py::object self, py::object X, py::object y);
py::object forward_data_transformation(const Refs &r, py::object self, py::object X, py::object is_lookback_appended,
                                       py::object lookback_win);
py::object predict_batch(const Refs &r, py::object self, py::object X, py::object prediction_type);
py::object predict_recent(const Refs &r, py::object self, py::object X, py::object prediction_type);
py::object predict_sliding(const Refs &r, py::object self, py::object X, py::object prediction_type);
py::object predict_empty_test(const Refs &r, py::object self, py::object X, py::object prediction_type,
                              py::object start_index);
py::object get_threshold(const Refs &r, py::object self, py::object anomaly_scores);
py::object aggregate_ad_score(const Refs &r, py::object self, py::object anomaly_score);
py::object predict_anomaly_label(const Refs &r, py::object self, py::object X, py::object prediction_type);
py::object aggregate_ad_labels(const Refs &r, py::object self, py::object ad_labels);
py::object adjust_anomaly_score(const Refs &r, py::object self, py::object scores);
py::object predict(const Refs &r, py::object self, py::object X, py::object prediction_type);
py::object anomaly_score(const Refs &r, py::object self, py::object X, py::object return_threshold,
                         py::object prediction_type);
py::object post_process_anomaly(const Refs &r, py::object self, py::object anomaly_score,
                                py::object return_threshold);

}  // namespace span
