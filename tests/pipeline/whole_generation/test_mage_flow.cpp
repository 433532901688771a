// Mage Flow text-to-image on the tiny set with the version's defaults (flow
// prediction with shift 6, the discrete schedule, Euler), classifier-free
// guidance, the caption template's hidden states after the system prompt,
// the bfloat16 timestep projection, text tokens at the origin and the image
// grid centred on zero, and the Mage diffusion decoder on the latent as it
// is, against the torch generation of tests/fixtures/whole_generation/mage_flow.
#include <gtest/gtest.h>

#include <string>

#include "pipeline/diffusion_engine.h"
#include "support/tiny_mage_flow.h"
#include "support/whole_generation.h"

namespace {

vx_test::GenerationSet& kMageFlowSet = vx_test::add_generation_set("whole-mage-flow", "mage-flow");

TEST(WholeGenerationMageFlow, DecodedPixelsFollowTheTorchGeneration) {
    const std::string& dir = kMageFlowSet.files();
    if (dir.empty()) {
        GTEST_SKIP() << "the tiny Mage Flow set could not be written (/usr/bin/python3, numpy)";
    }
    const vx_test::TinyMageFlowWidths widths;
    vx_test::ModelFiles files{"", dir + "/tiny-mage-flow.safetensors", "", dir + "/tiny-mage-vae.safetensors"};
    files.llm = dir + "/tiny-qwen3.safetensors";
    VeltrixGGML engine;
    ASSERT_TRUE(vx_test::init_engine(engine, vx_test::tiny_context(files)));
    ASSERT_EQ(engine.version, VERSION_MAGE_FLOW);
    vx_test::expect_generation_matches(engine, vx_test::tiny_request<vx::ImageConfig>("a red apple", 43, 4.0f),
                                       "mage_flow");
}

} // namespace
