// Video generation on the tiny Wan sets of scripts/make_tiny_models.py (a
// text-to-video, an image-to-video, a control (VACE) and a speech-driven
// transformer, a UMT5 text encoder with its tokenizer description, the Wan
// 2.1 autoencoder, for the image model a CLIP vision encoder and for the
// speech model a speech encoder) through the public video entry, with the
// test-only network override giving the small widths the files were written
// with: five 64 x 64 frames, the same on a rerun.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "model/audio/wav2vec2_config.h"
#include "model/diffusion/wan.h"
#include "model/vae/wan_vae_blocks.h"
#include "support/capture.h"
#include "support/compute_threads.h"
#include "support/network_override.h"
#include "support/tiny_models.h"
#include "veltrix.h"

namespace {

class TinyWanFiles : public vx_test::TinyModelFiles {
public:
    inline static std::string folder;

    TinyWanFiles() : TinyModelFiles("tiny_wan") {}

    void SetUp() override {
        if (write("wan clip-vision-h")) {
            folder = dir();
        }
    }
};

const auto* const kFiles = ::testing::AddGlobalTestEnvironment(new TinyWanFiles);

#define REQUIRE_FILES()                                                                      \
    if (TinyWanFiles::folder.empty()) {                                                      \
        GTEST_SKIP() << "the tiny Wan files could not be written (" << TinyWanFiles::kPython << ")"; \
    }

// The kinds of tiny transformer file.
enum class Kind { text, image, control, speech };

const char* file_of(Kind kind) {
    switch (kind) {
    case Kind::image:
        return "/tiny-wan-i2v.safetensors";
    case Kind::control:
        return "/tiny-wan-vace.safetensors";
    case Kind::speech:
        return "/tiny-wan-s2v.safetensors";
    default:
        return "/tiny-wan.safetensors";
    }
}

const char* name_of(Kind kind) {
    switch (kind) {
    case Kind::image:
        return "Wan2.1-I2V-1.3B";
    case Kind::control:
        return "Wan2.1-VACE-1.3B";
    case Kind::speech:
        return "Wan2.2-S2V-14B";
    default:
        return "Wan2.1-T2V-1.3B";
    }
}

// The script's speech encoder: 64 wide, 4 heads, 24 layers (25 planes), 32 feature channels.
Wav2Vec2::Wav2Vec2Config tiny_speech_encoder() {
    Wav2Vec2::Wav2Vec2Config c;
    c.embed_dim  = 64;
    c.conv_dim   = 32;
    c.num_heads  = 4;
    c.num_layers = 24;
    return c;
}

// The script's transformer widths; the block count comes from the file.
WAN::WanConfig tiny_transformer(bool image) {
    WAN::WanConfig c;
    c.dim        = 128;
    c.ffn_dim    = 256;
    c.num_heads  = 1;
    c.num_layers = 2;
    c.in_dim     = image ? 36 : 16;
    c.out_dim    = 16;
    c.text_dim   = 32;
    return c;
}

WAN::WanVAEConfig tiny_autoencoder() {
    WAN::WanVAEConfig c = WAN::WanVAEConfig::for_version(VERSION_WAN2, false);
    c.encoder_dim       = 8;
    c.decoder_dim       = 8;
    return c;
}

using Opt = std::unique_ptr<vx_opt, decltype(&vx_opt_free)>;

std::vector<uint8_t> generate(Kind kind, int frames);

std::vector<uint8_t> generate(bool image, int frames) { return generate(image ? Kind::image : Kind::text, frames); }

// The frames' pixels one after the other; empty (after a failure) when the
// generation did not give `frames` RGB frames of 64 x 64. The image model
// starts from a horizontal ramp, the control model follows a vertical ramp
// in its first frame, the speech model is driven by half a second of a
// 220 Hz tone.
std::vector<uint8_t> generate(Kind kind, int frames) {
    const bool image      = kind == Kind::image;
    const std::string dir = TinyWanFiles::folder;
    Opt context(vx_ctx_opt_create(), vx_opt_free);
    const std::string model = dir + file_of(kind);
    EXPECT_EQ(vx_opt_set_string(context.get(), "diffusion_model_path", model.c_str()), VX_STATUS_OK);
    EXPECT_EQ(vx_opt_set_string(context.get(), "t5xxl_path", (dir + "/tiny-umt5.safetensors").c_str()), VX_STATUS_OK);
    EXPECT_EQ(vx_opt_set_string(context.get(), "vae_path", (dir + "/tiny-wan-vae.safetensors").c_str()), VX_STATUS_OK);
    if (image) {
        EXPECT_EQ(vx_opt_set_string(context.get(), "clip_vision_path", (dir + "/tiny-clip-vision-h.safetensors").c_str()),
                  VX_STATUS_OK);
    }
    if (kind == Kind::speech) {
        EXPECT_EQ(vx_opt_set_string(context.get(), "audio_encoder_path", (dir + "/tiny-wav2vec2.safetensors").c_str()),
                  VX_STATUS_OK);
    }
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
    // The model's name, which selects the pipeline's preparation.
    EXPECT_GE(log.count(name_of(kind)), 1u);

    Opt params(vx_vid_gen_opt_create(), vx_opt_free);
    EXPECT_EQ(vx_opt_set_string(params.get(), "prompt", "a red cube turning slowly"), VX_STATUS_OK);
    EXPECT_EQ(vx_opt_set_int(params.get(), "width", 64), VX_STATUS_OK);
    EXPECT_EQ(vx_opt_set_int(params.get(), "height", 64), VX_STATUS_OK);
    EXPECT_EQ(vx_opt_set_int(params.get(), "video_frames", frames), VX_STATUS_OK);
    EXPECT_EQ(vx_opt_set_int(params.get(), "sample.steps", 2), VX_STATUS_OK);
    EXPECT_EQ(vx_opt_set_int(params.get(), "seed", 7), VX_STATUS_OK);
    vx_tensor_t* start = nullptr;
    if (image) {
        // A horizontal ramp, [channels, width, height].
        std::vector<uint8_t> pixels(3 * 64 * 64);
        for (size_t i = 0; i < pixels.size(); i++) {
            pixels[i] = static_cast<uint8_t>((i / 3) % 64 * 4);
        }
        const int64_t extents[3] = {3, 64, 64};
        start = vx_tensor_create(1, 3, extents, pixels.data(), pixels.size());
        EXPECT_EQ(vx_opt_set_tensor(params.get(), "init_image", start), VX_STATUS_OK);
    }
    vx_tensor_t* control = nullptr;
    if (kind == Kind::control) {
        // One control frame, a vertical ramp, [channels, width, height, frames].
        std::vector<uint8_t> pixels(3 * 64 * 64);
        for (size_t i = 0; i < pixels.size(); i++) {
            pixels[i] = static_cast<uint8_t>((i / (3 * 64)) * 4);
        }
        const int64_t extents[4] = {3, 64, 64, 1};
        control = vx_tensor_create(1, 4, extents, pixels.data(), pixels.size());
        EXPECT_EQ(vx_opt_set_tensor(params.get(), "control_frames", control), VX_STATUS_OK);
    }
    vx_tensor_t* sound = nullptr;
    if (kind == Kind::speech) {
        std::vector<float> samples(8000);
        for (size_t i = 0; i < samples.size(); i++) {
            samples[i] = 0.5f * static_cast<float>(std::sin(2.0 * 3.141592653589793 * 220.0 * i / 16000.0));
        }
        const int64_t extents[2] = {1, static_cast<int64_t>(samples.size())};
        sound = vx_tensor_create(4, 2, extents, samples.data(), samples.size() * sizeof(float));
        const vx_audio_t track{16000, sound};
        EXPECT_EQ(vx_opt_set_audios(params.get(), "ref_audios", &track, 1), VX_STATUS_OK);
    }

    std::vector<uint8_t> out;
    vx_result* result = nullptr;
    if (vx_generate_video(ctx, params.get(), &result) != VX_STATUS_OK) {
        ADD_FAILURE() << vx_get_last_error();
    } else if (vx_result_get_image_count(result) != static_cast<size_t>(frames)) {
        ADD_FAILURE() << vx_result_get_image_count(result) << " frames";
    } else {
        for (size_t i = 0; i < static_cast<size_t>(frames); i++) {
            const vx_tensor_t* frame = vx_result_get_image(result, i);
            EXPECT_EQ(vx_tensor_byte_size(frame), 64u * 64 * 3);
            const uint8_t* data = static_cast<const uint8_t*>(vx_tensor_data(frame));
            out.insert(out.end(), data, data + vx_tensor_byte_size(frame));
        }
    }
    if (kind == Kind::control) {
        EXPECT_EQ(log.count("failed to encode VACE"), 0u);
        EXPECT_GE(log.count("VACE"), 1u);
    }
    if (kind == Kind::speech) {
        EXPECT_GE(log.count("s2v conditioning prepared"), 1u);
    }
    vx_result_free(result);
    vx_tensor_free(start);
    vx_tensor_free(control);
    vx_tensor_free(sound);
    vx_ctx_free(ctx);
    return out;
}

TEST(TinyWan, TextAndImageToVideoGiveTheSameFramesOnARerun) {
    REQUIRE_FILES();
    const std::string tokenizer = vx_test::read_file(TinyWanFiles::folder + "/tiny-umt5-tokenizer.json");
    vx_test::ScopedNetworkOverride autoencoder{"wan_vae", {tiny_autoencoder(), ""}};
    for (bool image : {false, true}) {
        SCOPED_TRACE(image ? "image to video" : "text to video");
        vx_test::ScopedNetworkOverride widths{"wan", {WAN::WanNetworkOverride{tiny_transformer(image), 30}, tokenizer}};
        const std::vector<uint8_t> first = generate(image, 5);
        ASSERT_EQ(first.size(), 5u * 64 * 64 * 3);
        EXPECT_EQ(generate(image, 5), first);
        // Not one flat colour.
        EXPECT_NE(std::count(first.begin(), first.end(), first[0]), static_cast<long>(first.size()));
    }
}

TEST(TinyWan, ControlAndSpeechModelsGiveTheSameFramesOnARerun) {
    REQUIRE_FILES();
    const std::string tokenizer = vx_test::read_file(TinyWanFiles::folder + "/tiny-umt5-tokenizer.json");
    vx_test::ScopedNetworkOverride autoencoder{"wan_vae", {tiny_autoencoder(), ""}};
    vx_test::ScopedNetworkOverride speech_encoder{"wav2vec2", {tiny_speech_encoder(), ""}};
    WAN::WanConfig speech = tiny_transformer(false);
    speech.audio_feature_dim = 64;
    for (Kind kind : {Kind::control, Kind::speech}) {
        SCOPED_TRACE(name_of(kind));
        vx_test::ScopedNetworkOverride widths{
            "wan", {WAN::WanNetworkOverride{kind == Kind::speech ? speech : tiny_transformer(false),
                                            kind == Kind::speech ? 40 : 30},
                    tokenizer}};
        const std::vector<uint8_t> first = generate(kind, 5);
        ASSERT_EQ(first.size(), 5u * 64 * 64 * 3);
        EXPECT_EQ(generate(kind, 5), first);
        EXPECT_NE(std::count(first.begin(), first.end(), first[0]), static_cast<long>(first.size()));
    }
}

} // namespace
