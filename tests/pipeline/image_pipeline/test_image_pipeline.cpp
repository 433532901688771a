// The image pipeline over a hand-made context: batches and their seeds,
// cancellation, the latent hires pass, refusals and decoding.
#include <gtest/gtest.h>

#include <cmath>

#include "core/log.h"
#include "image_pipeline_fixture.h"
#include "pipeline/request.h"
#include "support/capture.h"
#include "support/tiny_upscalers.h"
#include "support/generation_context.h"
#include "pipeline/diffusion_engine_internals.h"

namespace image_pipeline_test {

const auto* const kUpscalers = ::testing::AddGlobalTestEnvironment(new vx_test::TinyUpscalerFiles);

// Evaluations of the network in one sampling pass of small_request.
size_t evaluations_per_pass() {
    Engine engine;
    Outcome outcome;
    run(engine, small_request(1), &outcome);
    EXPECT_TRUE(outcome.ok);
    return engine.unet->calls.size();
}

// The spatial size of the latent an evaluation received.
std::pair<int64_t, int64_t> latent_size(const spy::Call& call) {
    return {call.x_shape[0], call.x_shape[1]};
}

} // namespace image_pipeline_test


namespace image_pipeline_test {
namespace {

TEST(ImagePipeline, BatchSeedsFollowTheRequestSeedAndRerunsAreIdentical) {
    Engine engine;
    Outcome first;
    run(engine, small_request(3), &first);
    ASSERT_TRUE(first.ok);
    ASSERT_EQ(first.count, 3);
    ASSERT_EQ(first.infos.size(), 3u);
    EXPECT_EQ(first.infos[0]["seed"], "100");
    EXPECT_EQ(first.infos[1]["seed"], "101");
    EXPECT_EQ(first.infos[2]["seed"], "102");
    for (int32_t i = 0; i < 3; i++) {
        EXPECT_EQ(first.images[i].width, 64u);
        EXPECT_EQ(first.images[i].height, 64u);
    }
    // Three passes of the full schedule, each over a 8 x 8 latent.
    const size_t per_pass = evaluations_per_pass();
    ASSERT_GE(per_pass, 4u);
    EXPECT_EQ(engine.unet->calls.size(), 3 * per_pass);
    for (const spy::Call& call : engine.unet->calls) {
        EXPECT_EQ(latent_size(call), std::make_pair(int64_t{8}, int64_t{8}));
    }
    EXPECT_NE(first.pixels(0), first.pixels(1));
    EXPECT_NE(first.pixels(1), first.pixels(2));

    // The noise of image i is that of a single-image request with seed 100 + i.
    Engine single;
    vx::ImageConfig one = small_request(1);
    one.seed            = 101;
    Outcome second_alone;
    run(single, one, &second_alone);
    ASSERT_TRUE(second_alone.ok);
    EXPECT_EQ(second_alone.pixels(0), first.pixels(1));
    EXPECT_EQ(second_alone.infos[0]["seed"], "101");

    Engine again;
    Outcome rerun;
    run(again, small_request(3), &rerun);
    ASSERT_TRUE(rerun.ok);
    for (int32_t i = 0; i < 3; i++) {
        EXPECT_EQ(rerun.pixels(i), first.pixels(i)) << i;
    }
    EXPECT_EQ(rerun.infos, first.infos);
}

TEST(ImagePipeline, KeepCompletedCancelReturnsTheSampledImages) {
    Engine engine;
    cancel_at(engine, evaluations_per_pass(), VX_CANCEL_KEEP_COMPLETED); // while image 2 samples
    Outcome outcome;
    vx_test::LogCapture log;
    run(engine, small_request(4), &outcome);
    ASSERT_TRUE(outcome.ok);
    EXPECT_EQ(outcome.count, 2);
    EXPECT_EQ(log.count("returning 2/4 completed latents"), 1u);
    EXPECT_EQ(log.count("decoding 2/4 latents"), 1u);
    EXPECT_EQ(engine.unet->calls.size(), 2 * evaluations_per_pass());
    ASSERT_EQ(outcome.infos.size(), 2u);
    EXPECT_EQ(outcome.infos[1]["seed"], "101");
}

TEST(ImagePipeline, CancelAllFailsWithoutImages) {
    // Cancelled during the last evaluation of image 1: its pass ends, and the
    // batch loop stops before image 2.
    Engine engine;
    const size_t per_pass = evaluations_per_pass();
    cancel_at(engine, per_pass - 1, VX_CANCEL_ALL);
    Outcome outcome;
    vx_test::LogCapture log;
    run(engine, small_request(3), &outcome);
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.images, nullptr);
    EXPECT_EQ(outcome.count, 0);
    EXPECT_TRUE(outcome.infos.empty());
    EXPECT_EQ(log.count("cancelling generation"), 1u);
    EXPECT_EQ(log.count("sampling for image"), 0u);
    EXPECT_EQ(engine.unet->calls.size(), per_pass);
}

TEST(ImagePipeline, OneFailedSamplingFailsTheWholeBatch) {
    Engine engine;
    const size_t per_pass = evaluations_per_pass();
    engine.unet->before   = [per_pass](size_t call) { return call < 2 * per_pass; }; // image 3 fails
    Outcome outcome;
    run(engine, small_request(3), &outcome);
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.images, nullptr);
    EXPECT_EQ(outcome.count, 0);
}

