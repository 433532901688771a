// The video pipeline with spy runners: the high-noise expert and the main
// model splitting the schedule, the latent upscale with its refine pass and
// the sound of an audio-video family, the hires requests it refuses, the
// progress stages and records it publishes; and the
// video latent upscaling: the interpolation of each upscaler, the packed
// audio latent kept, the LTX learned upsampler refused, the ZoduRuv-U3 one
// loaded for one call.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/tensor/interpolate.h"
#include "core/tensor/tensor_ops.h"
#include "model_io/model_manager.h"
#include "core/tensor/audio_video_packing.h"
#include "families/ltxav/video_latents.h"
#include "families/minimax_h3/video_latents.h"
#include "pipeline/image_latents.h"
#include "pipeline/request.h"
#include "pipeline/video.h"
#include "pipeline/video_latent_services.h"
#include "pipeline/video_latent_upscale.h"
#include "pipeline/video_latents/video_fakes.h"
#include "pipeline/video_pipeline/video_pipeline_fixture.h"
#include "support/capture.h"
#include "support/fixture_values.h"
#include "support/tiny_models.h"
#include "support/generation_context.h"
#include "pipeline/diffusion_engine_internals.h"

namespace {

using testing::FloatNear;
using testing::Pointwise;
using video_pipeline_test::even_sigmas;
using video_pipeline_test::first_timesteps;
using video_pipeline_test::VideoEngine;
using video_pipeline_test::VideoOutcome;

// Runs one request and gathers the results in out. The warnings and errors logged meanwhile are
// joined into out->log, so a test can print them when the run fails or search them for a refusal
// message.
void generate(VeltrixGGML* engine, const vx::VideoConfig& config, VideoOutcome* out) {
    vx_test::LogCapture log;
    out->ok = vx::pipeline::generate_video(vx::test::generation(engine), &config, &out->frames, &out->count,
                                           &out->audio, &out->fps, &out->info);
    // Lines below warning level are dropped. The kept texts follow each other with no separator,
    // so look for a message with find rather than comparing the whole string.
    for (const vx_test::LogLine& line : log.lines()) {
        if (line.level >= VX_LOG_WARN) {
            out->log += line.text;
        }
    }
}

// Builds a tensor of the given shape from named fixture values. The value count is the product of
// the extents: {5, 3, 2, 16, 1} asks for 480. Distinct names are used for the video and audio
// parts of a packed latent.
vx::Tensor<float> fixture_tensor(const std::string& name, vx::TensorShape shape) {
    int64_t n = 1;
    for (int64_t e : shape) {
        n *= e;
    }
    return vx::Tensor<float>(shape, vx_test::fixture_values(name, n, -1, 1));
}

// The timesteps the models should see for the steps from (included) to to (excluded): a sigma of
// 0.5 becomes timestep 500. Equal bounds give an empty list, which is how a test expects a model
// not to run at all.
std::vector<float> scaled(std::vector<float> sigmas, size_t from, size_t to) {
    std::vector<float> out;
    for (size_t i = from; i < to; ++i) {
        out.push_back(1000.0f * sigmas[i]);
    }
    return out;
}

// A text-to-video request: one guidance pass per step, Euler, custom sigmas.
vx::VideoConfig clip_request(int32_t size, int32_t frames, const std::vector<float>& sigmas) {
    vx::VideoConfig config;
    config.prompt                          = "a clip";
    config.width                           = size;
    config.height                          = size;
    config.video_frames                    = frames;
    config.seed                            = 7;
    config.sample.method                   = VX_SAMPLE_METHOD_EULER;
    // The config points into the caller's vector and does not copy the values. The cast is there
    // because the field is a pointer to non-const.
    config.sample.sigmas                   = const_cast<float*>(sigmas.data());
    config.sample.sigma_count              = static_cast<int32_t>(sigmas.size());
    // Sigmas are the boundaries between steps, so there is one step fewer than there are sigmas:
    // {1, 0.5, 0} is two steps. A test that hands steps to the high-noise model must keep the sum
    // of both counts equal to this number.
    config.sample.steps                    = static_cast<int32_t>(sigmas.size()) - 1;
    config.sample.guidance.txt_cfg         = 1.0f;
    config.high_noise_sample.method        = VX_SAMPLE_METHOD_EULER;
    config.high_noise_sample.guidance.txt_cfg = 1.0f;
    config.high_noise_sample.steps         = 0;
    return config;
}

// Both models record the timesteps they were called with, so the split is checked from the two
// records: the expert must have the first high_steps sigmas and the main model the rest, without a
// gap or a step run twice.
TEST(VideoPipeline, HighNoiseExpertThenMainModel) {
    struct Case {
        const char* what;
        int32_t high_steps;
    };
    const Case cases[] = {
        {"4 high-noise steps of a 20-step plan: sigmas 0..4, then 4..20", 4},
        {"no high-noise steps: the main model alone", 0},
    };
    const std::vector<float> sigmas = even_sigmas(20);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new engine for each case, so the recorded calls start empty. The high-noise expert is
        // there in the second case too, which shows that zero steps leave it idle even when it is
        // loaded.
        VideoEngine e(VERSION_WAN2, true);
        vx::VideoConfig config         = clip_request(32, 5, sigmas);
        // The two counts share one plan of 20 steps over the same sigma list: 4 high-noise steps
        // leave 16 for the main model, and 0 leave all 20.
        config.sample.steps            = 20 - c.high_steps;
        config.high_noise_sample.steps = c.high_steps;
        VideoOutcome out;
        generate(e.get(), config, &out);
        ASSERT_TRUE(out.ok) << out.log;
        // Pointwise compares the lengths as well as the values, so an extra or missing step fails
        // here. With no high-noise steps the expected list is empty and a single call to the
        // expert would fail. The tolerance of 0.01 is on timesteps that go up to 1000.
        EXPECT_THAT(first_timesteps(*e.high), Pointwise(FloatNear(1e-2f), scaled(sigmas, 0, c.high_steps)));
        EXPECT_THAT(first_timesteps(*e.main), Pointwise(FloatNear(1e-2f), scaled(sigmas, c.high_steps, 20)));
        ASSERT_EQ(out.count, 5);
        EXPECT_EQ(out.frames[0].width, 32u);
        EXPECT_EQ(out.frames[0].channels, 3u);
        // The request sets no frame rate; this version gives 16 where ZoduRuv-U3 gives 24 in the
        // test below.
        EXPECT_EQ(out.fps, 16);
        EXPECT_EQ(out.audio, nullptr);
        EXPECT_EQ(out.info["seed"], "7") << out.info.dump();
        // The prompt is encoded once, and that one result serves both models when the schedule is
        // split.
        EXPECT_EQ(e.conditioner->calls.size(), 1u);
    }
}

