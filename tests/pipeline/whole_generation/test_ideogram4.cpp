// Ideogram 4 text-to-image on the tiny set with the version's defaults (flow
// prediction with shift 1, the logit-normal schedule, Euler, the reversed
// timestep and the negated prediction), classifier-free guidance whose
// unconditional branch is the separate unconditional transformer on the image
// tokens alone, the thirteen stacked language-model layers, and the decode
// through the 128-channel latent statistics and the 2 x 2 unpacking, against
// the torch generation of tests/fixtures/whole_generation/ideogram4.
#include <gtest/gtest.h>

#include <string>

#include "pipeline/diffusion_engine.h"
#include "support/network_override.h"
#include "support/tiny_ideogram4.h"
#include "support/whole_generation.h"

namespace {

vx_test::GenerationSet& kIdeogram4Set = vx_test::add_generation_set("whole-ideogram4", "--vae-channels 128 ideogram4");

TEST(WholeGenerationIdeogram4, DecodedPixelsFollowTheTorchGeneration) {
    const std::string& dir = kIdeogram4Set.files();
    if (dir.empty()) {
        GTEST_SKIP() << "the tiny Ideogram 4 set could not be written (/usr/bin/python3, numpy)";
    }
    vx_test::ModelFiles files{"", dir + "/tiny-ideogram4.safetensors", "", dir + "/tiny-flux2-vae.safetensors"};
    files.llm                 = dir + "/tiny-qwen3-vl.safetensors";
    const std::string uncond  = dir + "/tiny-ideogram4-uncond.safetensors";
    vx::ContextConfig context = vx_test::tiny_context(files);
    context.uncond_diffusion_model_path = uncond.c_str();
    vx_test::ScopedNetworkOverride transformer{"ideogram4", {vx_test::tiny_ideogram4_widths(), ""}};

    VeltrixGGML engine;
    ASSERT_TRUE(vx_test::init_engine(engine, context));
    ASSERT_EQ(engine.version, VERSION_IDEOGRAM4);
    vx_test::expect_generation_matches(engine, vx_test::tiny_request<vx::ImageConfig>("a red apple", 31, 4.0f),
                                       "ideogram4");
}

} // namespace
