// Two-pass video generation on the tiny LTX-AV set of
// scripts/make_tiny_models.py through the public video entry: the first pass
// at 64 x 64, the set's learned latent upsampler doubling the latent between
// the passes, the refine pass and the decode at 128 x 128; the same clip on a
// rerun.
#include <gtest/gtest.h>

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

class TinyLTXAVHiresFiles : public vx_test::TinyModelFiles {
public:
    inline static std::string folder;

    TinyLTXAVHiresFiles() : TinyModelFiles("tiny_ltxav_hires") {}

    void SetUp() override {
        if (write("ltxav")) {
            folder = dir();
        }
    }
};

const auto* const kFiles = ::testing::AddGlobalTestEnvironment(new TinyLTXAVHiresFiles);

using Opt = std::unique_ptr<vx_opt, decltype(&vx_opt_free)>;

struct Clip {
    std::vector<int64_t> frame_extents; // of the first frame
    size_t frames = 0;
    std::vector<uint8_t> pixels;
    std::vector<float> sound;
    size_t upsampler_runs = 0; // log lines of the upsampler's 2 x 2 x 2 -> 4 x 4 x 2 latent
};

Clip generate_two_pass() {
    const std::string dir = TinyLTXAVHiresFiles::folder;
    Opt context(vx_ctx_opt_create(), vx_opt_free);
    EXPECT_EQ(vx_opt_set_string(context.get(), "model_path", (dir + "/tiny-ltxav.safetensors").c_str()), VX_STATUS_OK);
    EXPECT_EQ(vx_opt_set_string(context.get(), "audio_vae_path", (dir + "/tiny-ltxav-audio-vae.safetensors").c_str()),
              VX_STATUS_OK);
    EXPECT_EQ(vx_opt_set_int(context.get(), "n_threads", vx_test::kComputeThreads), VX_STATUS_OK);
    vx_ctx_t* ctx = nullptr;
    if (vx_ctx_create(context.get(), &ctx) != VX_STATUS_OK) {
        ADD_FAILURE() << vx_get_last_error();
        return {};
    }

    Opt params(vx_vid_gen_opt_create(), vx_opt_free);
    EXPECT_EQ(vx_opt_set_string(params.get(), "prompt", "a red cube turning slowly"), VX_STATUS_OK);
    EXPECT_EQ(vx_opt_set_int(params.get(), "width", 64), VX_STATUS_OK);
    EXPECT_EQ(vx_opt_set_int(params.get(), "height", 64), VX_STATUS_OK);
    EXPECT_EQ(vx_opt_set_int(params.get(), "video_frames", 9), VX_STATUS_OK);
    EXPECT_EQ(vx_opt_set_int(params.get(), "sample.steps", 2), VX_STATUS_OK);
    EXPECT_EQ(vx_opt_set_int(params.get(), "seed", 7), VX_STATUS_OK);
    EXPECT_EQ(vx_opt_set_bool(params.get(), "hires.enabled", true), VX_STATUS_OK);
    EXPECT_EQ(vx_opt_set_string(params.get(), "hires.upscaler", "model"), VX_STATUS_OK);
    const std::string upsampler = dir + "/tiny-ltxav-latent-upsampler.safetensors";
    EXPECT_EQ(vx_opt_set_string(params.get(), "hires.model_path", upsampler.c_str()), VX_STATUS_OK);
    EXPECT_EQ(vx_opt_set_int(params.get(), "hires.steps", 2), VX_STATUS_OK);

    Clip clip;
    vx_test::LogCapture log;
    vx_result* result = nullptr;
    if (vx_generate_video(ctx, params.get(), &result) != VX_STATUS_OK) {
        std::string errors;
        for (const vx_test::LogLine& line : log.lines()) {
            if (line.level >= VX_LOG_WARN) {
                errors += "\n" + line.text;
            }
        }
        ADD_FAILURE() << vx_get_last_error() << errors;
    } else {
        clip.upsampler_runs = log.count("LTX latent upsampler: 2x2x2 -> 4x4x2");
        clip.frames         = vx_result_get_image_count(result);
        for (size_t i = 0; i < clip.frames; i++) {
            const vx_tensor_t* frame = vx_result_get_image(result, i);
            if (i == 0) {
                for (uint64_t d = 0; d < vx_tensor_rank(frame); ++d) {
                    clip.frame_extents.push_back(vx_tensor_dim(frame, d));
                }
            }
            const uint8_t* data = static_cast<const uint8_t*>(vx_tensor_data(frame));
            clip.pixels.insert(clip.pixels.end(), data, data + vx_tensor_byte_size(frame));
        }
        const vx_audio_t* audio = vx_result_get_audio(result);
        if (audio != nullptr && audio->samples != nullptr) {
            const float* samples = static_cast<const float*>(vx_tensor_data(audio->samples));
            clip.sound.assign(samples, samples + vx_tensor_byte_size(audio->samples) / sizeof(float));
        }
    }
    vx_result_free(result);
    vx_ctx_free(ctx);
    return clip;
}

TEST(TinyLTXAVHires, TheLatentUpsamplerDoublesTheClipBetweenThePassesTheSameOnARerun) {
    if (TinyLTXAVHiresFiles::folder.empty()) {
        GTEST_SKIP() << "the tiny LTX-AV files could not be written (" << TinyLTXAVHiresFiles::kPython << ")";
    }
    const video_pipeline_test::TinyLTXAVText text_encoder;
    const Clip first = generate_two_pass();
    EXPECT_EQ(first.upsampler_runs, 1u);
    ASSERT_EQ(first.frames, 9u);
    EXPECT_EQ(first.frame_extents, (std::vector<int64_t>{3, 128, 128}));
    ASSERT_EQ(first.pixels.size(), 9u * 128 * 128 * 3);
    EXPECT_FALSE(first.sound.empty());

    const Clip again = generate_two_pass();
    EXPECT_EQ(again.pixels, first.pixels);
    ASSERT_EQ(again.sound.size(), first.sound.size());
    EXPECT_EQ(0, std::memcmp(again.sound.data(), first.sound.data(), first.sound.size() * sizeof(float)));
}

} // namespace