// ZoduRuv-U3 at 32 x 32 (2 x 2 latent cells), 5 frames: two steps, then the
// latent doubled by interpolation and refined down the hires sigmas; the
// packed audio latent survives the upscale and is decoded into sound cut to
// the video's length.
TEST(VideoPipeline, LatentUpscaleRefinesAndKeepsTheSound) {
    // Four things are followed through one run: the timesteps of both passes, the latent's size in
    // them, the shape that reaches the video decoder, and the sound that comes out at the end.
    VideoEngine e(VERSION_ZODURUV_U3);
    // The test keeps its own reference to the audio decoder so that it can read the latents it was
    // given after the run.
    auto audio_vae         = std::make_shared<video_pipeline_test::RampAudioVAE>();
    EngineInternals::runners(e.engine).audio_vae = audio_vae;
    const std::vector<float> sigmas = {1.0f, 0.5f, 0.0f};
    // Not const, because the hires field takes a pointer to non-const. Three sigmas make two
    // refine steps, and they start at 0.6 instead of 1.0, so the enlarged latent is only partly
    // noised again.
    std::vector<float> hires_sigmas = {0.6f, 0.3f, 0.0f};
    vx::VideoConfig config          = clip_request(32, 5, sigmas);
    config.hires.enabled            = true;
    config.hires.upscaler           = VX_HIRES_UPSCALER_LATENT;
    config.hires.target_width       = 64;
    config.hires.target_height      = 64;
    config.hires.sigmas             = hires_sigmas.data();
    config.hires.sigma_count        = 3;
    VideoOutcome out;
    generate(e.get(), config, &out);
    ASSERT_TRUE(out.ok) << out.log;

    // Two draft steps and two refine steps, all on the main model. This is an assertion that stops
    // the test because calls[2] is read below.
    ASSERT_EQ(e.main->calls.size(), 4u);
    EXPECT_THAT(first_timesteps(*e.main), Pointwise(FloatNear(1e-2f), std::vector<float>{1000, 500, 600, 300}));
    const int64_t channels = EngineInternals::runners(e.engine).get_latent_channel();
    // A cell covers 16 pixels here, so the draft is 32 / 16 = 2 cells wide and the refine pass,
    // whose first call is number 2, is 64 / 16 = 4 cells wide and high.
    EXPECT_EQ(e.main->calls[0].x_shape[0], 2);
    EXPECT_EQ(e.main->calls[2].x_shape[0], 4);
    EXPECT_EQ(e.main->calls[2].x_shape[1], 4);
    EXPECT_GT(e.main->calls[2].x_shape[3], channels); // still packed with the audio latent
    // One decode for the whole run: the latent goes from the draft to the refine pass without
    // passing through pixels.
    ASSERT_EQ(e.vae->decoded.size(), 1u);
    EXPECT_EQ(e.vae->decoded[0][0], 4);
    // The decoder must get the video channels alone. The audio packed behind them has to be split
    // off first, or this extent would be larger.
    EXPECT_EQ(e.vae->decoded[0][3], channels);

    ASSERT_EQ(out.count, 5);
    EXPECT_EQ(out.frames[0].width, 64u);
    EXPECT_EQ(out.fps, 24);
    // The sound is decoded once too, from a latent of 8 steps: 5 / 24 * 40 is 8.33.
    ASSERT_EQ(audio_vae->latents.size(), 1u);
    EXPECT_EQ(audio_vae->latents[0], (vx::TensorShape{8, 2, 32, 1})); // 5 frames at 24 fps, 40 steps a second
    ASSERT_NE(out.audio, nullptr);
    EXPECT_EQ(out.audio->sample_rate, 32000u);
    EXPECT_EQ(out.audio->channels, 2u);
    EXPECT_EQ(out.audio->sample_count, 6666u); // trunc(5 / 24 * 32000) of 48000
    // Interleaved: the two channels of sample 1.
    EXPECT_FLOAT_EQ(out.audio->samples[2], 1.0f / 48000);
    // Sample 1 of channel 1 sits at index 1 * 2 + 1 = 3. The whole 1 added to the ramp marks the
    // second channel, so swapped channels or planar output would fail here or on the line above.
    EXPECT_FLOAT_EQ(out.audio->samples[3], 1.0f + 1.0f / 48000);
}

