// Krea2 text-to-image on the tiny set with the version's defaults (Flux-type
// flow prediction with shift 1.15, the discrete schedule, Euler),
// classifier-free guidance, the caption template's twelve hidden layers of the
// text model after the 34 system-prompt rows, the text-then-image token
// positions, and the decode through the Wan 2.1 per-channel statistics,
// against the torch generation of tests/fixtures/whole_generation/krea2.
#include <gtest/gtest.h>

#include <string>

#include "model/vae/wan/wan_vae_blocks.h"
#include "pipeline/diffusion_engine.h"
#include "support/network_override.h"
#include "support/whole_generation.h"

namespace {

vx_test::GenerationSet& kKrea2Set = vx_test::add_generation_set("whole-krea2", "krea2");

TEST(WholeGenerationKrea2, DecodedPixelsFollowTheTorchGeneration) {
    const std::string& dir = kKrea2Set.files();
    if (dir.empty()) {
        GTEST_SKIP() << "the tiny Krea2 set could not be written (/usr/bin/python3, numpy)";
    }
    // The set's autoencoder: base width 8, one residual block a stage.
    WAN::WanVAEConfig widths;
    widths.encoder_dim = 8;
    widths.decoder_dim = 8;
    widths.res_blocks  = 1;
    vx_test::ScopedNetworkOverride vae{"wan_vae", {widths, ""}};
    vx_test::ModelFiles files{"", dir + "/tiny-krea2.safetensors", "", dir + "/tiny-wan-vae.safetensors"};
    files.llm = dir + "/tiny-qwen3-36.safetensors";
    VeltrixGGML engine;
    ASSERT_TRUE(vx_test::init_engine(engine, vx_test::tiny_context(files)));
    ASSERT_EQ(engine.version, VERSION_KREA2);
    vx_test::expect_generation_matches(engine, vx_test::tiny_request<vx::ImageConfig>("a red apple", 29, 4.0f),
                                       "krea2");
}

} // namespace
