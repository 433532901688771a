// LLaDA-Image text-to-image on the tiny set with the version's defaults (flow
// prediction with shift 1, the family's schedule, Euler), classifier-free
// guidance, the chat text's query tokens from the query former spliced behind
// the prompt with the prompt rows kept from them, the text projection of the
// language model's final output, and the decode through the 128-channel
// latent statistics and the 2 x 2 unpacking, against the torch generation of
// tests/fixtures/whole_generation/llada_image.
#include <gtest/gtest.h>

#include <string>

#include "pipeline/diffusion_engine.h"
#include "support/tiny_llada_image.h"
#include "support/whole_generation.h"

namespace {

vx_test::GenerationSet& kLladaImageSet = vx_test::add_generation_set("whole-llada-image", "--vae-channels 128 llada_image");

TEST(WholeGenerationLLaDAImage, DecodedPixelsFollowTheTorchGeneration) {
    const std::string& dir = kLladaImageSet.files();
    if (dir.empty()) {
        GTEST_SKIP() << "the tiny LLaDA-Image set could not be written (/usr/bin/python3, numpy)";
    }
    vx_test::ModelFiles files{"", dir + "/tiny-llada-image.safetensors", "", dir + "/tiny-flux2-vae.safetensors"};
    files.llm                    = dir + "/tiny-llada2.safetensors";
    const std::string connectors = dir + "/tiny-llada-connectors.safetensors";
    const std::string tokenizer  = dir + "/tiny-llada2-tokenizer.json";
    vx::ContextConfig context    = vx_test::tiny_context(files);
    context.embeddings_connectors_path = connectors.c_str();
    context.tokenizer                  = tokenizer.c_str();
    vx_test::TinyLLaDAConnectors widths; // the SigVQ encoder's too, which text-to-image loads but does not run

    VeltrixGGML engine;
    ASSERT_TRUE(vx_test::init_engine(engine, context));
    ASSERT_EQ(engine.version, VERSION_LLADA_IMAGE);
    vx_test::expect_generation_matches(engine, vx_test::tiny_request<vx::ImageConfig>("a red apple", 47, 4.0f),
                                       "llada_image");
}

} // namespace