// A generation reports its progress as an image generation does: the
// conditioning, sampling, hires and decoding stages of the context's
// progress record, each with its block count, the callback's records in
// their stage, and "Ready" at the end.
TEST(VideoPipeline, ProgressStagesAndRecordsAsForImages) {
    // One callback record together with the context's progress record as it stood at that moment.
    // Comparing the two is what shows that the callback fires after the stage has been set.
    struct Seen {
        std::string text; // stage/detail of the callback's record
        int32_t stage;    // the progress record meanwhile
        int32_t done;
        int32_t total;
    };
    // What the callback needs, passed through the user data pointer. The callback below captures
    // nothing, so it reaches the engine and the list by way of this struct.
    struct Watch {
        const VeltrixGGML* engine = nullptr;
        std::vector<Seen> seen;
    };
    VideoEngine e(VERSION_ZODURUV_U3);
    EngineInternals::runners(e.engine).audio_vae = std::make_shared<video_pipeline_test::RampAudioVAE>();
    Watch watch{&e.engine, {}};
    EngineInternals::progress(e.engine).progress_user_data = &watch;
    EngineInternals::progress(e.engine).progress_callback  = [](const vx_generation_progress_t* record, void* data) {
        auto* w                  = static_cast<Watch*>(data);
        // Read from the engine during the call. The record moves on with the run, so reading it
        // afterwards would show just the final state.
        const vx_progress_t& rec = EngineInternals::progress(*w->engine).progress;
        w->seen.push_back({std::string(record->stage) + "/" + record->detail, rec.stage, rec.done, rec.total});
    };
    const std::vector<float> sigmas = {1.0f, 0.5f, 0.0f};
    std::vector<float> hires_sigmas = {0.6f, 0.0f};
    vx::VideoConfig config          = clip_request(32, 5, sigmas);
    config.negative_prompt          = "blur";
    // A guidance scale above 1 needs the negative prompt, which is why the expected order below
    // has a conditioning/negative_prompt entry.
    config.sample.guidance.txt_cfg  = 2.0f;
    config.hires.enabled            = true;
    config.hires.upscaler           = VX_HIRES_UPSCALER_LATENT;
    config.hires.target_width       = 64;
    config.hires.target_height      = 64;
    config.hires.sigmas             = hires_sigmas.data();
    config.hires.sigma_count        = 2;
    VideoOutcome out;
    generate(e.get(), config, &out);
    ASSERT_TRUE(out.ok) << out.log;

    // The last record of each text, in the order the texts first came.
    std::vector<std::string> order;
    std::map<std::string, Seen> last;
    // Folds the many records into the first appearance of each text and its last state. The refine
    // pass reports sampling/ again after upscaling/hires, but as a known text it adds no second
    // entry to the order.
    for (const Seen& s : watch.seen) {
        // Looked up before the assignment below, since operator[] would insert the text and make
        // each one look already seen.
        if (last.count(s.text) == 0) {
            order.push_back(s.text);
        }
        last[s.text] = s;
    }
    const std::vector<std::string> expected_order = {
        "preparing/loras", "preparing/inputs", "conditioning/positive_prompt", "conditioning/negative_prompt",
        "sampling/",       "upscaling/hires",  "audio_decode/",                "vae_decode/"};
    // Stops the test on a mismatch. The lookups in last below rely on each text being there,
    // because operator[] would otherwise add a zeroed record and the messages would mislead.
    ASSERT_EQ(order, expected_order);
    const struct {
        const char* text;
        int32_t stage, done, total;
    } stages[] = {
        {"conditioning/positive_prompt", VX_STAGE_LLM, 0, 1},
        {"conditioning/negative_prompt", VX_STAGE_LLM, 0, 1},
        {"upscaling/hires", VX_STAGE_SRGAN, 0, 1},
        {"audio_decode/", VX_STAGE_VAE, 0, 1},
        {"vae_decode/", VX_STAGE_VAE, 0, 1},
    };
    // Sampling is absent from the table: its last record belongs to the refine pass, so one stage
    // could not describe it. It is checked separately below.
    for (const auto& c : stages) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(last[c.text].stage, c.stage);
        EXPECT_EQ(last[c.text].done, c.done);
        EXPECT_EQ(last[c.text].total, c.total);
    }
    // Sampling records: the main pass in the sampling stage, the refine pass
    // in the hires stage.
    std::vector<int32_t> sampling_stages;
    // Neighbouring records of the same stage count as one run, so the number of steps does not
    // matter. A return to the first stage after the hires pass would add a third entry and fail.
    for (const Seen& s : watch.seen) {
        if (s.text == "sampling/" && (sampling_stages.empty() || sampling_stages.back() != s.stage)) {
            sampling_stages.push_back(s.stage);
        }
    }
    EXPECT_EQ(sampling_stages, (std::vector<int32_t>{VX_STAGE_DIFF, VX_STAGE_SRGAN}));
    // Seen from inside the decoder: a single decode, with the decoding stage already set when it
    // began.
    EXPECT_EQ(e.vae->decode_stages, std::vector<int32_t>{VX_STAGE_VAE});
    EXPECT_EQ(EngineInternals::progress(e.engine).progress.stage, VX_STAGE_READY);
    // The block count is cleared at the end, so no leftover total from decoding remains beside the
    // ready stage.
    EXPECT_EQ(EngineInternals::progress(e.engine).progress.total, 0);
}