TEST(ImagePipeline, LatentHiresDoublesTheImagesAndSamplesASecondPass) {
    Engine engine;
    vx::ImageConfig config    = small_request(2);
    config.hires.enabled      = true;
    config.hires.upscaler     = VX_HIRES_UPSCALER_LATENT;
    config.hires.scale        = 2.0f;
    config.hires.denoising_strength = 0.5f;
    Outcome outcome;
    run(engine, config, &outcome);
    ASSERT_TRUE(outcome.ok);
    ASSERT_EQ(outcome.count, 2);
    for (int32_t i = 0; i < 2; i++) {
        EXPECT_EQ(outcome.images[i].width, 128u);
        EXPECT_EQ(outcome.images[i].height, 128u);
    }
    // Two first passes over 8 x 8, then two hires passes over 16 x 16 that
    // start below the first pass's noise level.
    const auto& calls     = engine.unet->calls;
    const size_t per_pass = evaluations_per_pass();
    ASSERT_GT(calls.size(), 2 * per_pass);
    size_t hires = 0;
    for (size_t i = 0; i < calls.size(); i++) {
        const int64_t side = i < 2 * per_pass ? 8 : 16;
        EXPECT_EQ(latent_size(calls[i]), std::make_pair(side, side)) << i;
        hires += side == 16;
    }
    EXPECT_EQ(hires, 2 * per_pass);
    EXPECT_LT(calls[2 * per_pass].timesteps[0], calls[0].timesteps[0]);
}

TEST(ImagePipeline, CancelDuringHires) {
    Engine engine;
    cancel_at(engine, 0, VX_CANCEL_KEEP_COMPLETED);
    vx::ImageConfig config = small_request(2);
    config.hires.enabled   = true;
    Outcome kept;
    run(engine, config, &kept);
    // Keep-completed only stops the batch: image 1 still goes through hires.
    ASSERT_TRUE(kept.ok);
    ASSERT_EQ(kept.count, 1);
    EXPECT_EQ(kept.images[0].width, 128u);

    // Cancel-all during the hires pass fails at the check before the next
    // image: set in the last evaluation of image 1's hires pass.
    Engine second;
    const size_t per_pass = evaluations_per_pass();
    cancel_at(second, 3 * per_pass - 1, VX_CANCEL_ALL);
    Outcome cancelled;
    vx_test::LogCapture log;
    run(second, config, &cancelled);
    EXPECT_FALSE(cancelled.ok);
    EXPECT_EQ(cancelled.images, nullptr);
    EXPECT_EQ(log.count("cancelling generation during hires fix"), 1u);
    EXPECT_EQ(log.count("hires sampling 1/2 completed"), 1u);
    EXPECT_EQ(second.unet->calls.size(), 3 * per_pass);

    // Set in the last evaluation of the first pass: the check before hires.
    Engine third;
    cancel_at(third, 2 * per_pass - 1, VX_CANCEL_ALL);
    Outcome before_hires;
    vx_test::LogCapture before_log;
    run(third, config, &before_hires);
    EXPECT_FALSE(before_hires.ok);
    EXPECT_EQ(before_log.count("cancelling generation before hires fix"), 1u);
    EXPECT_EQ(third.unet->calls.size(), 2 * per_pass);
}

