// Video generation on the tiny LingBot Video set of scripts/make_tiny_models.py
// (the transformer, a 36-layer Qwen3 text encoder and a narrow Wan 2.1
// autoencoder, each its own file) through the public video entry, with the
// test-only network override giving the autoencoder's width: five 64 x 64
// frames, the same on a rerun and different for another prompt.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "pipeline/video_pipeline/tiny_video_fixture.h"
#include "support/capture.h"
#include "support/network_override.h"
#include "veltrix.h"

namespace tiny_lingbot_video_test {

using namespace video_pipeline_test;

const TinySetFiles& kFiles = tiny_set("tiny_lingbot_video", "lingbot-video");

// The frames' pixels one after the other; empty (after a failure) when the
// generation did not give five RGB frames of 64 x 64.
std::vector<uint8_t> generate(const std::string& prompt) {
    const std::string dir = kFiles.folder;
    vx_test::LogCapture log;
    const Context ctx = open_context({{"diffusion_model_path", dir + "/tiny-lingbot-video.safetensors"},
                                      {"llm_path", dir + "/tiny-qwen3-36.safetensors"},
                                      {"vae_path", dir + "/tiny-wan-vae.safetensors"}},
                                     log);
    if (!ctx) {
        return {};
    }
    const Opt params = video_options(prompt, 5);
    return generate_clip(ctx.get(), params.get(), log, 5).pixels;
}

TEST(TinyLingBotVideo, FiveFramesTheSameOnARerunThatFollowThePrompt) {
    REQUIRE_TINY_SET(kFiles, "LingBot Video");
    vx_test::ScopedNetworkOverride autoencoder{"wan_vae", {tiny_lingbot_video_autoencoder(), ""}};
    const std::vector<uint8_t> first = generate("a red cube turning slowly");
    ASSERT_EQ(first.size(), 5u * 64 * 64 * 3);
    EXPECT_EQ(generate("a red cube turning slowly"), first);
    EXPECT_NE(std::count(first.begin(), first.end(), first[0]), static_cast<long>(first.size())); // not one colour
    EXPECT_NE(generate("a bowl of ripe cherries"), first);
}

} // namespace tiny_lingbot_video_test
