// AnimateDiff end to end: the tiny SD 1.x checkpoint of
// scripts/make_tiny_models.py with its tiny motion modules, a video request
// generated as one batch of frames through the image pipeline, the frame
// count rules (at least 1, at most 32), and the same through the public
// video entry.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "pipeline/diffusion_engine.h"
#include "pipeline/video.h"
#include "pipeline/video_pipeline/video_pipeline_fixture.h"
#include "support/capture.h"
#include "support/compute_threads.h"
#include "support/engine_init.h"
#include "support/tiny_models.h"
#include "veltrix.h"
#include "support/generation_context.h"
#include "pipeline/diffusion_engine_internals.h"

namespace animatediff_test {

// The checkpoint and its motion modules, written once for the program.
class TinyAnimateDiffFiles : public vx_test::TinyModelFiles {
public:
    // Both paths stay empty until the files are written, and an empty model path is what
    // REQUIRE_FILES takes as the signal to skip.
    inline static std::string model;
    inline static std::string motion;

    TinyAnimateDiffFiles() : TinyModelFiles("tiny_animatediff") {}

    void SetUp() override {
        // One call writes both files, so the two paths are set together or not at all, and
        // checking one of them is enough.
        if (write("--clip-layers 12 --vae-channels 128 sd1 sd1-motion")) {
            model  = dir() + "/tiny-sd1.safetensors";
            motion = dir() + "/tiny-sd1-motion.safetensors";
        }
    }
};

// Registered during static initialization, so SetUp has run before the first test body reads the
// paths. GoogleTest takes ownership of the environment, which therefore must not be deleted here.
const auto* const kFiles = ::testing::AddGlobalTestEnvironment(new TinyAnimateDiffFiles);

// A macro rather than a function because GTEST_SKIP returns from the function it stands in: it has
// to be expanded in the test body itself, ahead of the Context that opens the files.
#define REQUIRE_FILES()                                                                 \
    if (TinyAnimateDiffFiles::model.empty()) {                                          \
        GTEST_SKIP() << "the tiny files could not be written (" << TinyAnimateDiffFiles::kPython << ")"; \
    }

// An engine loaded with the checkpoint and its motion modules. A constructor cannot use the ASSERT
// macros, which return from the function, so the outcome is kept in ok and each test asserts it
// before using the engine.
struct Context {
    VeltrixGGML engine;
    bool ok = false;
    Context() {
        vx::ContextConfig config;
        // The config holds bare pointers; the static strings behind them outlive every Context.
        config.model_path         = TinyAnimateDiffFiles::model.c_str();
        config.motion_module_path = TinyAnimateDiffFiles::motion.c_str();
        config.n_threads          = vx_test::kComputeThreads;
        config.rng_type           = VX_RNG_CPU;
        ok = vx_test::init_engine(engine, config);
    }
};

// The frame count is passed on unchecked so that a test can ask for 0 or 40. Prompt, size and seed
// are fixed, leaving the frame count as the only difference between the requests until a test
// changes a field.
vx::VideoConfig clip(int32_t frames) {
    vx::VideoConfig config;
    config.prompt        = "a red cube turning";
    config.width         = 64;
    config.height        = 64;
    config.video_frames  = frames;
    config.fps           = 8;
    config.seed          = 11;
    config.sample.steps  = 2;
    config.sample.method = VX_SAMPLE_METHOD_EULER;
    return config;
}

// Copies the pixel bytes so that EXPECT_NE can compare whole frames. The explicit length matters,
// as a zero byte is a valid pixel value and would otherwise end the string: a 64 x 64 RGB frame
// gives 12288 bytes.
std::string pixels(const vx::Image& image) {
    return std::string(reinterpret_cast<const char*>(image.data), image.width * image.height * image.channels);
}

TEST(AnimateDiff, AClipIsOneBatchOfFrames) {
    REQUIRE_FILES();
    Context context;
    ASSERT_TRUE(context.ok);
    ASSERT_TRUE(EngineInternals::runners(context.engine).model_config->has_motion_module);
    video_pipeline_test::VideoOutcome out;
    vx_test::LogCapture log;
    const vx::VideoConfig config = clip(3);
    out.ok = vx::pipeline::generate_video(vx::test::generation(&context.engine), &config, &out.frames, &out.count,
                                          &out.audio, &out.fps, &out.info);
    ASSERT_TRUE(out.ok);
    // Exactly one dispatch line for three frames: a separate run for each frame would not give
    // this count.
    EXPECT_EQ(log.count("AnimateDiff dispatch: 3 frames, 64x64"), 1u);
    // Fatal on a mismatch, because frames 0 and 1 are indexed below.
    ASSERT_EQ(out.count, 3);
    EXPECT_EQ(out.fps, 8);
    EXPECT_EQ(out.audio, nullptr);
    EXPECT_EQ(out.frames[0].width, 64u);
    EXPECT_EQ(out.frames[0].channels, 3u);
    // The frames differ: the clip's latents were sampled from their own noise.
    EXPECT_NE(pixels(out.frames[0]), pixels(out.frames[1]));
    // The info holds the seed as a JSON string, so it is compared with text and not with the
    // number 11.
    EXPECT_EQ(out.info["seed"], "11") << out.info.dump();
    // The frame count switch must read zero again after the clip, since it belongs to the engine
    // and would outlast this request.
    EXPECT_EQ(EngineInternals::switches(context.engine).animatediff_frames, 0);
}

// Both requests use one engine, so the second also shows that a refused request leaves it able to
// generate.
TEST(AnimateDiff, FrameCountRules) {
    REQUIRE_FILES();
    Context context;
    ASSERT_TRUE(context.ok);
    {
        // None: refused before any work.
        vx_test::LogCapture log;
        video_pipeline_test::VideoOutcome out;
        const vx::VideoConfig config = clip(0);
        out.ok = vx::pipeline::generate_video(vx::test::generation(&context.engine), &config, &out.frames, &out.count,
                                              &out.audio, &out.fps, &out.info);
        EXPECT_FALSE(out.ok);
        EXPECT_EQ(log.count("AnimateDiff: --video-frames must be >= 1"), 1u);
    }
    {
        // More than the positional tables hold: capped to 32.
        vx_test::LogCapture log;
        vx::VideoConfig config = clip(40);
        // One step is enough, as only the frame count and the log message are checked.
        config.sample.steps    = 1;
        video_pipeline_test::VideoOutcome out;
        out.ok = vx::pipeline::generate_video(vx::test::generation(&context.engine), &config, &out.frames, &out.count,
                                              &out.audio, &out.fps, &out.info);
        ASSERT_TRUE(out.ok);
        EXPECT_EQ(out.count, 32);
        EXPECT_EQ(log.count("AnimateDiff motion modules have a 32-frame positional-encoding context; capping to 32"),
                  1u);
    }
}

TEST(AnimateDiff, ThroughThePublicVideoEntry) {
    REQUIRE_FILES();
    vx_opt* ctx_params = vx_ctx_opt_create();
    ASSERT_NE(ctx_params, nullptr);
    ASSERT_EQ(vx_opt_set_string(ctx_params, "model_path", TinyAnimateDiffFiles::model.c_str()), VX_STATUS_OK);
    ASSERT_EQ(vx_opt_set_string(ctx_params, "motion_module_path", TinyAnimateDiffFiles::motion.c_str()),
              VX_STATUS_OK);
    ASSERT_EQ(vx_opt_set_int(ctx_params, "n_threads", vx_test::kComputeThreads), VX_STATUS_OK);
    vx_ctx_t* ctx = nullptr;
    ASSERT_EQ(vx_ctx_create(ctx_params, &ctx), VX_STATUS_OK) << vx_get_last_error();
    // The options are released before the generation, so the context has to work without them from
    // here on.
    vx_opt_free(ctx_params);

    vx_opt* params = vx_vid_gen_opt_create();
    ASSERT_NE(params, nullptr);
    EXPECT_EQ(vx_opt_set_string(params, "prompt", "a red cube turning"), VX_STATUS_OK);
    EXPECT_EQ(vx_opt_set_int(params, "width", 64), VX_STATUS_OK);
    EXPECT_EQ(vx_opt_set_int(params, "height", 64), VX_STATUS_OK);
    EXPECT_EQ(vx_opt_set_int(params, "video_frames", 2), VX_STATUS_OK);
    EXPECT_EQ(vx_opt_set_int(params, "sample.steps", 1), VX_STATUS_OK);
    EXPECT_EQ(vx_opt_set_int(params, "seed", 5), VX_STATUS_OK);
    vx_result* result = nullptr;
    ASSERT_EQ(vx_generate_video(ctx, params, &result), VX_STATUS_OK) << vx_get_last_error();
    EXPECT_EQ(vx_result_get_kind(result), 2);
    ASSERT_EQ(vx_result_get_image_count(result), 2u);
    const vx_tensor_t* frame = vx_result_get_image(result, 0);
    ASSERT_NE(frame, nullptr);
    // 64 x 64 pixels of three one-byte channels, 12288 bytes.
    EXPECT_EQ(vx_tensor_byte_size(frame), 64u * 64 * 3);
    EXPECT_EQ(vx_result_get_audio(result), nullptr);
    const nlohmann::json info = nlohmann::json::parse(vx_result_get_generation_info(result, 0));
    EXPECT_EQ(info["seed"], "5") << info.dump();
    // The frame was obtained from the result and is not freed by itself; its last use has to come
    // before this call.
    vx_result_free(result);
    vx_opt_free(params);
    vx_ctx_free(ctx);
}

} // namespace animatediff_test
