// Wan 2.1 text-to-video on the tiny set (five 64 x 64 frames, two latent
// frames) with the version's defaults (flow prediction with shift 5, the
// discrete schedule, Euler), classifier-free guidance, and the decode through
// the per-channel latent statistics and the causal video decoder, against the
// torch generation of tests/fixtures/whole_generation/wan.
#include <gtest/gtest.h>

#include <string>

#include "model/diffusion/wan/wan.h"
#include "pipeline/diffusion_engine.h"
#include "support/network_override.h"
#include "support/tiny_qwen_image.h"
#include "support/whole_generation.h"

namespace {

vx_test::GenerationSet& kWanSet = vx_test::add_generation_set("whole-wan", "wan");

TEST(WholeGenerationWan, DecodedFramesFollowTheTorchGeneration) {
    const std::string& dir = kWanSet.files();
    if (dir.empty()) {
        GTEST_SKIP() << "the tiny Wan set could not be written (/usr/bin/python3, numpy)";
    }
    const vx_test::ModelFiles files{"", dir + "/tiny-wan.safetensors", dir + "/tiny-umt5.safetensors",
                                    dir + "/tiny-wan-vae.safetensors"};
    // The widths the files were written with (named as the 1.3B text model)
    // and the set's own tokenizer.
    vx_test::ScopedNetworkOverride transformer{
        "wan", {WAN::WanNetworkOverride{vx_test::tiny_wan_transformer(16, 16), 30},
                vx_test::read_file(dir + "/tiny-umt5-tokenizer.json")}};
    vx_test::ScopedNetworkOverride autoencoder{"wan_vae", {vx_test::tiny_wan_autoencoder(VERSION_WAN2), ""}};

    VeltrixGGML engine;
    ASSERT_TRUE(vx_test::init_engine(engine, vx_test::tiny_context(files)));
    ASSERT_EQ(engine.version, VERSION_WAN2);

    vx::VideoConfig config = vx_test::tiny_request<vx::VideoConfig>("a red cube turning slowly", 5, 5.0f);
    config.video_frames    = 5;
    vx_test::expect_video_matches(engine, config, 5, "wan");
}

} // namespace
