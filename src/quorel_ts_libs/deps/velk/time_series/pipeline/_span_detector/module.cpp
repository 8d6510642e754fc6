// quorel_ts_libs.deps.velk.time_series.pipeline._span_detector - `WindowAD`, a
// scikit-learn Pipeline whose windowing steps feed an outlier estimator that
// scores independent rows, and which turns the window scores into one anomaly
// score, threshold and label (-1 anomalous, 1 normal) per time point.
//
// Design notes:
// - The methods call one another through `self`, and read the settings and the
//   module names (np, pd, inspect, AnomalyPipeline, the toolkit's scoring
//   functions) at each call, so subclasses, set_params and monkeypatching take
//   effect as they would on Python code.
// - The per-point loops (forward smoothing of scores and labels, reverse
//   windowing, the spreading of contextual intervals, thresholds by the largest
//   score point after point) run natively with the GIL released when the data are
//   plain float64 / int64 arrays and `np` and `pd` are the libraries themselves
//   (kernels/span_scores.hpp); anything else takes the interpreter-level form
//   through the objects, with numpy's and pandas' own results and errors.  The
//   native incremental loop runs only while `_get_threshold` is this class's own,
//   `AnomalyPipeline` still holds the class bound at load and the method name
//   selects no toolkit threshold method; it creates no toolkit object per point
//   (the interpreter-level loop creates one per point, as _get_threshold does),
//   and hands the remaining points to the interpreter-level loop where a
//   threshold has no score to come from.
// - Native means are numpy's nanmean to the last bit: every window is summed
//   again in numpy's order (pairwise down a contiguous column, row by row across
//   a row-major block), because labels compare the smoothed scores with a
//   threshold and a last-bit difference flips a tie.  Label counts are exact.
#include "span.hpp"

namespace py = pybind11;

