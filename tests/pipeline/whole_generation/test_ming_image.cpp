// Ming-Image text-to-image on the tiny set with the version's defaults (flow
// prediction, the version's own schedule with its shift from the image size,
// Euler, the reversed timestep and the negated prediction): the chat template
// through the Ling text encoder's mixture-of-experts backbone and connector
// into the query and direct conditions, classifier-free guidance against
// zero conditions, the caption and image positions, and the RGBA decode
// through the plain latent scale, against the torch generation of
// tests/fixtures/whole_generation/ming_image.
#include <gtest/gtest.h>

#include <string>

#include "pipeline/diffusion_engine.h"
#include "support/network_override.h"
#include "support/tiny_ming_image.h"
#include "support/whole_generation.h"

namespace {

vx_test::GenerationSet& kMingImageSet = vx_test::add_generation_set("whole-ming-image", "ming-image");

TEST(WholeGenerationMingImage, DecodedPixelsFollowTheTorchGeneration) {
    const std::string& dir = kMingImageSet.files();
    if (dir.empty()) {
        GTEST_SKIP() << "the tiny Ming-Image set could not be written (/usr/bin/python3, numpy)";
    }
    vx_test::ScopedNetworkOverride text{"ming_image_text", {vx_test::tiny_ming_image_text_encoder(), ""}};
    vx_test::ScopedNetworkOverride autoencoder{"wan_vae", {vx_test::tiny_ming_image_autoencoder(), ""}};
    vx_test::ModelFiles files;
    files.diffusion                = dir + "/tiny-ming-image.safetensors";
    files.llm                      = dir + "/tiny-ling.safetensors";
    files.vae                      = dir + "/tiny-wan-vae-rgba.safetensors";
    const std::string tokenizer    = dir + "/tiny-ling-tokenizer.json";
    vx::ContextConfig context      = vx_test::tiny_context(files);
    context.tokenizer              = tokenizer.c_str();
    VeltrixGGML engine;
    ASSERT_TRUE(vx_test::init_engine(engine, context));
    ASSERT_EQ(engine.version, VERSION_MING_IMAGE);
    vx::ImageConfig config = vx_test::tiny_request<vx::ImageConfig>("a red apple", 47, 4.0f);
    config.sample.steps    = 4;
    vx_test::expect_generation_matches(engine, config, "ming_image");
}

} // namespace
