// Wan 2.2 speech-to-video on the tiny speech-driven set (five 64 x 64 frames,
// two latent frames, no start image) driven by half a second of a rising
// sweep, louder as it goes, so that its features change from row to row: the
// speech encoder's planes cut into the window at the video's frame rate,
// zeros of it for the negative pass, the transformer's audio encoder and
// injection, with the version's defaults (flow prediction with shift 5, the
// discrete schedule, Euler), classifier-free guidance and the decode through
// the latent statistics and the causal video decoder, against the torch
// generation of tests/fixtures/whole_generation/wan_s2v.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "model/diffusion/wan/wan.h"
#include "pipeline/diffusion_engine.h"
#include "support/network_override.h"
#include "support/tiny_qwen_image.h"
#include "support/whole_generation.h"

namespace {

vx_test::GenerationSet& kWanS2vSet = vx_test::add_generation_set("whole-wan", "wan");

TEST(WholeGenerationWanS2V, DecodedFramesFollowTheTorchGeneration) {
    const std::string& dir = kWanS2vSet.files();
    if (dir.empty()) {
        GTEST_SKIP() << "the tiny Wan set could not be written (/usr/bin/python3, numpy)";
    }
    vx_test::ModelFiles files{"", dir + "/tiny-wan-s2v.safetensors", dir + "/tiny-umt5.safetensors",
                              dir + "/tiny-wan-vae.safetensors"};
    // The widths the files were written with (named as the 14B speech model),
    // the set's tokenizer and its speech encoder.
    WAN::WanConfig widths      = vx_test::tiny_wan_transformer(16, 16);
    widths.audio_feature_dim   = 64;
    vx_test::ScopedNetworkOverride transformer{
        "wan", {WAN::WanNetworkOverride{widths, 40}, vx_test::read_file(dir + "/tiny-umt5-tokenizer.json")}};
    vx_test::ScopedNetworkOverride autoencoder{"wan_vae", {vx_test::tiny_wan_autoencoder(VERSION_WAN2), ""}};
    vx_test::ScopedNetworkOverride speech_encoder{"wav2vec2", {vx_test::tiny_speech_encoder(), ""}};

    const std::string speech_file = dir + "/tiny-wav2vec2.safetensors";
    vx::ContextConfig context     = vx_test::tiny_context(files);
    context.audio_encoder_path    = speech_file.c_str();
    VeltrixGGML engine;
    ASSERT_TRUE(vx_test::init_engine(engine, context));
    ASSERT_EQ(engine.version, VERSION_WAN2_2_S2V);

    std::vector<float> samples(8000);
    for (size_t i = 0; i < samples.size(); i++) {
        const double t = static_cast<double>(i);
        samples[i]     = static_cast<float>(t / 8000.0 * std::sin(2.0 * 3.141592653589793 * (200.0 + 1800.0 * t / 8000.0) *
                                                                  t / 16000.0));
    }
    vx::Audio track{16000, 1, samples.size(), samples.data()};
    vx::VideoConfig config = vx_test::tiny_request<vx::VideoConfig>("a red cube turning slowly", 9, 5.0f);
    config.video_frames    = 5;
    config.fps             = 16;
    config.ref_audios      = &track;
    config.ref_audio_count = 1;
    vx_test::expect_video_matches(engine, config, 5, "wan_s2v");
}

} // namespace
