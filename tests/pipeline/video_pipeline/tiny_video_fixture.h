// The pieces the video tests on the tiny sets of scripts/make_tiny_models.py
// share: the environment that writes a set once per program, a generation
// context over its files, the options every generation asks for, the clip a
// result gives, its comparison with the clip of a rerun, and the narrow
// ZoduRuv-U3 networks of the set.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "conditioning/minimax_h3/minimax_h3_llm_settings.h"
#include "model/vae/hunyuan_video/hunyuan_video_vae_blocks.h"
#include "model/vae/minimax_h3/minimax_h3_audio_vae.h"
#include "model/vae/minimax_h3/minimax_h3_vae_config.h"
#include "model/vae/wan/wan_vae_blocks.h"
#include "support/capture.h"
#include "support/compute_threads.h"
#include "support/network_override.h"
#include "support/tiny_models.h"
#include "veltrix.h"

namespace video_pipeline_test {

// The files of the script's `families` in a folder of their own for every
// test process of the program.
class TinySetFiles : public vx_test::TinyModelFiles {
public:
    TinySetFiles(std::string tag, std::string families)
        : TinyModelFiles(std::move(tag)), families_(std::move(families)) {}

    std::string folder; // empty when the files could not be written

    void SetUp() override {
        if (write(families_)) {
            folder = dir();
        }
    }

private:
    std::string families_;
};

// The set, registered as an environment of the program.
inline const TinySetFiles& tiny_set(const std::string& tag, const std::string& families) {
    auto* files = new TinySetFiles(tag, families);
    ::testing::AddGlobalTestEnvironment(files); // takes ownership
    return *files;
}

// Skips the test when the set `files` (the tiny `what` files) could not be written.
#define REQUIRE_TINY_SET(files, what)                                                                         \
    if ((files).folder.empty()) {                                                                             \
        GTEST_SKIP() << "the tiny " what " files could not be written (" << vx_test::kTinyModelPython << ")"; \
    }

using Opt          = std::unique_ptr<vx_opt, decltype(&vx_opt_free)>;
using Context      = std::unique_ptr<vx_ctx_t, decltype(&vx_ctx_free)>;
using ContextFiles = std::vector<std::pair<std::string, std::string>>; // option name, path

// The warnings and errors `log` holds, each on a line of its own.
inline std::string warnings(const vx_test::LogCapture& log) {
    std::string text;
    for (const vx_test::LogLine& line : log.lines()) {
        if (line.level >= VX_LOG_WARN) {
            text += "\n" + line.text;
        }
    }
    return text;
}

// A generation context over `files` computing with the
// tests' thread count; null, after a failure naming the reasons `log` holds,
// when it cannot be made.
inline Context open_context(const ContextFiles& files, const vx_test::LogCapture& log) {
    Opt options(vx_ctx_opt_create(), vx_opt_free);
    for (const auto& [option, path] : files) {
        EXPECT_EQ(vx_opt_set_string(options.get(), option.c_str(), path.c_str()), VX_STATUS_OK) << option;
    }
    EXPECT_EQ(vx_opt_set_int(options.get(), "n_threads", vx_test::kComputeThreads), VX_STATUS_OK);
    vx_ctx_t* ctx = nullptr;
    if (vx_ctx_create(options.get(), &ctx) != VX_STATUS_OK) {
        ADD_FAILURE() << vx_get_last_error() << warnings(log);
        return Context(nullptr, vx_ctx_free);
    }
    return Context(ctx, vx_ctx_free);
}

// The options of every tiny generation: `prompt`, `frames` frames of
// 64 x 64, two steps, seed 7.
inline Opt video_options(const std::string& prompt, int frames) {
    Opt params(vx_vid_gen_opt_create(), vx_opt_free);
    EXPECT_EQ(vx_opt_set_string(params.get(), "prompt", prompt.c_str()), VX_STATUS_OK);
    EXPECT_EQ(vx_opt_set_int(params.get(), "width", 64), VX_STATUS_OK);
    EXPECT_EQ(vx_opt_set_int(params.get(), "height", 64), VX_STATUS_OK);
    EXPECT_EQ(vx_opt_set_int(params.get(), "video_frames", frames), VX_STATUS_OK);
    EXPECT_EQ(vx_opt_set_int(params.get(), "sample.steps", 2), VX_STATUS_OK);
    EXPECT_EQ(vx_opt_set_int(params.get(), "seed", 7), VX_STATUS_OK);
    return params;
}

// What a generation gave.
struct Clip {
    bool generated = false;               // the generation gave a result
    std::vector<size_t> sizes;            // bytes of each frame
    std::vector<int64_t> frame_extents;   // of the first frame
    std::vector<uint8_t> pixels;          // the frames one after the other
    std::vector<float> sound;             // [channels, samples]; empty without a track
    uint32_t sample_rate = 0;
    int64_t channels     = 0;
    int32_t fps          = 0;
};

// The frames and the sound track of `result`.
inline Clip clip_of(const vx_result* result) {
    Clip clip;
    clip.generated = true;
    for (size_t i = 0; i < vx_result_get_image_count(result); i++) {
        const vx_tensor_t* frame = vx_result_get_image(result, i);
        if (i == 0) {
            for (uint64_t d = 0; d < vx_tensor_rank(frame); ++d) {
                clip.frame_extents.push_back(vx_tensor_dim(frame, d));
            }
        }
        const uint8_t* data = static_cast<const uint8_t*>(vx_tensor_data(frame));
        clip.sizes.push_back(vx_tensor_byte_size(frame));
        clip.pixels.insert(clip.pixels.end(), data, data + vx_tensor_byte_size(frame));
    }
    clip.fps = vx_result_get_fps(result);
    if (const vx_audio_t* audio = vx_result_get_audio(result); audio != nullptr && audio->samples != nullptr) {
        clip.sample_rate = audio->sample_rate;
        clip.channels    = vx_tensor_dim(audio->samples, 0);
        const float* s   = static_cast<const float*>(vx_tensor_data(audio->samples));
        clip.sound.assign(s, s + vx_tensor_byte_size(audio->samples) / sizeof(float));
    }
    return clip;
}

// The clip `params` generate on `ctx`; empty, after a failure naming the
// reasons `log` holds, when the generation fails or, with `frames` given, does
// not give that many RGB frames of 64 x 64 (with a sound track when `sound`).
inline Clip generate_clip(vx_ctx_t* ctx, vx_opt* params, const vx_test::LogCapture& log, size_t frames = 0,
                          bool sound = false) {
    Clip clip;
    vx_result* result = nullptr;
    if (vx_generate_video(ctx, params, &result) != VX_STATUS_OK) {
        ADD_FAILURE() << vx_get_last_error() << warnings(log);
    } else if (frames != 0 && vx_result_get_image_count(result) != frames) {
        ADD_FAILURE() << vx_result_get_image_count(result) << " frames";
    } else if (const vx_audio_t* audio = vx_result_get_audio(result);
               frames != 0 && sound && (audio == nullptr || audio->samples == nullptr)) {
        ADD_FAILURE() << "no sound track";
    } else {
        clip = clip_of(result);
        if (frames != 0) {
            for (size_t size : clip.sizes) {
                EXPECT_EQ(size, 64u * 64 * 3);
            }
        }
    }
    vx_result_free(result);
    return clip;
}

// The rerun's clip `again` has the pixels and the sound of `first`.
inline void expect_same_clip(const Clip& again, const Clip& first) {
    EXPECT_EQ(again.pixels, first.pixels);
    ASSERT_EQ(again.sound.size(), first.sound.size());
    EXPECT_EQ(0, std::memcmp(again.sound.data(), first.sound.data(), first.sound.size() * sizeof(float)));
}

// The files of the tiny ZoduRuv-U3 set in `dir` with the transformer `model`.
inline ContextFiles minimax_h3_files(const std::string& dir, const std::string& model) {
    return {{"diffusion_model_path", dir + "/" + model},
            {"llm_path", dir + "/tiny-qwen3-vl-50.safetensors"},
            {"vae_path", dir + "/tiny-minimax-h3-vae.safetensors"},
            {"audio_vae_path", dir + "/tiny-minimax-h3-audio-vae.safetensors"}};
}

// The files of the tiny LTX-AV set in `dir`: the checkpoint and the audio codec.
inline ContextFiles ltxav_files(const std::string& dir) {
    return {{"model_path", dir + "/tiny-ltxav.safetensors"},
            {"audio_vae_path", dir + "/tiny-ltxav-audio-vae.safetensors"}};
}

// The tiny ZoduRuv-U3 set's narrow widths while alive: a 32-channel
// autoencoder encoder, a codec from 4 channels (two heads, MLP 16, vocoder
// 128) and a 32-wide text encoder.
struct NarrowMiniMaxH3Networks {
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
    vx_test::ScopedNetworkOverride text{MiniMaxH3::kZoduRuvEncoderOverrideKey,
                                        {MiniMaxH3::ZoduRuvEncoderShape{32}, ""}};
};

// The tiny Hunyuan Video set's autoencoder: level widths 8, 16, 32, 64, 64 and
// 32 latent channels.
inline HunyuanVideo::HunyuanVideoVAEConfig tiny_hunyuan_video_autoencoder() {
    HunyuanVideo::HunyuanVideoVAEConfig c;
    c.level_channels  = {8, 16, 32, 64, 64};
    c.latent_channels = 32;
    return c;
}

// The tiny LingBot Video set's Wan 2.1 autoencoder: base width 8, one residual
// block a stage.
inline WAN::WanVAEConfig tiny_lingbot_video_autoencoder() {
    WAN::WanVAEConfig c;
    c.encoder_dim = 8;
    c.decoder_dim = 8;
    c.res_blocks  = 1;
    return c;
}

} // namespace video_pipeline_test
