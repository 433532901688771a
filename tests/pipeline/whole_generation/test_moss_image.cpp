// MOSS-Image text-to-image on the tiny set with 24 joint blocks and the
// version's defaults (flow prediction with shift 5, the discrete schedule,
// Euler, joint block 22 left out of the unconditional evaluations),
// classifier-free guidance, the chat template's final states of the Qwen3.5
// text model (its delta-net and attention layers) through the set's tokenizer
// description, the centred image positions, and the decode through the
// 128-channel latent statistics and the 2 x 2 unfolding into the 32-channel
// autoencoder, against the torch generation of
// tests/fixtures/whole_generation/moss_image.
#include <gtest/gtest.h>

#include <string>

#include "pipeline/diffusion_engine.h"
#include "support/whole_generation.h"

namespace {

// Enough joint blocks that block 22, the one the unconditional evaluations leave out, is there.
vx_test::GenerationSet& kMossImageSet =
    vx_test::add_generation_set("whole-moss-image", "--vae-channels 128 --moss-image-layers 24 moss-image");

TEST(WholeGenerationMOSSImage, DecodedPixelsFollowTheTorchGeneration) {
    const std::string& dir = kMossImageSet.files();
    if (dir.empty()) {
        GTEST_SKIP() << "the tiny MOSS-Image set could not be written (/usr/bin/python3, numpy)";
    }
    vx_test::ModelFiles files{"", dir + "/tiny-moss-image.safetensors", "", dir + "/tiny-flux2-vae.safetensors"};
    files.llm                     = dir + "/tiny-qwen3-5.safetensors";
    const std::string tokenizer   = dir + "/tiny-qwen3-5-tokenizer.json";
    vx::ContextConfig context     = vx_test::tiny_context(files);
    context.tokenizer             = tokenizer.c_str();
    VeltrixGGML engine;
    ASSERT_TRUE(vx_test::init_engine(engine, context));
    ASSERT_EQ(engine.version, VERSION_MOSS_IMAGE);
    vx_test::expect_generation_matches(
        engine, vx_test::tiny_request<vx::ImageConfig>("a red apple", 41, 4.0f), "moss_image");
}

} // namespace