// The failures of a generation name where it failed.
TEST(ImagePipeline, FailuresNameTheirStage) {
    const size_t per_pass = evaluations_per_pass();
    vx::ImageConfig hires = small_request(2);
    hires.hires.enabled   = true;

    // A hires pass whose sampling fails.
    Engine failing;
    failing.unet->before = [per_pass](size_t call) { return call < 2 * per_pass; };
    Outcome failed;
    vx_test::LogCapture log;
    run(failing, hires, &failed);
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(failed.images, nullptr);
    EXPECT_EQ(log.count("hires sampling for image 1/2 failed"), 1u);

    // A latent the hires upscale cannot take.
    Engine upscale;
    vx::ImageConfig bad = hires;
    bad.hires.upscaler  = static_cast<vx_hires_upscaler_t>(999);
    vx::pipeline::GenerationRequest request(vx::test::generation(upscale.get()), &bad);
    vx_test::LogCapture upscale_log;
    EXPECT_TRUE(vx::pipeline::upscale_hires_latent(vx::test::generation(upscale.get()),
                                                   vx::Tensor<float>(vx::TensorShape{8, 8, 4, 1}), request, nullptr)
                    .empty());
    EXPECT_EQ(upscale_log.count("unsupported hires upscaler"), 1u);

    // A prompt the conditioner cannot encode.
    Engine no_prompt;
    no_prompt.conditioner->fail = true;
    Outcome unencoded;
    vx_test::LogCapture prompt_log;
    run(no_prompt, small_request(1), &unencoded);
    EXPECT_FALSE(unencoded.ok);
    EXPECT_EQ(prompt_log.count("failed to encode prompt"), 1u);
    EXPECT_TRUE(no_prompt.unet->calls.empty());

    // Keep-completed before the first image is sampled leaves no latent.
    Engine empty;
    EngineInternals::progress(*empty).progress_callback = [](const vx_generation_progress_t* progress, void* data) {
        if (std::string(progress->stage) == "conditioning") {
            static_cast<VeltrixGGML*>(data)->set_cancel_flag(VX_CANCEL_KEEP_COMPLETED);
        }
    };
    EngineInternals::progress(*empty).progress_user_data = empty.get();
    Outcome nothing;
    vx_test::LogCapture empty_log;
    run(empty, small_request(2), &nothing);
    EXPECT_FALSE(nothing.ok);
    EXPECT_EQ(nothing.images, nullptr);
    EXPECT_EQ(empty_log.count("no latent images generated"), 1u);
    EXPECT_TRUE(empty.unet->calls.empty());
}

// A request's LoRA that cannot be read is left out with a warning; the
// generation goes on without it.
TEST(ImagePipeline, ALoraThatCannotBeReadIsLeftOut) {
    Engine engine;
    const vx_lora_t missing[] = {{false, 1.0f, "/nonexistent/lora.safetensors"}};
    vx::ImageConfig config    = small_request(1);
    config.loras              = missing;
    config.lora_count         = 1;
    Outcome outcome;
    vx_test::LogCapture log;
    run(engine, config, &outcome);
    EXPECT_TRUE(outcome.ok);
    EXPECT_EQ(log.count("cannot register LoRA source"), 1u);
}

