// SDXL text-to-image on the tiny SDXL checkpoint with the version's defaults
// (epsilon prediction, discrete schedule, ancestral Euler, clip skip 2): the
// two CLIP towers joined into the context, the pooled text and size vector,
// the empty negative prompt's zeroed context, classifier-free guidance and
// the KL decode through the SDXL latent scale, against the torch generation
// of tests/fixtures/whole_generation/sdxl.
#include <gtest/gtest.h>

#include <string>

#include "model/te/clip.h"
#include "pipeline/diffusion_engine.h"
#include "support/network_override.h"
#include "support/whole_generation.h"

namespace {

vx_test::GenerationSet& kSdxlSet =
    vx_test::add_generation_set("whole-sdxl", "--clip-layers 12 --vae-channels 128 sdxl");

TEST(WholeGenerationSdxl, DecodedPixelsFollowTheTorchGeneration) {
    const std::string& dir = kSdxlSet.files();
    if (dir.empty()) {
        GTEST_SKIP() << "the tiny SDXL checkpoint could not be written (/usr/bin/python3, numpy)";
    }
    // The set's CLIP-G: 64 wide, one head, MLP 256, two layers.
    vx_test::ScopedNetworkOverride clip_g{kCLIPBigGTextOverrideKey,
                                          vx::NetworkOverride{CLIPTowerSizes{64, 256, 1, 2, 1280}, ""}};
    const vx_test::ModelFiles files{dir + "/tiny-sdxl.safetensors", "", "", ""};
    VeltrixGGML engine;
    ASSERT_TRUE(vx_test::init_engine(engine, vx_test::tiny_context(files)));
    ASSERT_EQ(engine.version, VERSION_SDXL);
    vx_test::expect_generation_matches(
        engine, vx_test::tiny_request<vx::ImageConfig>("a photo of a cat", 11, 6.0f), "sdxl");
}

} // namespace
