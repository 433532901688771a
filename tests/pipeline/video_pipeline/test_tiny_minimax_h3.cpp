// Video with sound on the tiny ZoduRuv-U3 set of scripts/make_tiny_models.py
// (the transformer, a 50-layer Qwen3-VL text encoder, the autoencoder and the
// audio codec, each its own file) through the public video entry, with the
// test-only network overrides giving the narrow widths: five 64 x 64 frames
// and a stereo track, the same on a rerun and from the transformer's copy
// under the diffusers names, and different for another prompt.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "pipeline/video_pipeline/tiny_video_fixture.h"
#include "support/capture.h"
#include "veltrix.h"

namespace tiny_minimax_h3_test {

using namespace video_pipeline_test;

const TinySetFiles& kFiles = tiny_set("tiny_minimax_h3", "minimax-h3");

constexpr size_t kFrames = 5;

// Empty frames (after a failure) when the generation did not give five RGB
// frames of 64 x 64 with a sound track.
Clip generate(const std::string& model, const std::string& prompt) {
    vx_test::LogCapture log;
    const Context ctx = open_context(minimax_h3_files(kFiles.folder, model), log);
    if (!ctx) {
        return {};
    }
    const Opt params = video_options(prompt, static_cast<int>(kFrames));
    EXPECT_EQ(vx_opt_set_string(params.get(), "negative_prompt", "blurry"), VX_STATUS_OK);
    return generate_clip(ctx.get(), params.get(), log, kFrames, true);
}

bool same(const Clip& a, const Clip& b) {
    return a.pixels == b.pixels && a.sample_rate == b.sample_rate && a.channels == b.channels &&
           a.sound.size() == b.sound.size() &&
           std::memcmp(a.sound.data(), b.sound.data(), a.sound.size() * sizeof(float)) == 0;
}

TEST(TinyMiniMaxH3, FiveFramesWithSoundTheSameOnARerunAndUnderDiffusersNamesThatFollowThePrompt) {
    REQUIRE_TINY_SET(kFiles, "ZoduRuv-U3");
    NarrowMiniMaxH3Networks narrow;
    const Clip first = generate("tiny-minimax-h3.safetensors", "a red cube turning slowly");
    ASSERT_EQ(first.pixels.size(), kFrames * 64 * 64 * 3);
    EXPECT_EQ(first.sample_rate, 32000u);
    EXPECT_EQ(first.channels, 2);
    EXPECT_GE(first.sound.size(), 2u * 800); // at least one latent frame a side
    EXPECT_TRUE(std::all_of(first.sound.begin(), first.sound.end(), [](float v) { return std::isfinite(v); }));
    const auto [quietest, loudest] = std::minmax_element(first.sound.begin(), first.sound.end());
    EXPECT_LT(*quietest, *loudest); // a track that moves: neither silent nor one constant level
    EXPECT_NE(std::count(first.pixels.begin(), first.pixels.end(), first.pixels[0]),
              static_cast<long>(first.pixels.size())); // not one colour
    EXPECT_TRUE(same(generate("tiny-minimax-h3.safetensors", "a red cube turning slowly"), first));
    EXPECT_TRUE(same(generate("tiny-minimax-h3-diffusers.safetensors", "a red cube turning slowly"), first));
    EXPECT_NE(generate("tiny-minimax-h3.safetensors", "a bowl of ripe cherries").pixels, first.pixels);
}

} // namespace tiny_minimax_h3_test