// Upscaler "Model" enlarges the decoded first-pass image with the network of
// the hires model file (x2 exactly to the target, x4 past it and resized to
// it), samples the hires pass and releases the upscaler after it.
TEST(ImagePipeline, ModelHiresEnlargesWithTheUpscalerFile) {
    VX_REQUIRE_TINY_UPSCALERS();
    struct Case {
        const char* id;
        std::string path;
        const char* architecture;
    };
    const Case cases[] = {
        {"mosr-x2", vx_test::TinyUpscalerFiles::mosr_path, "Upscaler architecture: mosr"},
        {"esrgan-x4", vx_test::TinyUpscalerFiles::esrgan_path, "Upscaler architecture: esrgan"},
    };
    const size_t per_pass = evaluations_per_pass();
    for (const Case& c : cases) {
        Engine engine;
        vx::ImageConfig config   = small_request(1);
        config.hires.enabled     = true;
        config.hires.upscaler    = VX_HIRES_UPSCALER_MODEL;
        config.hires.model_path  = c.path.c_str();
        config.hires.scale       = 2.0f;
        config.hires.denoising_strength = 0.5f;
        Outcome outcome;
        vx_test::LogCapture log;
        run(engine, config, &outcome);
        ASSERT_TRUE(outcome.ok) << c.id;
        EXPECT_EQ(log.count(c.architecture), 1u) << c.id;
        // The toy autoencoder decodes the 8 x 8 latent into a 64 x 64 image of
        // four planes (the fourth passes beside the network as alpha) and
        // encodes the enlarged image as it is.
        ASSERT_GE(engine.vae->passes.size(), 2u) << c.id;
        EXPECT_EQ(engine.vae->passes[0], (vx::TensorShape{8, 8, 4, 1})) << c.id;
        EXPECT_EQ(engine.vae->passes[1], (vx::TensorShape{128, 128, 4, 1})) << c.id;
        EXPECT_EQ(engine.unet->calls.size(), 2 * per_pass) << c.id;
        EXPECT_EQ(EngineInternals::runners(*engine).model_manager->registered_params_size({ModelComponent::Upscaler}),
                  0u)
            << c.id;
        EXPECT_TRUE(EngineInternals::runners(*engine).model_manager->model_sources.empty()) << c.id;
    }
}

TEST(ImagePipeline, RefusesWhatItCannotRun) {
    // The calls of the first pass alone.
    size_t first_pass_calls = 0;
    {
        Engine plain;
        Outcome outcome;
        run(plain, small_request(1), &outcome);
        ASSERT_TRUE(outcome.ok);
        first_pass_calls = plain.unet->calls.size();
    }
    struct Case {
        const char* name;
        std::function<void(vx::ImageConfig&)> change;
        const char* error;
        size_t unet_calls; // made before the refusal
    };
    const std::vector<Case> cases = {
        // The upscaler file is read when the hires pass starts: after the
        // first pass, before any hires sampling.
        {"model upscaler",
         [](vx::ImageConfig& c) {
             c.hires.enabled    = true;
             c.hires.upscaler   = VX_HIRES_UPSCALER_MODEL;
             c.hires.model_path = "/nonexistent/upscaler.safetensors";
         },
         "load hires model upscaler failed", first_pass_calls},
    };
    for (const Case& c : cases) {
        Engine engine;
        vx::ImageConfig config = small_request(1);
        c.change(config);
        Outcome outcome;
        vx_test::LogCapture log;
        run(engine, config, &outcome);
        EXPECT_EQ(log.count(c.error), 1) << c.name;
        EXPECT_FALSE(outcome.ok) << c.name;
        EXPECT_EQ(outcome.images, nullptr) << c.name;
        EXPECT_EQ(engine.unet->calls.size(), c.unet_calls) << c.name;
    }


    // The negative condition of SenseNova U1.5 needs its own conditioner.
    Engine sensenova;
    EngineInternals::runners(*sensenova).version = VERSION_SENSENOVA_U1_5;
    Outcome no_uncond;
    vx_test::LogCapture log;
    run(sensenova, small_request(1), &no_uncond);
    EXPECT_FALSE(no_uncond.ok);
    EXPECT_EQ(log.count("negative condition of SenseNova U1.5"), 1);
    EXPECT_TRUE(sensenova.unet->calls.empty());

    Engine video;
    EngineInternals::runners(*video).version = VERSION_WAN2;
    Outcome refused;
    vx_test::LogCapture video_log;
    run(video, small_request(1), &refused);
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(video_log.count("cannot be run with generate_image(); use generate_video()"), 1u);
    EXPECT_TRUE(video.unet->calls.empty());
}

TEST(ImagePipeline, ImagesWithoutAnOutPointerAreFreedAndStillSucceed) {
    Engine engine;
    const vx::ImageConfig config = small_request(2);
    std::vector<nlohmann::json> infos;
    int32_t count = -1;
    EXPECT_TRUE(vx::pipeline::generate_image(vx::test::generation(engine.get()), &config, nullptr, &count, &infos));
    EXPECT_EQ(count, 2);
    EXPECT_EQ(infos.size(), 2u);
    EXPECT_FALSE(vx::pipeline::generate_image(nullptr, &config, nullptr, &count, &infos));
    EXPECT_EQ(count, 0);
    EXPECT_TRUE(infos.empty());
}

