// quorel_ts_libs.deps.tarvin_ts.toolkit.model_selection.extreme_value_block - the
// extreme-outlier cross validator on the toolkit's cross-validator base.  Not a
// block type: no decorator, no block save and load.
#include "quorel_ts_libs/deps/tarvin_ts/wrapper_block.hpp"

namespace {

const auto WRAPPER =
    wrapper_block::WrapperClass()
        .doc("\nBlock implementation that wraps velk.anomaly_detection.pipeline_utils.ExtremeOutlier\n")
        .wrapped_module("quorel_ts_libs.deps.velk.anomaly_detection.pipeline_utils")
        .wrapped_name("ExtremeOutlier")
        .name("ExtremeOutlier")
        .bases({"CrossValidator"});

}  // namespace

PYKIT_MODULE(extreme_value_block, m) {
    wrapper_block::begin(m, WRAPPER);
    pykit::import_from(m, "quorel_ts_libs.deps.tarvin_ts.toolkit.model_selection.base", "CrossValidator");
    wrapper_block::define(m, WRAPPER);
}
