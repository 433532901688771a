// Flex.2 text-to-image on the tiny set with the version's defaults (flow
// prediction, the resolution-shifted schedule, Euler), distilled and
// classifier-free guidance, and the inpainting model's concatenated
// conditioning without an init image (zero masked latent, all-ones mask,
// zero control latent, packed with the noisy latent into 196 features a
// token), against the torch generation of tests/fixtures/whole_generation/flex2.
#include <gtest/gtest.h>

#include <string>

#include "pipeline/diffusion_engine.h"
#include "support/network_override.h"
#include "support/tiny_flux.h"
#include "support/whole_generation.h"

namespace {

vx_test::GenerationSet& kFlex2Set = vx_test::add_generation_set(
    "whole-flex2", "--vae-channels 128 --flux-double-blocks 2 --flux-single-blocks 2 flux flex2");

TEST(WholeGenerationFlex2, DecodedPixelsFollowTheTorchGeneration) {
    const std::string& dir = kFlex2Set.files();
    if (dir.empty()) {
        GTEST_SKIP() << "the tiny Flex.2 set could not be written (/usr/bin/python3, numpy)";
    }
    vx_test::ScopedNetworkOverride widths{"flux", vx_test::tiny_flux_override(dir)};
    const vx_test::ModelFiles files{"", dir + "/tiny-flex2.safetensors", dir + "/tiny-t5.safetensors",
                                    dir + "/tiny-flux-vae.safetensors"};
    VeltrixGGML engine;
    ASSERT_TRUE(vx_test::init_engine(engine, vx_test::tiny_context(files)));
    ASSERT_EQ(engine.version, VERSION_FLEX_2);
    vx::ImageConfig config = vx_test::tiny_request<vx::ImageConfig>("a bowl of ripe cherries", 11, 2.0f);
    config.sample.guidance.distilled_guidance = 3.5f;
    vx_test::expect_generation_matches(engine, config, "flex2");
}

} // namespace
