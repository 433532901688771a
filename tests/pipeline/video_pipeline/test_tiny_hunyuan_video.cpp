// Video generation on the tiny Hunyuan Video set of scripts/make_tiny_models.py
// (the transformer, a 28-layer Qwen2.5-VL text encoder and a narrow Hunyuan
// video autoencoder, each its own file) through the public video entry, with
// the test-only network override giving the autoencoder's widths: nine
// 64 x 64 frames, the same on a rerun and from the transformer's copy under
// the released files' names, and different for another prompt.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "pipeline/video_pipeline/tiny_video_fixture.h"
#include "support/capture.h"
#include "support/network_override.h"
#include "veltrix.h"

namespace tiny_hunyuan_video_test {

using namespace video_pipeline_test;

const TinySetFiles& kFiles = tiny_set("tiny_hunyuan_video", "hunyuan-video");

constexpr size_t kFrames = 9;

// The frames' pixels one after the other; empty (after a failure) when the
// generation did not give nine RGB frames of 64 x 64.
std::vector<uint8_t> generate(const std::string& model, const std::string& prompt) {
    const std::string dir = kFiles.folder;
    vx_test::LogCapture log;
    const Context ctx = open_context({{"diffusion_model_path", dir + "/" + model},
                                      {"llm_path", dir + "/tiny-qwen25vl-28.safetensors"},
                                      {"vae_path", dir + "/tiny-hunyuan-video-vae.safetensors"}},
                                     log);
    if (!ctx) {
        return {};
    }
    const Opt params = video_options(prompt, static_cast<int>(kFrames));
    return generate_clip(ctx.get(), params.get(), log, kFrames).pixels;
}

TEST(TinyHunyuanVideo, NineFramesTheSameOnARerunAndUnderReleasedNamesThatFollowThePrompt) {
    REQUIRE_TINY_SET(kFiles, "Hunyuan Video");
    vx_test::ScopedNetworkOverride autoencoder{"hunyuan_video_vae", {tiny_hunyuan_video_autoencoder(), ""}};
    const std::vector<uint8_t> first = generate("tiny-hunyuan-video.safetensors", "a red cube turning slowly");
    ASSERT_EQ(first.size(), kFrames * 64 * 64 * 3);
    EXPECT_EQ(generate("tiny-hunyuan-video.safetensors", "a red cube turning slowly"), first);
    EXPECT_EQ(generate("tiny-hunyuan-video-diffusers.safetensors", "a red cube turning slowly"), first);
    EXPECT_NE(std::count(first.begin(), first.end(), first[0]), static_cast<long>(first.size())); // not one colour
    EXPECT_NE(generate("tiny-hunyuan-video.safetensors", "a bowl of ripe cherries"), first);
}

} // namespace tiny_hunyuan_video_test
