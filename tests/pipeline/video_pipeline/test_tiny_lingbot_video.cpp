// Video generation on the tiny LingBot Video set of scripts/make_tiny_models.py
// (the transformer, a 36-layer Qwen3 text encoder and a narrow Wan 2.1
// autoencoder, each its own file) through the public video entry, with the
// test-only network override giving the autoencoder's width: five 64 x 64
// frames, the same on a rerun and different for another prompt.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "model/vae/wan_vae_blocks.h"
#include "support/capture.h"
#include "support/compute_threads.h"
#include "support/network_override.h"
#include "support/tiny_models.h"
#include "veltrix.h"

namespace {

class TinyLingBotFiles : public vx_test::TinyModelFiles {
public:
    inline static std::string folder;

    TinyLingBotFiles() : TinyModelFiles("tiny_lingbot_video") {}

    void SetUp() override {
        if (write("lingbot-video")) {
            folder = dir();
        }
    }
};

const auto* const kFiles = ::testing::AddGlobalTestEnvironment(new TinyLingBotFiles);

#define REQUIRE_FILES()                                                                                         \
    if (TinyLingBotFiles::folder.empty()) {                                                                     \
        GTEST_SKIP() << "the tiny LingBot Video files could not be written (" << TinyLingBotFiles::kPython << ")"; \
    }

// The script's autoencoder: base width 8, one residual block a stage.
WAN::WanVAEConfig tiny_autoencoder() {
    WAN::WanVAEConfig c;
    c.encoder_dim = 8;
    c.decoder_dim = 8;
    c.res_blocks  = 1;
    return c;
}

using Opt = std::unique_ptr<vx_opt, decltype(&vx_opt_free)>;

// The frames' pixels one after the other; empty (after a failure) when the
// generation did not give five RGB frames of 64 x 64.
std::vector<uint8_t> generate(const std::string& prompt) {
    const std::string dir = TinyLingBotFiles::folder;
    Opt context(vx_ctx_opt_create(), vx_opt_free);
    EXPECT_EQ(vx_opt_set_string(context.get(), "diffusion_model_path", (dir + "/tiny-lingbot-video.safetensors").c_str()),
              VX_STATUS_OK);
    EXPECT_EQ(vx_opt_set_string(context.get(), "llm_path", (dir + "/tiny-qwen3-36.safetensors").c_str()), VX_STATUS_OK);
    EXPECT_EQ(vx_opt_set_string(context.get(), "vae_path", (dir + "/tiny-wan-vae.safetensors").c_str()), VX_STATUS_OK);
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
    EXPECT_EQ(vx_opt_set_int(params.get(), "width", 64), VX_STATUS_OK);
    EXPECT_EQ(vx_opt_set_int(params.get(), "height", 64), VX_STATUS_OK);
    EXPECT_EQ(vx_opt_set_int(params.get(), "video_frames", 5), VX_STATUS_OK);
    EXPECT_EQ(vx_opt_set_int(params.get(), "sample.steps", 2), VX_STATUS_OK);
    EXPECT_EQ(vx_opt_set_int(params.get(), "seed", 7), VX_STATUS_OK);

    std::vector<uint8_t> out;
    vx_result*           result = nullptr;
    if (vx_generate_video(ctx, params.get(), &result) != VX_STATUS_OK) {
        ADD_FAILURE() << vx_get_last_error();
    } else if (vx_result_get_image_count(result) != 5u) {
        ADD_FAILURE() << vx_result_get_image_count(result) << " frames";
    } else {
        for (size_t i = 0; i < 5; i++) {
            const vx_tensor_t* frame = vx_result_get_image(result, i);
            EXPECT_EQ(vx_tensor_byte_size(frame), 64u * 64 * 3);
            const uint8_t* data = static_cast<const uint8_t*>(vx_tensor_data(frame));
            out.insert(out.end(), data, data + vx_tensor_byte_size(frame));
        }
    }
    vx_result_free(result);
    vx_ctx_free(ctx);
    return out;
}

TEST(TinyLingBotVideo, FiveFramesTheSameOnARerunThatFollowThePrompt) {
    REQUIRE_FILES();
    vx_test::ScopedNetworkOverride autoencoder{"wan_vae", {tiny_autoencoder(), ""}};
    const std::vector<uint8_t> first = generate("a red cube turning slowly");
    ASSERT_EQ(first.size(), 5u * 64 * 64 * 3);
    EXPECT_EQ(generate("a red cube turning slowly"), first);
    EXPECT_NE(std::count(first.begin(), first.end(), first[0]), static_cast<long>(first.size())); // not one colour
    EXPECT_NE(generate("a bowl of ripe cherries"), first);
}

} // namespace
