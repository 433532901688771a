// PixArt text-to-image on the tiny checkpoint with the version's defaults
// (epsilon prediction on the linear beta table, the discrete schedule,
// Euler), classifier-free guidance, the T5 caption with its padding mask in
// the encoder and in the cross-attention, and the decode through the latent
// scale, against the torch generation of tests/fixtures/whole_generation/pixart.
#include <gtest/gtest.h>

#include <any>
#include <string>

#include "pipeline/diffusion_engine.h"
#include "support/network_override.h"
#include "support/whole_generation.h"

namespace {

vx_test::GenerationSet& kPixartSet = vx_test::add_generation_set("whole-pixart", "--vae-channels 128 pixart");

TEST(WholeGenerationPixArt, DecodedPixelsFollowTheTorchGeneration) {
    const std::string& dir = kPixartSet.files();
    if (dir.empty()) {
        GTEST_SKIP() << "the tiny PixArt checkpoint could not be written (/usr/bin/python3, numpy)";
    }
    const vx_test::ModelFiles files{dir + "/tiny-pixart.safetensors", "", "", ""};
    // The set's own tokenizer in place of the built-in T5 one.
    vx_test::ScopedNetworkOverride tokenizer{
        "pixart", vx::NetworkOverride{std::any(), vx_test::read_file(dir + "/tiny-t5-tokenizer.json")}};
    VeltrixGGML engine;
    ASSERT_TRUE(vx_test::init_engine(engine, vx_test::tiny_context(files)));
    ASSERT_EQ(engine.version, VERSION_PIXART);
    vx_test::expect_generation_matches(
        engine, vx_test::tiny_request<vx::ImageConfig>("a bowl of ripe cherries", 3, 4.5f), "pixart");
}

} // namespace
