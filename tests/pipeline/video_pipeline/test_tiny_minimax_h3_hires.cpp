// A two-pass video on the tiny ZoduRuv-U3 set of scripts/make_tiny_models.py
// through the public video entry, the script's tiny ZoduRuv-U3 latent
// upscaler enlarging the latent between the passes: 64 x 64 frames drafted,
// 128 x 96 frames given, the same on a rerun.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "pipeline/video_pipeline/tiny_video_fixture.h"
#include "support/capture.h"
#include "veltrix.h"

namespace tiny_minimax_h3_hires_test {

using namespace video_pipeline_test;

const TinySetFiles& kFiles = tiny_set("tiny_minimax_h3_hires", "minimax-h3 h3-latent-upscaler");

constexpr size_t kFrames = 5;

// A 64 x 64 draft enlarged to the hires target by the latent upscaler, then refined.
Clip generate_two_pass(int target_width, int target_height) {
    const std::string dir = kFiles.folder;
    vx_test::LogCapture log;
    const Context ctx = open_context(minimax_h3_files(dir, "tiny-minimax-h3.safetensors"), log);
    if (!ctx) {
        return {};
    }

    const std::string upscaler = dir + "/tiny-h3-latent-upscaler.safetensors";
    const Opt params = video_options("a red cube turning slowly", static_cast<int>(kFrames));
    EXPECT_EQ(vx_opt_set_string(params.get(), "negative_prompt", "blurry"), VX_STATUS_OK);
    EXPECT_EQ(vx_opt_set_bool(params.get(), "hires.enabled", true), VX_STATUS_OK);
    EXPECT_EQ(vx_opt_set_string(params.get(), "hires.upscaler", "model"), VX_STATUS_OK);
    EXPECT_EQ(vx_opt_set_string(params.get(), "hires.model_path", upscaler.c_str()), VX_STATUS_OK);
    EXPECT_EQ(vx_opt_set_int(params.get(), "hires.target_width", target_width), VX_STATUS_OK);
    EXPECT_EQ(vx_opt_set_int(params.get(), "hires.target_height", target_height), VX_STATUS_OK);
    EXPECT_EQ(vx_opt_set_int(params.get(), "hires.steps", 2), VX_STATUS_OK);

    Clip clip = generate_clip(ctx.get(), params.get(), log);
    if (clip.generated) {
        EXPECT_EQ(log.count("video latent H3 learned upscale: 4x4x"), 1u) << warnings(log);
    }
    return clip;
}

TEST(TinyMiniMaxH3Hires, LearnedLatentUpscaleBetweenThePassesGivesTheTargetSizeTheSameOnARerun) {
    REQUIRE_TINY_SET(kFiles, "ZoduRuv-U3");
    NarrowMiniMaxH3Networks narrow;
    const Clip first = generate_two_pass(128, 96);
    ASSERT_EQ(first.sizes, std::vector<size_t>(kFrames, 128u * 96 * 3));
    EXPECT_FALSE(first.sound.empty());
    const Clip again = generate_two_pass(128, 96);
    EXPECT_EQ(again.sizes, first.sizes);
    ASSERT_NO_FATAL_FAILURE(expect_same_clip(again, first));
}

} // namespace tiny_minimax_h3_hires_test
