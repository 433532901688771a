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
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "pipeline/video_pipeline/tiny_ltxav_text.h"
#include "support/capture.h"
#include "support/compute_threads.h"
#include "support/tiny_models.h"
#include "veltrix.h"

namespace {

class TinyLTXAVFiles : public vx_test::TinyModelFiles {
public:
    inline static std::string folder;

    TinyLTXAVFiles() : TinyModelFiles("tiny_ltxav") {}

    void SetUp() override {
        if (write("ltxav")) {
            folder = dir();
        }
    }
};

const auto* const kFiles = ::testing::AddGlobalTestEnvironment(new TinyLTXAVFiles);

#define REQUIRE_FILES()                                                                                   \
    if (TinyLTXAVFiles::folder.empty()) {                                                                 \
        GTEST_SKIP() << "the tiny LTX-AV files could not be written (" << TinyLTXAVFiles::kPython << ")"; \
    }

using Opt = std::unique_ptr<vx_opt, decltype(&vx_opt_free)>;

struct Clip {
    std::vector<uint8_t> pixels; // the frames one after the other
    std::vector<float> sound;    // [channels, samples]
    uint32_t sample_rate = 0;
    int64_t channels     = 0;
    int32_t fps          = 0;
};

// Empty (after a failure) unless the generation gave nine RGB frames of
// 64 x 64 and a sound track.
Clip generate(const std::string& prompt) {
    const std::string dir = TinyLTXAVFiles::folder;
    Opt context(vx_ctx_opt_create(), vx_opt_free);
    EXPECT_EQ(vx_opt_set_string(context.get(), "model_path", (dir + "/tiny-ltxav.safetensors").c_str()), VX_STATUS_OK);
    EXPECT_EQ(vx_opt_set_string(context.get(), "audio_vae_path", (dir + "/tiny-ltxav-audio-vae.safetensors").c_str()),
              VX_STATUS_OK);
    EXPECT_EQ(vx_opt_set_int(context.get(), "n_threads", vx_test::kComputeThreads), VX_STATUS_OK);
    vx_ctx_t* ctx = nullptr;
    vx_test::LogCapture log;
    if (vx_ctx_create(context.get(), &ctx) != VX_STATUS_OK) {
        std::string errors;
        for (const vx_test::LogLine& line : log.lines()) {
            if (line.level >= VX_LOG_WARN) {
                errors += "\n" + line.text;
            }
        }
        ADD_FAILURE() << vx_get_last_error() << errors;
        return {};
    }

    Opt params(vx_vid_gen_opt_create(), vx_opt_free);
    EXPECT_EQ(vx_opt_set_string(params.get(), "prompt", prompt.c_str()), VX_STATUS_OK);
    EXPECT_EQ(vx_opt_set_int(params.get(), "width", 64), VX_STATUS_OK);
    EXPECT_EQ(vx_opt_set_int(params.get(), "height", 64), VX_STATUS_OK);
    EXPECT_EQ(vx_opt_set_int(params.get(), "video_frames", 9), VX_STATUS_OK);
    EXPECT_EQ(vx_opt_set_int(params.get(), "sample.steps", 2), VX_STATUS_OK);
    EXPECT_EQ(vx_opt_set_int(params.get(), "seed", 7), VX_STATUS_OK);

    Clip clip;
    vx_result* result = nullptr;
    if (vx_generate_video(ctx, params.get(), &result) != VX_STATUS_OK) {
        ADD_FAILURE() << vx_get_last_error();
    } else if (vx_result_get_image_count(result) != 9u) {
        ADD_FAILURE() << vx_result_get_image_count(result) << " frames";
    } else if (vx_result_get_audio(result) == nullptr || vx_result_get_audio(result)->samples == nullptr) {
        ADD_FAILURE() << "no sound track";
    } else {
        for (size_t i = 0; i < 9; i++) {
            const vx_tensor_t* frame = vx_result_get_image(result, i);
            EXPECT_EQ(vx_tensor_byte_size(frame), 64u * 64 * 3);
            const uint8_t* data = static_cast<const uint8_t*>(vx_tensor_data(frame));
            clip.pixels.insert(clip.pixels.end(), data, data + vx_tensor_byte_size(frame));
        }
        const vx_audio_t* audio = vx_result_get_audio(result);
        clip.fps                = vx_result_get_fps(result);
        clip.sample_rate        = audio->sample_rate;
        clip.channels           = vx_tensor_dim(audio->samples, 0);
        const float* samples    = static_cast<const float*>(vx_tensor_data(audio->samples));
        clip.sound.assign(samples, samples + vx_tensor_byte_size(audio->samples) / sizeof(float));
    }
    vx_result_free(result);
    vx_ctx_free(ctx);
    return clip;
}

TEST(TinyLTXAV, NineFramesWithSoundTheSameOnARerunThatFollowThePrompt) {
    REQUIRE_FILES();
    const video_pipeline_test::TinyLTXAVText text_encoder;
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

    const Clip again = generate("a red cube turning slowly");
    EXPECT_EQ(again.pixels, first.pixels);
    ASSERT_EQ(again.sound.size(), first.sound.size());
    EXPECT_EQ(0, std::memcmp(again.sound.data(), first.sound.data(), first.sound.size() * sizeof(float)));
    EXPECT_NE(generate("a bowl of ripe cherries").pixels, first.pixels);
}

} // namespace
