// SeFi-Image text-to-image on the tiny SeFi-Image set with the version's
// defaults (the dual-time flow denoiser with its own schedule and loop): the
// padded chat template through the Qwen3-VL text model with three hidden
// layers joined, classifier-free guidance, the network's semantic and texture
// times, the first 16 latent channels stepped on the leading schedule and the
// other 128 on the lagging one, and the decode of channels 16-143 through the
// fixed latent statistics and the 2 x 2 unfolding, against the torch
// generation of tests/fixtures/whole_generation/sefi.
#include <gtest/gtest.h>

#include <string>

#include "pipeline/diffusion_engine.h"
#include "support/whole_generation.h"

namespace {

vx_test::GenerationSet& kSefiSet = vx_test::add_generation_set(
    "whole-sefi", "--vae-channels 128 --flux-double-blocks 2 --flux-single-blocks 2 sefi");

TEST(WholeGenerationSefi, DecodedPixelsFollowTheTorchGeneration) {
    const std::string& dir = kSefiSet.files();
    if (dir.empty()) {
        GTEST_SKIP() << "the tiny SeFi-Image set could not be written (/usr/bin/python3, numpy)";
    }
    vx_test::ModelFiles files;
    files.diffusion = dir + "/tiny-sefi.safetensors";
    files.llm       = dir + "/tiny-qwen3.safetensors";
    files.vae       = dir + "/tiny-flux2-vae.safetensors";
    VeltrixGGML engine;
    ASSERT_TRUE(vx_test::init_engine(engine, vx_test::tiny_context(files)));
    ASSERT_EQ(engine.version, VERSION_SEFI_IMAGE);
    vx_test::expect_generation_matches(engine, vx_test::tiny_request<vx::ImageConfig>("a red apple", 41, 3.0f),
                                       "sefi");
}

} // namespace