// Each case has a different reason for refusal, found by its message. The requests share size,
// frames and sigmas, so the version, the upscaler and the start image are what decide.
TEST(VideoPipeline, HiresRequestsItCannotServeAreRefused) {
    struct Case {
        const char* what;
        VXVersion version;
        vx_hires_upscaler_t upscaler;
        bool init_image;
        const char* message;
    };
    // A black 32 x 32 RGB image of 3072 bytes, matching the width, height and channels given with
    // it below.
    uint8_t pixel[32 * 32 * 3] = {};
    const Case cases[] = {
        {"LTX with an interpolating upscaler", VERSION_LTXAV, VX_HIRES_UPSCALER_LATENT, false,
         "LTX latent spatial upscale currently requires hires upscaler MODEL"},
        {"ZoduRuv-U3 with an image upscaler", VERSION_ZODURUV_U3, VX_HIRES_UPSCALER_LANCZOS, false,
         "ZoduRuv-U3 hires requires an interpolating latent upscaler"},
        {"ZoduRuv-U3 with a start image", VERSION_ZODURUV_U3, VX_HIRES_UPSCALER_LATENT, true,
         "ZoduRuv-U3 hires does not support --init-img/--end-img keyframes yet; use T2VA or Ref2VA"},
        {"Wan", VERSION_WAN2, VX_HIRES_UPSCALER_LATENT, false,
         "video latent spatial upscale is only supported for LTX and ZoduRuv-U3 video models"},
    };
    const std::vector<float> sigmas = {1.0f, 0.0f};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        VideoEngine e(c.version);
        vx::VideoConfig config     = clip_request(32, 5, sigmas);
        config.hires.enabled       = true;
        config.hires.upscaler      = c.upscaler;
        config.hires.target_width  = 64;
        config.hires.target_height = 64;
        if (c.init_image) {
            config.init_image = vx::Image{32, 32, 3, pixel};
        }
        VideoOutcome out;
        generate(e.get(), config, &out);
        EXPECT_FALSE(out.ok);
        EXPECT_EQ(out.frames, nullptr);
        // Searched in the text kept by generate, so the refusal has to be logged as a warning or
        // an error to be found.
        EXPECT_NE(out.log.find(c.message), std::string::npos) << out.log;
        // The refusal comes before the first sampling step, so no time is spent on a draft that
        // could not be enlarged.
        EXPECT_TRUE(e.main->calls.empty());
    }
}