TEST(ImagePipeline, DecodeRefusesMoreLatentsThanTheBatch) {
    Engine engine;
    const vx::ImageConfig config = small_request(1);
    vx::pipeline::GenerationRequest request(vx::test::generation(engine.get()), &config);
    int32_t count = -1;
    std::vector<vx::Tensor<float>> latents(2, vx::Tensor<float>(vx::TensorShape{8, 8, 4, 1}));
    vx_test::LogCapture log;
    EXPECT_EQ(vx::pipeline::decode_image_outputs(vx::test::generation(engine.get()), request, latents, &count),
              nullptr);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(log.count("expected at most 1 latents, got 2"), 1u);
    EXPECT_EQ(vx::pipeline::decode_image_outputs(vx::test::generation(engine.get()), request, {}, &count), nullptr);
    EXPECT_EQ(log.count("no latent images to decode"), 1u);
    EXPECT_TRUE(engine.vae->decodes.empty());
}

TEST(ImagePipeline, LatentUpscalersResizeToTheTarget) {
    Engine engine;
    vx::ImageConfig config = small_request(1);
    config.hires.enabled   = true;
    for (vx_hires_upscaler_t upscaler :
         {VX_HIRES_UPSCALER_LATENT, VX_HIRES_UPSCALER_LATENT_NEAREST, VX_HIRES_UPSCALER_LATENT_NEAREST_EXACT,
          VX_HIRES_UPSCALER_LATENT_ANTIALIASED, VX_HIRES_UPSCALER_LATENT_BICUBIC,
          VX_HIRES_UPSCALER_LATENT_BICUBIC_ANTIALIASED}) {
        config.hires.upscaler = upscaler;
        vx::pipeline::GenerationRequest request(vx::test::generation(engine.get()), &config);
        vx::Tensor<float> latent(vx::TensorShape{8, 8, 4, 1});
        for (size_t i = 0; i < latent.values().size(); i++) {
            latent.values()[i] = 10.0f + 0.5f * std::sin(static_cast<float>(i));
        }
        vx::Tensor<float> out =
            vx::pipeline::upscale_hires_latent(vx::test::generation(engine.get()), latent, request, nullptr);
        EXPECT_EQ(out.shape(), (vx::TensorShape{16, 16, 4, 1})) << upscaler;
    }
    // The image upscalers go through pixels: decode, resize, encode again
    // (the toy autoencoder encodes without shrinking).
    for (vx_hires_upscaler_t upscaler : {VX_HIRES_UPSCALER_NEAREST, VX_HIRES_UPSCALER_LANCZOS}) {
        config.hires.upscaler = upscaler;
        vx::pipeline::GenerationRequest request(vx::test::generation(engine.get()), &config);
        const int encodes = engine.vae->encodes;
        const size_t decodes = engine.vae->decodes.size();
        vx::Tensor<float> out = vx::pipeline::upscale_hires_latent(
            vx::test::generation(engine.get()), vx::Tensor<float>(vx::TensorShape{8, 8, 4, 1}), request, nullptr);
        EXPECT_EQ(out.shape(), (vx::TensorShape{128, 128, 4, 1})) << upscaler;
        EXPECT_EQ(engine.vae->encodes, encodes + 1);
        EXPECT_EQ(engine.vae->decodes.size(), decodes + 1);
    }
    config.hires.upscaler = VX_HIRES_UPSCALER_MODEL;
    vx::pipeline::GenerationRequest model_request(vx::test::generation(engine.get()), &config);
    EXPECT_TRUE(vx::pipeline::upscale_hires_latent(vx::test::generation(engine.get()),
                                                   vx::Tensor<float>(vx::TensorShape{8, 8, 4, 1}), model_request,
                                                   nullptr)
                    .empty());
}

} // namespace
} // namespace image_pipeline_test

