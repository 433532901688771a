// Flux.2 klein text-to-image on the tiny Flux.2 klein set with the version's
// defaults (flow prediction, the Flux.2 schedule, Euler): the padded chat
// template through Qwen3 with three hidden layers joined, classifier-free
// guidance, one token per 128-channel latent pixel with the text position on
// its own rotary axis, and the decode through the fixed latent statistics
// and the 2 x 2 unfolding, against the torch generation of
// tests/fixtures/whole_generation/flux2_klein.
#include <gtest/gtest.h>

#include <string>

#include "pipeline/diffusion_engine.h"
#include "support/whole_generation.h"

namespace {

vx_test::GenerationSet& kFlux2KleinSet = vx_test::add_generation_set(
    "whole-flux2-klein", "--vae-channels 128 --flux-double-blocks 2 --flux-single-blocks 2 flux2-klein");

TEST(WholeGenerationFlux2Klein, DecodedPixelsFollowTheTorchGeneration) {
    const std::string& dir = kFlux2KleinSet.files();
    if (dir.empty()) {
        GTEST_SKIP() << "the tiny Flux.2 klein set could not be written (/usr/bin/python3, numpy)";
    }
    vx_test::ModelFiles files;
    files.diffusion = dir + "/tiny-flux2-klein.safetensors";
    files.llm       = dir + "/tiny-qwen3.safetensors";
    files.vae       = dir + "/tiny-flux2-vae.safetensors";
    VeltrixGGML engine;
    ASSERT_TRUE(vx_test::init_engine(engine, vx_test::tiny_context(files)));
    ASSERT_EQ(engine.version, VERSION_FLUX2_KLEIN);
    vx_test::expect_generation_matches(
        engine, vx_test::tiny_request<vx::ImageConfig>("a red apple", 23, 3.0f), "flux2_klein");
}

} // namespace