// Two runs with the same request and the same kind of hook differ in the cancel flag alone.
// Keeping completed results does not interrupt the single video, which arrives with all 5 frames;
// cancelling all makes the run fail and return no frames.
TEST(VideoPipeline, CancelKeepCompletedDoesNotStopAVideo) {
    VideoEngine e(VERSION_WAN2);
    const std::vector<float> sigmas = even_sigmas(2);
    // The flag is raised from within a call to the main model, so it arrives while sampling is
    // under way and not before the run has begun.
    e.main->before = [&](size_t) {
        e.engine.set_cancel_flag(VX_CANCEL_KEEP_COMPLETED);
        return true;
    };
    VideoOutcome out;
    generate(e.get(), clip_request(32, 5, sigmas), &out);
    EXPECT_TRUE(out.ok);
    EXPECT_EQ(out.count, 5);

    VideoEngine cancelled(VERSION_WAN2);
    cancelled.main->before = [&](size_t) {
        cancelled.engine.set_cancel_flag(VX_CANCEL_ALL);
        return true;
    };
    VideoOutcome none;
    generate(cancelled.get(), clip_request(32, 5, sigmas), &none);
    EXPECT_FALSE(none.ok);
    EXPECT_EQ(none.frames, nullptr);
}

// ---- video latent upscaling ------------------------------------------------------------------

TEST(VideoLatentUpscale, InterpolationOfEachUpscaler) {
    struct Case {
        vx_hires_upscaler_t upscaler;
        vx::ops::InterpolateMode mode;
        bool antialias;
    };
    const Case cases[] = {
        {VX_HIRES_UPSCALER_LATENT, vx::ops::InterpolateMode::Bilinear, false},
        {VX_HIRES_UPSCALER_LATENT_NEAREST, vx::ops::InterpolateMode::Nearest, false},
        {VX_HIRES_UPSCALER_LATENT_NEAREST_EXACT, vx::ops::InterpolateMode::NearestExact, false},
        {VX_HIRES_UPSCALER_LATENT_ANTIALIASED, vx::ops::InterpolateMode::Bilinear, true},
        {VX_HIRES_UPSCALER_LATENT_BICUBIC, vx::ops::InterpolateMode::Bicubic, false},
        {VX_HIRES_UPSCALER_LATENT_BICUBIC_ANTIALIASED, vx::ops::InterpolateMode::Bicubic, true},
    };
    VideoEngine e(VERSION_WAN2);
    // 5 x 3 cells, 2 latent frames, 16 channels; to 64 x 32 pixels: 8 x 4 cells.
    const vx::Tensor<float> latent = fixture_tensor("upscale.latent", {5, 3, 2, 16, 1});
    // The sizes grow by uneven factors, 5 to 8 and 3 to 4, rather than by a plain doubling. Latent
    // frames and channels keep their extents, as the enlargement is spatial.
    for (const Case& c : cases) {
        SCOPED_TRACE(vx_hires_upscaler_name(c.upscaler));
        vx::VideoConfig config     = clip_request(32, 5, even_sigmas(1));
        config.hires.enabled       = true;
        config.hires.upscaler      = c.upscaler;
        config.hires.target_width  = 64;
        config.hires.target_height = 32;
        vx::pipeline::GenerationRequest request(vx::test::generation(e.get()), &config);
        // The request works out its own hires target from the config. These checks make sure it
        // kept the size asked for, since the expected 8 x 4 cells depend on it.
        ASSERT_EQ(request.hires.target_width, 64);
        ASSERT_EQ(request.hires.target_height, 32);
        const vx::Tensor<float> got =
            vx::pipeline::upscale_spatial_video_latent(vx::test::generation(e.get()), request, latent, 0);
        const vx::Tensor<float> want =
            vx::ops::interpolate(latent, {8, 4, 2, 16, 1}, c.mode, false, c.antialias);
        ASSERT_EQ(got.shape(), want.shape());
        EXPECT_EQ(got.values(), want.values());
    }
}

// The two ends of the target range: a target equal to the draft gives back the same values, and
// one smaller than a cell gives an empty tensor, which is how the upscale reports failure.
TEST(VideoLatentUpscale, TargetAtTheDraftSizeOrBelowOneCell) {
    VideoEngine e(VERSION_WAN2);
    const vx::Tensor<float> latent = fixture_tensor("upscale.same", {4, 4, 2, 16, 1});
    vx::VideoConfig config         = clip_request(32, 5, even_sigmas(1));
    config.hires.enabled           = true;
    // With 8 pixels to a cell, 32 pixels are 4 cells, the latent's own size, so there is nothing
    // to enlarge.
    config.hires.target_width      = 32;
    config.hires.target_height     = 32;
    vx::pipeline::GenerationRequest same(vx::test::generation(e.get()), &config);
    vx_test::LogCapture log;
    EXPECT_EQ(vx::pipeline::upscale_spatial_video_latent(vx::test::generation(e.get()), same, latent, 0).values(),
              latent.values());
    EXPECT_EQ(log.count("target equals the draft latent size, skipping"), 1u);

    // A copy of the valid request, changed afterwards so that the small target reaches the upscale
    // directly. 4 pixels are less than one cell of 8, so no whole cell is left.
    vx::pipeline::GenerationRequest small = same;
    small.hires.target_width              = 4;
    small.hires.target_height             = 4;
    EXPECT_TRUE(vx::pipeline::upscale_spatial_video_latent(vx::test::generation(e.get()), small, latent, 0).empty());
    // The message gives the target in pixels, 4x4, not the cell count it comes to.
    EXPECT_EQ(log.count("video latent spatial upscale target must be positive: 4x4"), 1u);
}

