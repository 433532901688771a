// Flux text-to-image with a PuLID identity on the tiny Flux set: the identity
// cross-attention blocks loaded from their own file into the transformer, the
// identity embedding read from its GGUF file and injected, scaled by the
// request's weight, after every second double-stream and every fourth
// single-stream block, for the conditional and the unconditional pass alike;
// with the version's defaults otherwise (flow prediction, the
// resolution-shifted schedule, Euler), against the torch generation of
// tests/fixtures/whole_generation/pulid.
#include <gtest/gtest.h>

#include <string>

#include "pipeline/diffusion_engine.h"
#include "support/network_override.h"
#include "support/tiny_flux.h"
#include "support/whole_generation.h"

namespace {

vx_test::GenerationSet& kPulidSet = vx_test::add_generation_set(
    "whole-pulid", "--vae-channels 128 --flux-double-blocks 2 --flux-single-blocks 2 flux pulid");

TEST(WholeGenerationPuLID, DecodedPixelsFollowTheTorchGeneration) {
    const std::string& dir = kPulidSet.files();
    if (dir.empty()) {
        GTEST_SKIP() << "the tiny Flux set could not be written (/usr/bin/python3, numpy)";
    }
    vx_test::ScopedNetworkOverride widths{"flux", vx_test::tiny_flux_override(dir)};
    const vx_test::ModelFiles files{"", dir + "/tiny-flux.safetensors", dir + "/tiny-t5.safetensors",
                                    dir + "/tiny-flux-vae.safetensors"};
    vx::ContextConfig context       = vx_test::tiny_context(files);
    const std::string weights       = dir + "/tiny-pulid.safetensors";
    context.pulid_weights_path      = weights.c_str();
    VeltrixGGML engine;
    ASSERT_TRUE(vx_test::init_engine(engine, context));
    ASSERT_EQ(engine.version, VERSION_FLUX);

    vx::ImageConfig config = vx_test::tiny_request<vx::ImageConfig>("a lighthouse at dusk", 11, 2.0f);
    config.sample.guidance.distilled_guidance = 3.5f;
    const std::string identity              = dir + "/tiny-pulid-id.gguf";
    config.pulid.id_embedding_path          = identity.c_str();
    config.pulid.id_weight                  = 0.8f;
    vx_test::expect_generation_matches(engine, config, "pulid");
}

} // namespace
