// Two-pass video generation on the tiny LTX-AV set of
// scripts/make_tiny_models.py through the public video entry: the first pass
// at 64 x 64, the set's learned latent upsampler doubling the latent between
// the passes, the refine pass and the decode at 128 x 128; the same clip on a
// rerun.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "pipeline/video_pipeline/tiny_ltxav_text.h"
#include "pipeline/video_pipeline/tiny_video_fixture.h"
#include "support/capture.h"
#include "veltrix.h"

namespace tiny_ltxav_hires_test {

using namespace video_pipeline_test;

const TinySetFiles& kFiles = tiny_set("tiny_ltxav_hires", "ltxav");

// The clip and the log lines of the upsampler's 2 x 2 x 2 -> 4 x 4 x 2 latent.
struct TwoPass {
    Clip clip;
    size_t upsampler_runs = 0;
};

TwoPass generate_two_pass() {
    const std::string dir = kFiles.folder;
    vx_test::LogCapture log;
    const Context ctx = open_context(ltxav_files(dir), log);
    if (!ctx) {
        return {};
    }

    const Opt params = video_options("a red cube turning slowly", 9);
    EXPECT_EQ(vx_opt_set_bool(params.get(), "hires.enabled", true), VX_STATUS_OK);
    EXPECT_EQ(vx_opt_set_string(params.get(), "hires.upscaler", "model"), VX_STATUS_OK);
    const std::string upsampler = dir + "/tiny-ltxav-latent-upsampler.safetensors";
    EXPECT_EQ(vx_opt_set_string(params.get(), "hires.model_path", upsampler.c_str()), VX_STATUS_OK);
    EXPECT_EQ(vx_opt_set_int(params.get(), "hires.steps", 2), VX_STATUS_OK);

    TwoPass out;
    out.clip = generate_clip(ctx.get(), params.get(), log);
    if (out.clip.generated) {
        out.upsampler_runs = log.count("LTX latent upsampler: 2x2x2 -> 4x4x2");
    }
    return out;
}

TEST(TinyLTXAVHires, TheLatentUpsamplerDoublesTheClipBetweenThePassesTheSameOnARerun) {
    REQUIRE_TINY_SET(kFiles, "LTX-AV");
    const TinyLTXAVText text_encoder;
    const TwoPass first = generate_two_pass();
    EXPECT_EQ(first.upsampler_runs, 1u);
    ASSERT_EQ(first.clip.sizes.size(), 9u);
    EXPECT_EQ(first.clip.frame_extents, (std::vector<int64_t>{3, 128, 128}));
    ASSERT_EQ(first.clip.pixels.size(), 9u * 128 * 128 * 3);
    EXPECT_FALSE(first.clip.sound.empty());

    ASSERT_NO_FATAL_FAILURE(expect_same_clip(generate_two_pass().clip, first.clip));
}

} // namespace tiny_ltxav_hires_test
