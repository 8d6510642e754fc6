// quorel_ts_libs.deps.tarvin_ts.blocks.augmentors.noise_block - the block type of
// the noise augmentor.
#include "quorel_ts_libs/deps/tarvin_ts/wrapper_block.hpp"

namespace {

// Declares a transformer block, with no detector mixin among its bases, and builds it from that
// description once both mixins are imported.
const auto WRAPPER =
    wrapper_block::WrapperClass()
        .doc("\nBlock implementation that wraps velk.time_series.augmentor.Noise\n")
        .wrapped_module("quorel_ts_libs.deps.velk.time_series.augmentor")
        .wrapped_name("Noise")
        .name("Noise")
        .bases({"SKLearnEstimatorMixin", "SKLearnTransformerMixin"})
        .block_id("03005fc0-121a-4941-a248-029aad92b142")
        .description("Block wrapper for velk.time_series.augmentor.Noise");

}  // namespace

PYKIT_MODULE(noise_block, m) {
    wrapper_block::begin(m, WRAPPER);
    // Both mixins derive from the same save/load wrapper, which Python keeps once in the lookup
    // order, ahead of both block bases.
    for (const char *name : {"SKLearnEstimatorMixin", "SKLearnTransformerMixin"})
        pykit::import_from(m, "quorel_ts_libs.deps.tarvin_ts.blocks.estimator_adapters", name);
    wrapper_block::define(m, WRAPPER);
}