namespace image_pipeline_test {
namespace {

TEST(ImagePipeline, TilingTakesWrapAroundFromTheTiledAxesOnly) {
    Engine engine;
    vx::ImageConfig config          = small_request(1);
    config.width                    = 128;
    config.height                   = 128;
    config.vae_tiling.enabled       = true;
    config.vae_tiling.tile_size_w   = 64;  // 8 latent cells of 16: tiled
    config.vae_tiling.tile_size_h   = 256; // 32 latent cells: one tile
    vx::pipeline::GenerationContext generation(*engine.get());
    vx::pipeline::GenerationRequest request(&generation, &config);
    EngineInternals::switches(*engine).circular_x = true;
    EngineInternals::switches(*engine).circular_y = true;
    {
        vx::pipeline::ImageVaeAxesGuard guard(&generation, config, request);
        // The tiled axis wraps inside the tiled computation, the other in the network.
        EXPECT_FALSE(engine.vae->circular_x);
        EXPECT_TRUE(engine.vae->circular_y);
        EXPECT_TRUE(EngineInternals::switches(*engine).circular_x);
        EXPECT_FALSE(EngineInternals::switches(*engine).circular_y);
    }
    EXPECT_TRUE(EngineInternals::switches(*engine).circular_x);
    EXPECT_TRUE(EngineInternals::switches(*engine).circular_y);

    config.vae_tiling.enabled = false;
    EngineInternals::switches(*engine).circular_y = false;
    {
        vx::pipeline::ImageVaeAxesGuard guard(&generation, config, request);
        EXPECT_TRUE(engine.vae->circular_x);
        EXPECT_FALSE(engine.vae->circular_y);
    }
}

TEST(ImagePipeline, GuidanceDecidesWhichConditionsAreMade) {
    Engine engine;
    vx::ImageConfig config = small_request(1);
    config.sample.guidance.txt_cfg = 1.0f;
    Outcome plain;
    run(engine, config, &plain);
    ASSERT_TRUE(plain.ok);
    ASSERT_EQ(engine.conditioner->calls.size(), 1u);
    EXPECT_EQ(engine.conditioner->calls[0].text, "a red cube");
    const size_t plain_evaluations = engine.unet->calls.size();

    Engine guided;
    vx::ImageConfig negative = small_request(1);
    negative.negative_prompt = "blurry";
    Outcome outcome;
    run(guided, negative, &outcome);
    ASSERT_TRUE(outcome.ok);
    ASSERT_EQ(guided.conditioner->calls.size(), 2u);
    EXPECT_EQ(guided.conditioner->calls[1].text, "blurry");
    // The negative condition adds its own evaluations (or batch entries).
    size_t guided_items = 0;
    for (const spy::Call& call : guided.unet->calls) {
        guided_items += call.x_shape.size() > 3 ? call.x_shape[3] : 1;
    }
    EXPECT_EQ(guided_items, 2 * plain_evaluations);
    // The call ends on the "Ready" stage.
    EXPECT_EQ(EngineInternals::progress(*guided).progress.stage, VX_STAGE_READY);

    // IP-Adapter tokens of an earlier request do not reach this one.
    Engine stale;
    EngineInternals::conditioning(*stale).ipa_cond_tokens = vx::Tensor<float>(vx::TensorShape{4, 2});
    Outcome fresh;
    run(stale, small_request(1), &fresh);
    ASSERT_TRUE(fresh.ok);
    EXPECT_TRUE(EngineInternals::conditioning(*stale).ipa_cond_tokens.empty());

    Engine failing;
    failing.conditioner->fail = true;
    Outcome failed;
    run(failing, small_request(1), &failed);
    EXPECT_FALSE(failed.ok);
    EXPECT_TRUE(failing.unet->calls.empty());
}

} // namespace
} // namespace image_pipeline_test

namespace image_pipeline_test {
namespace {

TEST(ImagePipeline, AnInitImageIsEncodedAndShortensTheSchedule) {
    Engine engine;
    std::vector<uint8_t> pixels(64 * 64 * 3, 128);
    vx::ImageConfig config = small_request(1);
    config.init_image      = vx::Image{64, 64, 3, pixels.data()};
    config.strength        = 0.5f;
    Outcome outcome;
    run(engine, config, &outcome);
    ASSERT_TRUE(outcome.ok);
    EXPECT_EQ(engine.vae->encodes, 1);
    // Half of the 4 steps.
    EXPECT_EQ(engine.unet->calls.size() * 2, evaluations_per_pass());
}

} // namespace
} // namespace image_pipeline_test
