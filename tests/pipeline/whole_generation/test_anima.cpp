// Anima text-to-image on the tiny set with the version's defaults (flow
// prediction with shift 3, the discrete schedule, Euler, sigma itself as the
// network's time), classifier-free guidance, the Qwen3 states and the T5 ids
// of the prompt through the transformer's adapter, the image positions with
// their extrapolated bases, and the decode through the per-channel latent
// statistics and the Wan decoder, against the torch generation of
// tests/fixtures/whole_generation/anima.
#include <gtest/gtest.h>

#include <string>

#include "pipeline/diffusion_engine.h"
#include "support/capture.h"
#include "support/network_override.h"
#include "support/tiny_anima.h"
#include "support/tiny_qwen_image.h"
#include "support/whole_generation.h"

namespace {

vx_test::GenerationSet& kAnimaSet = vx_test::add_generation_set("whole-anima", "anima");

TEST(WholeGenerationAnima, DecodedPixelsFollowTheTorchGeneration) {
    const std::string& dir = kAnimaSet.files();
    if (dir.empty()) {
        GTEST_SKIP() << "the tiny Anima set could not be written (/usr/bin/python3, numpy)";
    }
    vx_test::ModelFiles files{"", dir + "/tiny-anima.safetensors", "", dir + "/tiny-wan-vae.safetensors"};
    files.llm = dir + "/tiny-qwen3.safetensors";
    // The widths the files were written with, and the set's T5 description.
    vx_test::ScopedNetworkOverride transformer{
        "anima", {vx_test::tiny_anima_widths(), vx_test::read_file(dir + "/tiny-t5-tokenizer.json")}};
    vx_test::ScopedNetworkOverride autoencoder{"wan_vae", {vx_test::tiny_wan_autoencoder(VERSION_ANIMA), ""}};

    VeltrixGGML engine;
    ASSERT_TRUE(vx_test::init_engine(engine, vx_test::tiny_context(files)));
    ASSERT_EQ(engine.version, VERSION_ANIMA);
    vx_test::expect_generation_matches(
        engine, vx_test::tiny_request<vx::ImageConfig>("a red apple", 23, 4.0f), "anima");
}

} // namespace
