// quorel_ts_libs.deps.tarvin_ts.blocks.anomaly_detection.graphical_outlier_block - the
// block type of the Gaussian graphical anomaly model.
#include "quorel_ts_libs/deps/tarvin_ts/wrapper_block.hpp"

namespace {

const wrapper_block::Spec SPEC{
    "\nBlock implementation that wraps velk.anomaly_detection.gaussian_graphical_anomaly_model.GaussianGraphicalModel\n",
    "quorel_ts_libs.deps.velk.anomaly_detection.gaussian_graphical_anomaly_model", "GaussianGraphicalModel", "GaussianGraphicalModel",
    {"VELKAnomalyDetectorMixin", "SKLearnEstimatorMixin", "SKLearnPredictorMixin"},
    "a2bfbd2e-25be-4836-b3cf-473ba48722ae",
    "Block wrapper for velk.anomaly_detection.gaussian_graphical_anomaly_model.GaussianGraphicalModel"};

}  // namespace

PYKIT_MODULE(graphical_outlier_block, m) {
    wrapper_block::begin(m, SPEC);
    for (const char *name : {"SKLearnEstimatorMixin", "SKLearnPredictorMixin"})
        pykit::import_from(m, "..estimator_adapters", name);
    pykit::import_from(m, ".base", "VELKAnomalyDetectorMixin");
    wrapper_block::define(m, SPEC);
}
