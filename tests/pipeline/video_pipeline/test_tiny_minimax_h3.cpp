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

class TinyMiniMaxH3Files : public vx_test::TinyModelFiles {
public:
    inline static std::string folder;

    TinyMiniMaxH3Files() : TinyModelFiles("tiny_minimax_h3") {}

    void SetUp() override {
        if (write("minimax-h3")) {
            folder = dir();
        }
    }
};

const auto* const kFiles = ::testing::AddGlobalTestEnvironment(new TinyMiniMaxH3Files);

#define REQUIRE_FILES()                                                                                       \
    if (TinyMiniMaxH3Files::folder.empty()) {                                                                 \
        GTEST_SKIP() << "the tiny ZoduRuv-U3 files could not be written (" << TinyMiniMaxH3Files::kPython << ")"; \
    }

// The script's narrow widths: a 32-channel autoencoder encoder, a codec from
// 4 channels (two heads, MLP 16, vocoder 128) and a 32-wide text encoder.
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
    std::vector<uint8_t> frames; // the frames' pixels one after the other
    std::vector<float> sound;    // [channels, samples]
    uint32_t sample_rate = 0;
    int64_t channels     = 0;
};

// Empty frames (after a failure) when the generation did not give five RGB
// frames of 64 x 64 with a sound track.
Clip generate(const std::string& model, const std::string& prompt) {
    const std::string dir = TinyMiniMaxH3Files::folder;
    Opt context(vx_ctx_opt_create(), vx_opt_free);
    EXPECT_EQ(vx_opt_set_string(context.get(), "diffusion_model_path", (dir + "/" + model).c_str()), VX_STATUS_OK);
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
    // An empty negative prompt has no tokens to encode in this family's template.
    EXPECT_EQ(vx_opt_set_string(params.get(), "negative_prompt", "blurry"), VX_STATUS_OK);
    EXPECT_EQ(vx_opt_set_int(params.get(), "width", 64), VX_STATUS_OK);
    EXPECT_EQ(vx_opt_set_int(params.get(), "height", 64), VX_STATUS_OK);
    EXPECT_EQ(vx_opt_set_int(params.get(), "video_frames", static_cast<int>(kFrames)), VX_STATUS_OK);
    EXPECT_EQ(vx_opt_set_int(params.get(), "sample.steps", 2), VX_STATUS_OK);
    EXPECT_EQ(vx_opt_set_int(params.get(), "seed", 7), VX_STATUS_OK);

    Clip clip;
    vx_result* result = nullptr;
    if (vx_generate_video(ctx, params.get(), &result) != VX_STATUS_OK) {
        std::string errors;
        for (const vx_test::LogLine& line : log.lines()) {
            if (line.level >= VX_LOG_WARN) {
                errors += "\n" + line.text;
            }
        }
        ADD_FAILURE() << vx_get_last_error() << errors;
    } else if (vx_result_get_image_count(result) != kFrames) {
        ADD_FAILURE() << vx_result_get_image_count(result) << " frames";
    } else if (const vx_audio_t* audio = vx_result_get_audio(result); audio == nullptr || audio->samples == nullptr) {
        ADD_FAILURE() << "no sound track";
    } else {
        for (size_t i = 0; i < kFrames; i++) {
            const vx_tensor_t* frame = vx_result_get_image(result, i);
            EXPECT_EQ(vx_tensor_byte_size(frame), 64u * 64 * 3);
            const uint8_t* data = static_cast<const uint8_t*>(vx_tensor_data(frame));
            clip.frames.insert(clip.frames.end(), data, data + vx_tensor_byte_size(frame));
        }
        clip.sample_rate = audio->sample_rate;
        clip.channels    = vx_tensor_dim(audio->samples, 0);
        const float* s   = static_cast<const float*>(vx_tensor_data(audio->samples));
        clip.sound.assign(s, s + vx_tensor_byte_size(audio->samples) / sizeof(float));
    }
    vx_result_free(result);
    vx_ctx_free(ctx);
    return clip;
}

bool same(const Clip& a, const Clip& b) {
    return a.frames == b.frames && a.sample_rate == b.sample_rate && a.channels == b.channels &&
           a.sound.size() == b.sound.size() &&
           std::memcmp(a.sound.data(), b.sound.data(), a.sound.size() * sizeof(float)) == 0;
}

TEST(TinyMiniMaxH3, FiveFramesWithSoundTheSameOnARerunAndUnderDiffusersNamesThatFollowThePrompt) {
    REQUIRE_FILES();
    NarrowNetworks narrow;
    const Clip first = generate("tiny-minimax-h3.safetensors", "a red cube turning slowly");
    ASSERT_EQ(first.frames.size(), kFrames * 64 * 64 * 3);
    EXPECT_EQ(first.sample_rate, 32000u);
    EXPECT_EQ(first.channels, 2);
    EXPECT_GE(first.sound.size(), 2u * 800); // at least one latent frame a side
    EXPECT_TRUE(std::all_of(first.sound.begin(), first.sound.end(), [](float v) { return std::isfinite(v); }));
    EXPECT_NE(std::count(first.frames.begin(), first.frames.end(), first.frames[0]),
              static_cast<long>(first.frames.size())); // not one colour
    EXPECT_TRUE(same(generate("tiny-minimax-h3.safetensors", "a red cube turning slowly"), first));
    EXPECT_TRUE(same(generate("tiny-minimax-h3-diffusers.safetensors", "a red cube turning slowly"), first));
    EXPECT_NE(generate("tiny-minimax-h3.safetensors", "a bowl of ripe cherries").frames, first.frames);
}

} // namespace
