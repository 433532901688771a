// Ovis Image text-to-image on the tiny Ovis transformer with the version's
// defaults (flow prediction, the resolution-shifted schedule, Euler): the
// Ovis template padded to 284 positions through Qwen3, its first 28 rows cut,
// the text positions on two rotary axes, classifier-free guidance, the 2 x 2
// packing and the decode through the Flux latent scale and shift, against
// the torch generation of tests/fixtures/whole_generation/ovis.
#include <gtest/gtest.h>

#include <string>

#include "pipeline/diffusion_engine.h"
#include "support/whole_generation.h"

namespace {

vx_test::GenerationSet& kOvisSet = vx_test::add_generation_set(
    "whole-ovis", "--vae-channels 128 --flux-double-blocks 2 --flux-single-blocks 2 flux ovis");

TEST(WholeGenerationOvis, DecodedPixelsFollowTheTorchGeneration) {
    const std::string& dir = kOvisSet.files();
    if (dir.empty()) {
        GTEST_SKIP() << "the tiny Ovis set could not be written (/usr/bin/python3, numpy)";
    }
    vx_test::ModelFiles files;
    files.diffusion = dir + "/tiny-ovis.safetensors";
    files.llm       = dir + "/tiny-qwen3.safetensors";
    files.vae       = dir + "/tiny-flux-vae.safetensors";
    VeltrixGGML engine;
    ASSERT_TRUE(vx_test::init_engine(engine, vx_test::tiny_context(files)));
    ASSERT_EQ(engine.version, VERSION_OVIS_IMAGE);
    vx_test::expect_generation_matches(engine, vx_test::tiny_request<vx::ImageConfig>("a red apple", 29, 3.5f),
                                       "ovis");
}

} // namespace