// The audio values lie behind the video channels along dimension 3 and are not spatial data.
// Interpolating the packed tensor as a whole would blend them, so the upscale has to separate
// them, enlarge the video and pack both again.
TEST(VideoLatentUpscale, PackedLatentKeepsItsAudio) {
    VideoEngine e(VERSION_ZODURUV_U3);
    const int64_t channels         = EngineInternals::runners(e.engine).get_latent_channel();
    const vx::Tensor<float> video  = fixture_tensor("upscale.video", {2, 2, 3, channels, 1});
    const vx::Tensor<float> audio  = fixture_tensor("upscale.audio", {10, 2, 32, 1});
    const vx::Tensor<float> packed = vx::pack_audio_and_video_latents(video, audio);
    vx::VideoConfig config         = clip_request(32, 5, even_sigmas(1));
    config.hires.enabled           = true;
    // 96 x 64 pixels at 16 to a cell are 6 x 4 cells. No upscaler is set, so the default one is
    // used, which the comparison below expects to be plain bilinear.
    config.hires.target_width      = 96;
    config.hires.target_height     = 64;
    vx::pipeline::GenerationRequest request(vx::test::generation(e.get()), &config);
    ASSERT_EQ(request.hires.target_width, 96);
    ASSERT_EQ(request.hires.target_height, 64);

    // The last argument is the audio length, 10, matching the first extent of the audio tensor.
    // The latents without sound above pass 0.
    const vx::Tensor<float> got =
        vx::pipeline::upscale_spatial_video_latent(vx::test::generation(e.get()), request, packed, 10);
    ASSERT_FALSE(got.empty());
    const vx::Tensor<float> want_video =
        vx::ops::interpolate(video, {6, 4, 3, channels, 1}, vx::ops::InterpolateMode::Bilinear, false, false);
    // Dimension 3 holds the channels; the range from 0 up to channels is the video part.
    EXPECT_EQ(vx::ops::slice(got, 3, 0, channels).values(), want_video.values());
    // Unpacking needs the length and the video channel count to find the audio again in the larger
    // grid. The values come back exactly as they were packed.
    EXPECT_EQ(MiniMaxH3::unpack_audio_latent(got, 10, static_cast<int32_t>(channels)).values(),
              audio.values());
}

// Failures here give an empty tensor and one logged message each. The last call asks for 2 x 2
// cells, which the latent already has, and returns it unchanged without needing the model file.
TEST(VideoLatentUpscale, LearnedUpsamplersAreRefused) {
    VideoEngine e(VERSION_ZODURUV_U3);
    EngineInternals::runners(e.engine).model_manager = std::make_shared<ModelManager>();
    vx::pipeline::GenerationContext generation(e.engine);
    vx::pipeline::EngineVideoServices services(generation);
    const vx::Tensor<float> latent = fixture_tensor("upscale.learned", {2, 2, 3, 4, 1});
    vx_test::LogCapture log;
    EXPECT_TRUE(LTXAV::upscale_spatial_latent(services, "", latent, 0).empty());
    EXPECT_EQ(log.count("LTX latent spatial upscale requires a model path"), 1u);
    EXPECT_TRUE(LTXAV::upscale_spatial_latent(services, "up.safetensors", latent, 0).empty());
    EXPECT_EQ(log.count("failed to load LTX latent upsampler 'up.safetensors'"), 1u);
    EXPECT_TRUE(MiniMaxH3::upscale_learned_latent(services, "", latent, 0, 4, 4).empty());
    EXPECT_EQ(log.count("H3 learned latent upscale requires a hires model path"), 1u);
    // At the target size already: the latent as it is.
    EXPECT_EQ(MiniMaxH3::upscale_learned_latent(services, "up.safetensors", latent, 0, 2, 2).values(),
              latent.values());
}

