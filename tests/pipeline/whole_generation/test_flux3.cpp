// Flux.3 Image Klein text-to-image on the tiny set with the version's defaults
// (its flow prediction with shift 6.93 over the even ramp, Euler), classifier-
// free guidance, the chat template padded to a multiple of 80 tokens with the
// padding masked in the text model and given position 1, the eight stacked
// hidden layers as the text stream, the transformer's image, text and half-step
// image positions, and the decode of the 2 x 2-patched 128-channel latent
// through its per-channel statistics, against the torch generations of
// tests/fixtures/whole_generation/flux3 and flux3_flow_map: the second with a
// flow-map transformer, which also embeds each step's target noise level.
#include <gtest/gtest.h>

#include <string>

#include "pipeline/diffusion_engine.h"
#include "support/whole_generation.h"

namespace {

vx_test::GenerationSet& kFlux3Set =
    vx_test::add_generation_set("whole-flux3", "--vae-channels 128 flux3 flux3-flow-map");

void expect_matches(const char* transformer, const char* family) {
    const std::string& dir = kFlux3Set.files();
    if (dir.empty()) {
        GTEST_SKIP() << "the tiny Flux.3 set could not be written (/usr/bin/python3, numpy)";
    }
    vx_test::ModelFiles files{"", dir + "/" + transformer, "", dir + "/tiny-flux2-vae.safetensors"};
    files.llm = dir + "/tiny-qwen3-36.safetensors";
    VeltrixGGML engine;
    ASSERT_TRUE(vx_test::init_engine(engine, vx_test::tiny_context(files)));
    ASSERT_EQ(engine.version, VERSION_FLUX3_IMAGE_KLEIN);
    vx_test::expect_generation_matches(engine, vx_test::tiny_request<vx::ImageConfig>("a red apple", 23, 4.0f),
                                       family);
}

TEST(WholeGenerationFlux3, DecodedPixelsFollowTheTorchGeneration) {
    expect_matches("tiny-flux3.safetensors", "flux3");
}

TEST(WholeGenerationFlux3, AFlowMapModelFollowsTheTorchGeneration) {
    expect_matches("tiny-flux3-flow-map.safetensors", "flux3_flow_map");
}

} // namespace
