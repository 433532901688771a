// A two-pass video on the tiny ZoduRuv-U3 set of scripts/make_tiny_models.py
// through the public video entry, the script's tiny ZoduRuv-U3 latent
// upscaler enlarging the latent between the passes: 64 x 64 frames drafted,
// 128 x 96 frames given, the same on a rerun.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "conditioning/llm_conditioner.h"
#include "model/vae/minimax_h3_audio_vae.h"
#include "model/vae/minimax_h3_vae_config.h"
#include "support/capture.h"
#include "support/compute_threads.h"
#include "support/network_override.h"
#include "support/tiny_models.h"
#include "veltrix.h"

namespace {

class TinyMiniMaxH3HiresFiles : public vx_test::TinyModelFiles {
public:
    inline static std::string folder;

    TinyMiniMaxH3HiresFiles() : TinyModelFiles("tiny_minimax_h3_hires") {}

    void SetUp() override {
        if (write("minimax-h3 h3-latent-upscaler")) {
            folder = dir();
        }
    }
};

const auto* const kFiles = ::testing::AddGlobalTestEnvironment(new TinyMiniMaxH3HiresFiles);

// The script's narrow widths of the autoencoder, the audio codec and the text encoder.
struct NarrowNetworks {
    static MiniMaxH3VAE::MiniMaxH3VAEConfig autoencoder() {
        MiniMaxH3VAE::MiniMaxH3VAEConfig c;
        c.encoder_channels = 32;
        return c;
    }
    static MiniMaxH3::AudioVAEConfig codec() {
        MiniMaxH3::AudioVAEConfig c;
        c.encoder_channels = 4;
        c.attention_heads  = 2;
        c.mlp_hidden       = 16;
        c.vocoder_channels = 128;
        return c;
    }
    vx_test::ScopedNetworkOverride vae{"minimax_h3_video_vae", {autoencoder(), ""}};
    vx_test::ScopedNetworkOverride audio{"minimax_h3_audio_vae", {codec(), ""}};
    vx_test::ScopedNetworkOverride text{kZoduRuvEncoderOverrideKey, {ZoduRuvEncoderShape{32}, ""}};
};

using Opt = std::unique_ptr<vx_opt, decltype(&vx_opt_free)>;

constexpr size_t kFrames = 5;

struct Clip {
    std::vector<size_t>  sizes;  // bytes of each frame
    std::vector<uint8_t> pixels; // the frames one after the other
    std::vector<float>   sound;
};

std::string warnings(const vx_test::LogCapture& log) {
    std::string text;
    for (const vx_test::LogLine& line : log.lines()) {
        if (line.level >= VX_LOG_WARN) {
            text += "\n" + line.text;
        }
    }
    return text;
}

// A 64 x 64 draft enlarged to the hires target by the latent upscaler, then refined.
Clip generate_two_pass(int target_width, int target_height) {
    const std::string dir = TinyMiniMaxH3HiresFiles::folder;
    Opt context(vx_ctx_opt_create(), vx_opt_free);
    EXPECT_EQ(vx_opt_set_string(context.get(), "diffusion_model_path", (dir + "/tiny-minimax-h3.safetensors").c_str()),
              VX_STATUS_OK);
    EXPECT_EQ(vx_opt_set_string(context.get(), "llm_path", (dir + "/tiny-qwen3-vl-50.safetensors").c_str()),
              VX_STATUS_OK);
    EXPECT_EQ(vx_opt_set_string(context.get(), "vae_path", (dir + "/tiny-minimax-h3-vae.safetensors").c_str()),
              VX_STATUS_OK);
    EXPECT_EQ(vx_opt_set_string(context.get(), "audio_vae_path",
                                (dir + "/tiny-minimax-h3-audio-vae.safetensors").c_str()),
              VX_STATUS_OK);
    EXPECT_EQ(vx_opt_set_int(context.get(), "n_threads", vx_test::kComputeThreads), VX_STATUS_OK);
    vx_ctx_t*           ctx = nullptr;
    vx_test::LogCapture log;
    if (vx_ctx_create(context.get(), &ctx) != VX_STATUS_OK) {
        ADD_FAILURE() << vx_get_last_error() << warnings(log);
        return {};
    }

    const std::string upscaler = dir + "/tiny-h3-latent-upscaler.safetensors";
    Opt               params(vx_vid_gen_opt_create(), vx_opt_free);
    EXPECT_EQ(vx_opt_set_string(params.get(), "prompt", "a red cube turning slowly"), VX_STATUS_OK);
    EXPECT_EQ(vx_opt_set_string(params.get(), "negative_prompt", "blurry"), VX_STATUS_OK);
    EXPECT_EQ(vx_opt_set_int(params.get(), "width", 64), VX_STATUS_OK);
    EXPECT_EQ(vx_opt_set_int(params.get(), "height", 64), VX_STATUS_OK);
    EXPECT_EQ(vx_opt_set_int(params.get(), "video_frames", static_cast<int>(kFrames)), VX_STATUS_OK);
    EXPECT_EQ(vx_opt_set_int(params.get(), "sample.steps", 2), VX_STATUS_OK);
    EXPECT_EQ(vx_opt_set_int(params.get(), "seed", 7), VX_STATUS_OK);
    EXPECT_EQ(vx_opt_set_bool(params.get(), "hires.enabled", true), VX_STATUS_OK);
    EXPECT_EQ(vx_opt_set_string(params.get(), "hires.upscaler", "model"), VX_STATUS_OK);
    EXPECT_EQ(vx_opt_set_string(params.get(), "hires.model_path", upscaler.c_str()), VX_STATUS_OK);
    EXPECT_EQ(vx_opt_set_int(params.get(), "hires.target_width", target_width), VX_STATUS_OK);
    EXPECT_EQ(vx_opt_set_int(params.get(), "hires.target_height", target_height), VX_STATUS_OK);
    EXPECT_EQ(vx_opt_set_int(params.get(), "hires.steps", 2), VX_STATUS_OK);

    Clip       clip;
    vx_result* result = nullptr;
    if (vx_generate_video(ctx, params.get(), &result) != VX_STATUS_OK) {
        ADD_FAILURE() << vx_get_last_error() << warnings(log);
    } else {
        for (size_t i = 0; i < vx_result_get_image_count(result); i++) {
            const vx_tensor_t* frame = vx_result_get_image(result, i);
            const uint8_t*     data  = static_cast<const uint8_t*>(vx_tensor_data(frame));
            clip.sizes.push_back(vx_tensor_byte_size(frame));
            clip.pixels.insert(clip.pixels.end(), data, data + vx_tensor_byte_size(frame));
        }
        if (const vx_audio_t* audio = vx_result_get_audio(result); audio != nullptr && audio->samples != nullptr) {
            const float* s = static_cast<const float*>(vx_tensor_data(audio->samples));
            clip.sound.assign(s, s + vx_tensor_byte_size(audio->samples) / sizeof(float));
        }
        EXPECT_EQ(log.count("video latent H3 learned upscale: 4x4x"), 1u) << warnings(log);
    }
    vx_result_free(result);
    vx_ctx_free(ctx);
    return clip;
}

TEST(TinyMiniMaxH3Hires, LearnedLatentUpscaleBetweenThePassesGivesTheTargetSizeTheSameOnARerun) {
    if (TinyMiniMaxH3HiresFiles::folder.empty()) {
        GTEST_SKIP() << "the tiny ZoduRuv-U3 files could not be written (" << TinyMiniMaxH3HiresFiles::kPython << ")";
    }
    NarrowNetworks narrow;
    const Clip     first = generate_two_pass(128, 96);
    ASSERT_EQ(first.sizes, std::vector<size_t>(kFrames, 128u * 96 * 3));
    EXPECT_FALSE(first.sound.empty());
    const Clip again = generate_two_pass(128, 96);
    EXPECT_EQ(again.sizes, first.sizes);
    EXPECT_TRUE(again.pixels == first.pixels);
    ASSERT_EQ(again.sound.size(), first.sound.size());
    EXPECT_EQ(std::memcmp(again.sound.data(), first.sound.data(), first.sound.size() * sizeof(float)), 0);
}

} // namespace