// The ZoduRuv-U3 learned upscaler loads the tiny upscaler file for one call:
// the video channels of a packed latent are enlarged, its audio latent kept,
// the same call gives the same values again and leaves no weights or model
// source behind; a file that cannot be read is an error.
TEST(VideoLatentUpscale, MiniMaxH3LearnedUpscalerLoadsForOneCall) {
    const std::string dir = vx_test::temp_dir();
    // The test depends on a generated model file. Where that cannot be written, it is skipped and
    // not counted as a failure.
    if (!vx_test::write_tiny_models(dir, "h3-latent-upscaler")) {
        GTEST_SKIP() << "the tiny latent upscaler could not be written";
    }
    const std::string path = dir + "/tiny-h3-latent-upscaler.safetensors";
    VideoEngine e(VERSION_ZODURUV_U3);
    // The learned upscaler runs a real network, so it needs a compute backend, unlike the
    // interpolating tests above.
    ASSERT_TRUE(EngineInternals::compute(e.engine).backends.init("cpu", nullptr, nullptr));
    vx::pipeline::GenerationContext generation(e.engine);
    vx::pipeline::EngineVideoServices services(generation);
    const int64_t channels         = EngineInternals::runners(e.engine).get_latent_channel();
    const vx::Tensor<float> video  = fixture_tensor("upscale.h3.video", {2, 2, 3, channels, 1});
    const vx::Tensor<float> audio  = fixture_tensor("upscale.h3.audio", {10, 2, 32, 1});
    const vx::Tensor<float> packed = vx::pack_audio_and_video_latents(video, audio);

    vx_test::LogCapture log;
    EXPECT_TRUE(MiniMaxH3::upscale_learned_latent(services, "missing.safetensors", packed, 10, 4, 4).empty());
    EXPECT_EQ(log.count("failed to load H3 latent upscaler 'missing.safetensors'"), 1u);

    // The target is given in cells, width first. Doubling the width alone, from 2 x 2 to 4 x 2,
    // makes a swap of the two numbers show up in the shape.
    const vx::Tensor<float> got = MiniMaxH3::upscale_learned_latent(services, path.c_str(), packed, 10, 4, 2);
    ASSERT_FALSE(got.empty());
    const vx::Tensor<float> got_video = vx::ops::slice(got, 3, 0, channels);
    EXPECT_EQ(got_video.shape(), (vx::TensorShape{4, 2, 3, channels, 1}));
    EXPECT_EQ(MiniMaxH3::unpack_audio_latent(got, 10, static_cast<int32_t>(channels)).values(),
              audio.values());
    // The result must differ from bilinear interpolation, which shows that the network did the
    // work and not a plain resize of the same shape.
    EXPECT_NE(got_video.values(),
              vx::ops::interpolate(video, {4, 2, 3, channels, 1}, vx::ops::InterpolateMode::Bilinear, false, false)
                  .values());
    // Both the sources and the states of the manager are empty again after a successful call, so
    // the upscaler's memory is not held during later stages.
    EXPECT_TRUE(EngineInternals::runners(e.engine).model_manager->model_sources.empty());
    EXPECT_TRUE(EngineInternals::runners(e.engine).model_manager->states.empty());
    // This call has to load the file anew, since nothing was left behind, and must still give
    // identical values.
    EXPECT_EQ(MiniMaxH3::upscale_learned_latent(services, path.c_str(), packed, 10, 4, 2).values(),
              got.values());

    // An odd target is refused by the upscaler itself.
    EXPECT_TRUE(MiniMaxH3::upscale_learned_latent(services, path.c_str(), packed, 10, 5, 2).empty());
    // A cell is 16 pixels, so an even cell count is a multiple of 32 pixels. 5 cells would be 80
    // pixels, which is refused even though the file itself loads.
    EXPECT_EQ(log.count("target latent size must be even (pixel size a multiple of 32), got 5x2"), 1u);
}

