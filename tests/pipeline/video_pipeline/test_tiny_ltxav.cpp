// Video generation with sound on the tiny LTX-AV set of
// scripts/make_tiny_models.py (one checkpoint with the audio-video
// transformer, the video autoencoder and the text projection; the audio codec
// in its own file) through the public video entry, with hidden states from
// the token ids in place of the Gemma text encoder (tiny_ltxav_text.h): nine
// 64 x 64 frames and a stereo track, the same on a rerun and different for
// another prompt.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "pipeline/video_pipeline/tiny_ltxav_text.h"
#include "pipeline/video_pipeline/tiny_video_fixture.h"
#include "support/capture.h"
#include "veltrix.h"

namespace tiny_ltxav_test {

using namespace video_pipeline_test;

const TinySetFiles& kFiles = tiny_set("tiny_ltxav", "ltxav");

// Empty (after a failure) unless the generation gave nine RGB frames of
// 64 x 64 and a sound track.
Clip generate(const std::string& prompt) {
    const std::string dir = kFiles.folder;
    vx_test::LogCapture log;
    const Context ctx = open_context(ltxav_files(dir), log);
    if (!ctx) {
        return {};
    }
    const Opt params = video_options(prompt, 9);
    return generate_clip(ctx.get(), params.get(), log, 9, true);
}

TEST(TinyLTXAV, NineFramesWithSoundTheSameOnARerunThatFollowThePrompt) {
    REQUIRE_TINY_SET(kFiles, "LTX-AV");
    const TinyLTXAVText text_encoder;
    const Clip first = generate("a red cube turning slowly");
    ASSERT_EQ(first.pixels.size(), 9u * 64 * 64 * 3);
    EXPECT_NE(std::count(first.pixels.begin(), first.pixels.end(), first.pixels[0]),
              static_cast<long>(first.pixels.size())); // not one colour
    EXPECT_EQ(first.sample_rate, 16000u);
    EXPECT_EQ(first.channels, 2);
    // The track lasts as long as the frames, to within one audio latent frame (4 mel frames of 160 samples).
    ASSERT_GT(first.fps, 0);
    EXPECT_NEAR(static_cast<double>(first.sound.size() / 2), 16000.0 * 9 / first.fps, 4 * 160);
    EXPECT_TRUE(std::all_of(first.sound.begin(), first.sound.end(), [](float v) { return std::isfinite(v); }));
    EXPECT_TRUE(std::any_of(first.sound.begin(), first.sound.end(), [](float v) { return v != 0.0f; }));

    ASSERT_NO_FATAL_FAILURE(expect_same_clip(generate("a red cube turning slowly"), first));
    EXPECT_NE(generate("a bowl of ripe cherries").pixels, first.pixels);
}

} // namespace tiny_ltxav_test
