// Flux.2 text-to-image on the tiny Flux.2 set (48 single-stream blocks, which
// tell it from klein) with the version's defaults (flow prediction, the Flux.2
// schedule, Euler): the Mistral system template through the Mistral text model
// with three hidden layers joined and zero rows up to 512, classifier-free
// guidance, one token per 128-channel latent pixel, and the decode through the
// fixed latent statistics and the 2 x 2 unfolding, against the torch
// generation of tests/fixtures/whole_generation/flux2.
#include <gtest/gtest.h>

#include <string>

#include "pipeline/diffusion_engine.h"
#include "support/whole_generation.h"

namespace {

vx_test::GenerationSet& kFlux2Set =
    vx_test::add_generation_set("whole-flux2", "--vae-channels 128 --flux-double-blocks 2 flux2");

TEST(WholeGenerationFlux2, DecodedPixelsFollowTheTorchGeneration) {
    const std::string& dir = kFlux2Set.files();
    if (dir.empty()) {
        GTEST_SKIP() << "the tiny Flux.2 set could not be written (/usr/bin/python3, numpy)";
    }
    vx_test::ModelFiles files;
    files.diffusion = dir + "/tiny-flux2.safetensors";
    files.llm       = dir + "/tiny-mistral.safetensors";
    files.vae       = dir + "/tiny-flux2-vae.safetensors";
    VeltrixGGML engine;
    ASSERT_TRUE(vx_test::init_engine(engine, vx_test::tiny_context(files)));
    ASSERT_EQ(engine.version, VERSION_FLUX2);
    vx_test::expect_generation_matches(engine, vx_test::tiny_request<vx::ImageConfig>("a red apple", 43, 3.0f),
                                       "flux2");
}

} // namespace
