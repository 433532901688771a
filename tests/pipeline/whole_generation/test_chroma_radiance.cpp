// Chroma Radiance text-to-image in pixel space on the tiny Chroma Radiance
// transformer with the version's defaults (flow prediction on the pixels, the
// resolution-shifted schedule, Euler): the Chroma text mask, the approximator's
// modulations, the patch tokens and the pixel head with its DCT features,
// classifier-free guidance and no autoencoder, against the torch generation
// of tests/fixtures/whole_generation/chroma_radiance.
#include <gtest/gtest.h>

#include <string>

#include "pipeline/diffusion_engine.h"
#include "support/network_override.h"
#include "support/tiny_flux.h"
#include "support/whole_generation.h"

namespace {

vx_test::GenerationSet& kChromaRadianceSet = vx_test::add_generation_set(
    "whole-chroma-radiance", "--vae-channels 128 --flux-double-blocks 2 --flux-single-blocks 2 flux chroma-radiance");

TEST(WholeGenerationChromaRadiance, DecodedPixelsFollowTheTorchGeneration) {
    const std::string& dir = kChromaRadianceSet.files();
    if (dir.empty()) {
        GTEST_SKIP() << "the tiny Chroma Radiance set could not be written (/usr/bin/python3, numpy)";
    }
    vx_test::ScopedNetworkOverride widths{"flux", vx_test::tiny_flux_override(dir)};
    vx_test::ModelFiles files;
    files.diffusion = dir + "/tiny-chroma-radiance.safetensors";
    files.t5        = dir + "/tiny-t5.safetensors";
    VeltrixGGML engine;
    ASSERT_TRUE(vx_test::init_engine(engine, vx_test::tiny_context(files)));
    ASSERT_EQ(engine.version, VERSION_CHROMA_RADIANCE);
    vx_test::expect_generation_matches(
        engine, vx_test::tiny_request<vx::ImageConfig>("a bowl of ripe cherries", 31, 3.0f), "chroma_radiance");
}

} // namespace
