// quorel_ts_libs.deps.tarvin_ts.blocks.anomaly_detection.graphical_outlier_block - the
// block type of the Gaussian graphical anomaly model.
#include "quorel_ts_libs/deps/tarvin_ts/wrapper_block.hpp"

namespace {

// Pure configuration for one detector block: the init function passes `WRAPPER` to `begin`,
// imports the bases it names and lets `define` make the class, whose behaviour comes from those
// bases.
const auto WRAPPER =
    wrapper_block::WrapperClass()
        .doc("\nBlock implementation that wraps velk.anomaly_detection.gaussian_graphical_anomaly_model."
             "GaussianGraphicalModel\n")
        .wrapped_module("quorel_ts_libs.deps.velk.anomaly_detection.gaussian_graphical_anomaly_model")
        .wrapped_name("GaussianGraphicalModel")
        .name("GaussianGraphicalModel")
        .bases({"VELKAnomalyDetectorMixin", "SKLearnEstimatorMixin", "SKLearnPredictorMixin"})
        .block_id("a2bfbd2e-25be-4836-b3cf-473ba48722ae")
        .description("Block wrapper for velk.anomaly_detection.gaussian_graphical_anomaly_model."
                     "GaussianGraphicalModel");

}  // namespace

PYKIT_MODULE(graphical_outlier_block, m) {
    wrapper_block::begin(m, WRAPPER);
    // The names imported here and from `.base` are the strings listed in `bases`, so a base added
    // there needs its import before `define`. The list order matters as well: Python searches
    // bases left to right where they share a method name.
    for (const char *name : {"SKLearnEstimatorMixin", "SKLearnPredictorMixin"})
        pykit::import_from(m, "..estimator_adapters", name);
    pykit::import_from(m, ".base", "VELKAnomalyDetectorMixin");
    wrapper_block::define(m, WRAPPER);
}