// The LTX refine pass gets the start and end images written again into the
// enlarged latent (2 x 2 cells of 32 pixels, 3 generated latent frames and one
// keyframe slot) with a fresh mask; an end image needs the first pass's
// keyframe record.
TEST(VideoLatentUpscale, LtxRefineConditioning) {
    video_test::Context context(VERSION_LTXAV);
    VeltrixGGML* engine            = &context.engine;
    vx::pipeline::GenerationContext generation(context.engine);
    vx::pipeline::EngineVideoServices services(generation);
    const int64_t channels         = EngineInternals::runners(*engine).get_latent_channel();
    // 64 pixels at 32 to a cell are 2 cells, and 17 frames make 1 + 16 / 8 = 3 latent frames. The
    // fourth frame is the keyframe slot that holds the end image.
    const vx::Tensor<float> draft  = fixture_tensor("refine.latent", {2, 2, 4, channels, 1});
    std::vector<uint8_t> start(64 * 64 * 3, 200), end(64 * 64 * 3, 40);
    vx::VideoConfig config = clip_request(64, 17, even_sigmas(1));
    vx::pipeline::GenerationRequest hires(vx::test::generation(engine), &config);
    vx::pipeline::ImageGenerationLatents latents;

    // Nothing to write: unchanged, success.
    vx::Tensor<float> latent = draft, mask, positions;
    // With no image in the config the call succeeds and leaves the mask empty, so an empty mask
    // means that nothing is held fixed.
    EXPECT_TRUE(LTXAV::refine_image_conditioning(services, config, vx::pipeline::video_latent_request(hires), latents, &latent, &mask,
                                                                   &positions));
    EXPECT_EQ(latent.values(), draft.values());
    EXPECT_TRUE(mask.empty());

    // The end image comes alone first, while latents still has its default values and so no record
    // of a keyframe slot.
    config.end_image = vx::Image{64, 64, 3, end.data()};
    vx_test::LogCapture log;
    EXPECT_FALSE(LTXAV::refine_image_conditioning(services, config, vx::pipeline::video_latent_request(hires), latents, &latent, &mask,
                                                                    &positions));
    EXPECT_EQ(log.count("LTXV FLF2V refine conditioning requires low-resolution keyframe conditioning metadata"), 1u);

    config.init_image              = vx::Image{64, 64, 3, start.data()};
    // The record the first pass would have left: one keyframe frame behind three generated ones,
    // which together match the latent's 4 frames.
    latents.keyframe_latent_frames = 1;
    latents.target_latent_frames   = 3;
    ASSERT_TRUE(LTXAV::refine_image_conditioning(services, config, vx::pipeline::video_latent_request(hires), latents, &latent, &mask,
                                                                   &positions));
    ASSERT_EQ(mask.shape(), (vx::TensorShape{2, 2, 4, 1, 1}));
    // Frame 0 (start) and frame 3 (the keyframe slot) are kept, the others regenerated.
    const std::vector<float> per_frame = {mask.values()[0], mask.values()[4], mask.values()[8], mask.values()[12]};
    // A frame has 2 x 2 = 4 cells, so indices 0, 4, 8 and 12 are the first cell of each frame. In
    // the mask 0 keeps a cell and 1 lets it be generated.
    EXPECT_EQ(per_frame, (std::vector<float>{0, 1, 1, 0}));
    // Value 0 lies in frame 0 and is replaced by the encoded start image; value 4 lies in frame 1,
    // which is generated, and must still be the draft's.
    EXPECT_NE(latent.values()[0], draft.values()[0]);
    EXPECT_EQ(latent.values()[4], draft.values()[4]);
    // 2 * 2 * 4 = 16 positions, one per cell, with the keyframe slot's frame counted in.
    EXPECT_EQ(positions.shape(), (vx::TensorShape{2, 3, 2 * 2 * 4, 1}));
}

// An empty waveform gives null. Otherwise the caller owns the returned audio and releases it with
// free_audio.
TEST(VideoPipeline, WaveformToAudio) {
    VideoEngine e(VERSION_LTXAV);
    EXPECT_EQ(vx::pipeline::waveform_to_vx_audio(vx::test::generation(e.get()), vx::Tensor<float>()), nullptr);
    // No audio autoencoder: rate 0; a one-dimensional waveform has one channel.
    vx::Audio* mono =
        vx::pipeline::waveform_to_vx_audio(vx::test::generation(e.get()), vx::Tensor<float>({3}, {1, 2, 3}));
    ASSERT_NE(mono, nullptr);
    EXPECT_EQ(mono->sample_rate, 0u);
    EXPECT_EQ(mono->channels, 1u);
    EXPECT_EQ(mono->sample_count, 3u);
    vx::free_audio(mono);
    // With a decoder in place the rate is taken from it, 32000 instead of 0.
    EngineInternals::runners(e.engine).audio_vae = std::make_shared<video_pipeline_test::RampAudioVAE>();
    vx::Audio* stereo                            = vx::pipeline::waveform_to_vx_audio(vx::test::generation(e.get()),
                                                                                      vx::Tensor<float>({3, 2}, {1, 2, 3, 4, 5, 6}));
    ASSERT_NE(stereo, nullptr);
    EXPECT_EQ(stereo->sample_rate, 32000u);
    // The waveform is planar: with shape {3, 2} channel 0 is 1, 2, 3 and channel 1 is 4, 5, 6. The
    // output interleaves them by sample, so it begins 1, 4 and holds 3 * 2 = 6 values.
    EXPECT_EQ(std::vector<float>(stereo->samples, stereo->samples + 6), (std::vector<float>{1, 4, 2, 5, 3, 6}));
    vx::free_audio(stereo);
}

} // namespace
