// quorel_ts_libs.deps.tarvin_ts.blocks.anomaly_detection.general_outlier_block - the
// block type of the generalized anomaly model.
#include "quorel_ts_libs/deps/tarvin_ts/wrapper_block.hpp"

namespace {

// Describes a detector block and has the module init build it in one go: `begin` takes the
// description, the imports put the base classes in the module, and `define` creates the class with
// no methods added here.
const auto WRAPPER =
    wrapper_block::WrapperClass()
        .doc("\nBlock implementation that wraps velk.anomaly_detection.generalized_anomaly_model."
             "GeneralizedAnomalyModel\n")
        .wrapped_module("quorel_ts_libs.deps.velk.anomaly_detection.generalized_anomaly_model")
        .wrapped_name("GeneralizedAnomalyModel")
        .name("GeneralizedAnomalyModel")
        .bases({"VELKAnomalyDetectorMixin", "SKLearnEstimatorMixin", "SKLearnPredictorMixin"})
        .block_id("e77f2f64-6254-4720-9458-ec3bf7bea1c4")
        .description("Block wrapper for velk.anomaly_detection.generalized_anomaly_model.GeneralizedAnomalyModel");

}  // namespace

PYKIT_MODULE(general_outlier_block, m) {
    wrapper_block::begin(m, WRAPPER);
    // Relative to `blocks.anomaly_detection`, the package holding this module: two dots reach
    // `blocks.estimator_adapters`, one dot `blocks.anomaly_detection.base`. Moving the module to
    // another depth changes both.
    for (const char *name : {"SKLearnEstimatorMixin", "SKLearnPredictorMixin"})
        pykit::import_from(m, "..estimator_adapters", name);
    pykit::import_from(m, ".base", "VELKAnomalyDetectorMixin");
    wrapper_block::define(m, WRAPPER);
}
