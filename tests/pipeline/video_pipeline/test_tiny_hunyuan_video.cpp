// Video generation on the tiny Hunyuan Video set of scripts/make_tiny_models.py
// (the transformer, a 28-layer Qwen2.5-VL text encoder and a narrow Hunyuan
// video autoencoder, each its own file) through the public video entry, with
// the test-only network override giving the autoencoder's widths: nine
// 64 x 64 frames, the same on a rerun and from the transformer's copy under
// the released files' names, and different for another prompt.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "model/vae/hunyuan_vae_blocks.h"
#include "support/capture.h"
#include "support/compute_threads.h"
#include "support/network_override.h"
#include "support/tiny_models.h"
#include "veltrix.h"

namespace {

class TinyHunyuanVideoFiles : public vx_test::TinyModelFiles {
public:
    inline static std::string folder;

    TinyHunyuanVideoFiles() : TinyModelFiles("tiny_hunyuan_video") {}

    void SetUp() override {
        if (write("hunyuan-video")) {
            folder = dir();
        }
    }
};

const auto* const kFiles = ::testing::AddGlobalTestEnvironment(new TinyHunyuanVideoFiles);

#define REQUIRE_FILES()                                                                                     \
    if (TinyHunyuanVideoFiles::folder.empty()) {                                                            \
        GTEST_SKIP() << "the tiny Hunyuan Video files could not be written (" << TinyHunyuanVideoFiles::kPython \
                     << ")";                                                                                \
    }

// The script's autoencoder: level widths 8, 16, 32, 64, 64 and 32 latent channels.
Hunyuan::HunyuanVideoVAEConfig tiny_autoencoder() {
    Hunyuan::HunyuanVideoVAEConfig c;
    c.level_channels  = {8, 16, 32, 64, 64};
    c.latent_channels = 32;
    return c;
}

using Opt = std::unique_ptr<vx_opt, decltype(&vx_opt_free)>;

constexpr size_t kFrames = 9;

// The frames' pixels one after the other; empty (after a failure) when the
// generation did not give nine RGB frames of 64 x 64.
std::vector<uint8_t> generate(const std::string& model, const std::string& prompt) {
    const std::string dir = TinyHunyuanVideoFiles::folder;
    Opt context(vx_ctx_opt_create(), vx_opt_free);
    EXPECT_EQ(vx_opt_set_string(context.get(), "diffusion_model_path", (dir + "/" + model).c_str()), VX_STATUS_OK);
    EXPECT_EQ(vx_opt_set_string(context.get(), "llm_path", (dir + "/tiny-qwen25vl-28.safetensors").c_str()),
              VX_STATUS_OK);
    EXPECT_EQ(vx_opt_set_string(context.get(), "vae_path", (dir + "/tiny-hunyuan-video-vae.safetensors").c_str()),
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
    EXPECT_EQ(vx_opt_set_int(params.get(), "width", 64), VX_STATUS_OK);
    EXPECT_EQ(vx_opt_set_int(params.get(), "height", 64), VX_STATUS_OK);
    EXPECT_EQ(vx_opt_set_int(params.get(), "video_frames", static_cast<int>(kFrames)), VX_STATUS_OK);
    EXPECT_EQ(vx_opt_set_int(params.get(), "sample.steps", 2), VX_STATUS_OK);
    EXPECT_EQ(vx_opt_set_int(params.get(), "seed", 7), VX_STATUS_OK);

    std::vector<uint8_t> out;
    vx_result*           result = nullptr;
    if (vx_generate_video(ctx, params.get(), &result) != VX_STATUS_OK) {
        ADD_FAILURE() << vx_get_last_error();
    } else if (vx_result_get_image_count(result) != kFrames) {
        ADD_FAILURE() << vx_result_get_image_count(result) << " frames";
    } else {
        for (size_t i = 0; i < kFrames; i++) {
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

TEST(TinyHunyuanVideo, NineFramesTheSameOnARerunAndUnderReleasedNamesThatFollowThePrompt) {
    REQUIRE_FILES();
    vx_test::ScopedNetworkOverride autoencoder{"hunyuan_video_vae", {tiny_autoencoder(), ""}};
    const std::vector<uint8_t> first = generate("tiny-hunyuan-video.safetensors", "a red cube turning slowly");
    ASSERT_EQ(first.size(), kFrames * 64 * 64 * 3);
    EXPECT_EQ(generate("tiny-hunyuan-video.safetensors", "a red cube turning slowly"), first);
    EXPECT_EQ(generate("tiny-hunyuan-video-diffusers.safetensors", "a red cube turning slowly"), first);
    EXPECT_NE(std::count(first.begin(), first.end(), first[0]), static_cast<long>(first.size())); // not one colour
    EXPECT_NE(generate("tiny-hunyuan-video.safetensors", "a bowl of ripe cherries"), first);
}

} // namespace
