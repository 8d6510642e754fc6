// quorel_ts_libs.deps.tarvin_ts.blocks.anomaly_detection.baseline_outlier_block - the
// block type of the zero-rule anomaly detector.  Its `fit` drops the labels: the
// wrapped detector is always fitted unlabelled, whatever the caller passes.
#include "quorel_ts_libs/deps/tarvin_ts/wrapper_block.hpp"

namespace py = pybind11;

namespace {

// Builds a detector block class from the declarative description below, then adds one method by
// hand. Module setup imports the three bases, opens the class, attaches `fit` and closes it, all
// from the same `WRAPPER`.
const auto WRAPPER =
    wrapper_block::WrapperClass()
        .doc("\nBlock implementation that wraps velk.time_series.models.zero_r_anomaly_detector.ZeroRAnomalyDetector\n")
        .wrapped_module("quorel_ts_libs.deps.velk.time_series.models.zero_r_anomaly_detector")
        .wrapped_name("ZeroRAnomalyDetector")
        .name("ZeroRAnomalyDetector")
        .bases({"VELKAnomalyDetectorMixin", "SKLearnEstimatorMixin", "SKLearnPredictorMixin"})
        .block_id("d31d5b2a-89b2-4a81-ae34-323a49b3bb6a")
        .description("Block wrapper for velk.time_series.models.zero_r_anomaly_detector.ZeroRAnomalyDetector");

// The super lookup starts from the class bound at registration, not from the type of `self`: with
// the latter, a subclass inheriting this method would find it again and recurse. `y` is accepted
// so that `fit(X, y)` still works.
py::object fit(const pykit::ClassRef &cls, py::object self, py::object X, py::object y) {
    return pykit::super(cls, self).attr("fit")(X);
}

}  // namespace

PYKIT_MODULE(baseline_outlier_block, m) {
    wrapper_block::begin(m, WRAPPER);
    pykit::import_from(m, ".base", "VELKAnomalyDetectorMixin");
    for (const char *name : {"SKLearnEstimatorMixin", "SKLearnPredictorMixin"})
        pykit::import_from(m, "quorel_ts_libs.deps.tarvin_ts.blocks.estimator_adapters", name);
    // Opened and finished in separate steps, because `fit` has to be added in between and needs
    // `c.ref()`.
    pykit::Class c = wrapper_block::open_class(m, WRAPPER);
    c.def("fit", pykit::bind(c.ref(), fit), py::arg("X"), py::arg("y") = py::none(),
          pykit::annotations(py::dict(py::arg("return") = "ZeroRAnomalyDetector")));
    wrapper_block::finish(m, WRAPPER, c);
}