namespace {
using span::Refs;

const char *DOC =
    "\n    Windowed anomaly-detection pipeline: the transformer steps turn consecutive\n"
    "    rows into windows, the final step scores the windows, and the scores are\n"
    "    turned into one anomaly score, threshold and label per time point\n"
    "    (-1 anomalous, 1 normal) in batch, recent and sliding modes.\n\n"
    "    Parameters\n    ----------\n"
    "    steps : list of (name, estimator) pairs\n"
    "        The windowing transformers, then an estimator with `anomaly_score` or\n"
    "        `decision_function`.\n"
    "    feature_columns, target_columns, lookback_win, time_column\n"
    "        Pushed at fit time into the steps that take them; `lookback_win` also\n"
    "        sets the rows of history kept for prediction and the window of the\n"
    "        smoothing and reverse windowing.\n"
    "    scoring_method : str, default \"iid\"\n"
    "        \"iid\", \"Chi-Square\", \"Q-Score\", \"Sliding-Window\",\n"
    "        \"Adaptive-Sliding-Window\", \"Contextual-Anomaly\", or a label method\n"
    "        (a name containing \"_label\").\n"
    "    scoring_threshold, observation_window\n"
    "        Parameters of the scoring and threshold methods.\n    ";

void register_window_ad(py::module_ m) {
    Refs r(m);
    pykit::Class c(m, "WindowAD", py::make_tuple(m.attr("Pipeline")), DOC);
    r.cls = c.ref();
    using pykit::bind;
    using namespace span;
    py::object none = py::none();
    c.def("__init__", bind(r, init), py::arg("steps"), py::kw_only(), py::arg("feature_columns") = none,
          py::arg("target_columns") = none, py::arg("lookback_win") = none, py::arg("pred_win") = 0,
          py::arg("time_column") = none, py::arg("store_lookback_history") = true,
          py::arg("distance_metric") = "mse", py::arg("observation_window") = 10, py::arg("scoring_method") = "iid",
          py::arg("scoring_threshold") = 10, py::arg("scoring_noise_adjustment") = none,
          py::arg("reverse_windowing") = false, py::arg("aggregate_ad_score") = false,
          py::arg("aggregate_ad_labels") = false, py::arg("remove_past_ad_score") = true);
    c.def("_store_lookback_history_X", bind(r, store_lookback_history_X), py::arg("X"));
    c.def("_add_lookback_history_to_X", bind(r, add_lookback_history_to_X), py::arg("X"));
    c.def("_set_steps_for_fit", bind(r, set_steps_for_fit));
    c.def("_forward_fit_data_transformation", bind(r, forward_fit_data_transformation), py::arg("X"),
          py::arg("y") = none);
    c.def("_validate_estimator", bind(r, validate_estimator));
    c.def("set_anomaly_scoring_params", bind(r, set_anomaly_scoring_params), py::arg("scoring_method"),
          py::arg("scoring_threshold"),
          py::doc("Sets the scoring method and threshold used by later calls, without refitting."));
    c.def("fit", bind(r, fit), py::arg("X"), py::arg("y") = none,
          py::doc("Fits the transformers and the final estimator on the rows of X; keeps the\n"
                  "        training scores and the lookback history. Returns the pipeline."));
    c.def("_forward_data_transformation", bind(r, forward_data_transformation), py::arg("X"),
          py::arg("is_lookback_appended"), py::arg("lookback_win"));
    c.def("_predict_batch", bind(r, predict_batch), py::arg("X"), py::arg("prediction_type") = "batch");
    c.def("_predict_recent", bind(r, predict_recent), py::arg("X"), py::arg("prediction_type") = "recent");
    c.def("_predict_sliding", bind(r, predict_sliding), py::arg("X"), py::arg("prediction_type") = "sliding");
    c.def("_predict_empty_test", bind(r, predict_empty_test), py::arg("X"), py::arg("prediction_type"),
          py::arg("start_index"));
    c.def("_get_threshold", bind(r, get_threshold), py::arg("anomaly_scores"));
    c.def("_aggregate_ad_score", bind(r, aggregate_ad_score), py::arg("anomaly_score"));
    c.def("_predict_anomaly_label", bind(r, predict_anomaly_label), py::arg("X"), py::arg("prediction_type"));
    c.def("_aggregate_ad_labels", bind(r, aggregate_ad_labels), py::arg("ad_labels"));
    c.def("_adjust_anomaly_score", bind(r, adjust_anomaly_score), py::arg("scores"));
    c.def("predict", bind(r, predict), py::arg("X"), py::arg("prediction_type") = "recent",
          py::doc("Labels time points (-1 anomalous, 1 normal): \"batch\" and \"training\" every\n"
                  "        row of X, \"recent\" the last one, \"sliding\" every row with the stored\n"
                  "        history in front. X None works on the training scores."));
    c.def("anomaly_score", bind(r, anomaly_score), py::arg("X"), py::arg("return_threshold") = false,
          py::arg("prediction_type") = "recent",
          py::doc("Anomaly scores per time point (and their thresholds when return_threshold\n"
                  "        is true) for the rows of X, or for the training scores when X is None."));
    c.def("_post_process_anomaly", bind(r, post_process_anomaly), py::arg("anomaly_score"),
          py::arg("return_threshold"));
    r.own.take(c.finish());
}
}  // namespace

PYKIT_MODULE(_span_detector, m) {
    for (const char *mod : {"inspect", "logging"}) pykit::import(m, mod);
    pykit::import(m, "numpy", "np");
    pykit::import(m, "pandas", "pd");
    pykit::import_from(m, "sklearn.pipeline", "Pipeline");
    pykit::import_from(m, "quorel_ts_libs.deps.velk.pipeline.anomaly_pipeline", "AnomalyPipeline");
    pykit::import_from(m, "quorel_ts_libs.deps.velk.preprocessing.ts_transformer", "TimeTensorTransformer");
    for (const char *fn : {"contextual_score", "chi_square_score", "q_score", "adaptive_window_score", "window_score"})
        pykit::import_from(m, "quorel_ts_libs.deps.velk.time_series.utils.anomaly", fn);
    m.attr("LOGGER") = m.attr("logging").attr("getLogger")(m.attr("__name__"));
    register_window_ad(m);
}
