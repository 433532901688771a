// Lens text-to-image on the tiny set with the version's defaults (flux-type
// flow prediction with shift 1.83, the discrete schedule, Euler),
// classifier-free guidance, the GPT-OSS chat texts through the tiny tokenizer
// description, four stacked layer outputs after the template's first 97 rows,
// the centred image and stretched text positions, and the decode through the
// 128-channel latent statistics and the 2 x 2 unpacking, against the torch
// generation of tests/fixtures/whole_generation/lens.
#include <gtest/gtest.h>

#include <string>

#include "model/diffusion/lens/lens.h"
#include "pipeline/diffusion_engine.h"
#include "support/network_override.h"
#include "support/whole_generation.h"

namespace {

vx_test::GenerationSet& kLensSet = vx_test::add_generation_set("whole-lens", "--vae-channels 128 lens");

TEST(WholeGenerationLens, DecodedPixelsFollowTheTorchGeneration) {
    const std::string& dir = kLensSet.files();
    if (dir.empty()) {
        GTEST_SKIP() << "the tiny Lens set could not be written (/usr/bin/python3, numpy)";
    }
    vx_test::ModelFiles files{"", dir + "/tiny-lens.safetensors", "", dir + "/tiny-flux2-vae.safetensors"};
    files.llm                   = dir + "/tiny-gpt-oss.safetensors";
    const std::string tokenizer = dir + "/tiny-gpt-oss-tokenizer.json";
    vx::ContextConfig context   = vx_test::tiny_context(files);
    context.tokenizer           = tokenizer.c_str();
    // The text layers' width the files were written with.
    Lens::LensConfig text_width;
    text_width.text_hidden_size = 32;
    vx_test::ScopedNetworkOverride transformer{"lens", {text_width, ""}};

    VeltrixGGML engine;
    ASSERT_TRUE(vx_test::init_engine(engine, context));
    ASSERT_EQ(engine.version, VERSION_LENS);
    vx_test::expect_generation_matches(engine, vx_test::tiny_request<vx::ImageConfig>("a red apple", 41, 4.0f), "lens");
}

} // namespace
