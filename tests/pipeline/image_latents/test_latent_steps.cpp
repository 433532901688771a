// The steps of the latent preparation on their own: channel conversion, the
// image-to-image cut of the schedule, the starting latent, reference resizing
// and the ZoduRuv-U3 image packing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "core/media/image_conversion.h"
#include "core/tensor/tensor_ops.h"
#include "model/diffusion/control.h"
#include "pipeline/image_latents/latent_fakes.h"
#include "runtime/denoiser_schedulers.h"
#include "support/capture.h"
#include "support/generation_context.h"
#include "pipeline/diffusion_engine_internals.h"

using latents_test::config_with_reference;
using latents_test::Context;
using latents_test::image_config;
using latents_test::OwnedImage;
using latents_test::Prepared;
using vx_test::LogCapture;

namespace {

// Values 0, 1, 2, ... in storage order.
vx::Tensor<float> counting(vx::TensorShape shape) {
    vx::Tensor<float> t(shape);
    for (size_t i = 0; i < t.values().size(); ++i) {
        t.values()[i] = static_cast<float>(i);
    }
    return t;
}

TEST(ImageChannels, ConvertsToThreeOrFourChannelsAndRefusesTheRest) {
    const vx::Tensor<float> grey = counting({2, 1, 1, 1});
    const vx::Tensor<float> rgb  = counting({2, 1, 3, 1});
    const vx::Tensor<float> rgba = counting({2, 1, 4, 1});
    struct Case {
        const vx::Tensor<float>* input;
        int channels;
        std::vector<float> expected; // empty: refused
    };
    const Case cases[] = {
        {&grey, 4, {0, 1, 0, 1, 0, 1, 1, 1}},    // repeated into RGB, opaque alpha
        {&rgb, 4, {0, 1, 2, 3, 4, 5, 1, 1}},     // opaque alpha appended
        {&rgba, 3, {0, 1, 2, 3, 4, 5}},          // alpha dropped
        {&rgb, 3, {0, 1, 2, 3, 4, 5}},           // unchanged
        {&rgba, 4, {0, 1, 2, 3, 4, 5, 6, 7}},    // unchanged
        {&grey, 3, {}},
        {&rgb, 1, {}},
    };
    for (const Case& c : cases) {
        LogCapture log;
        const vx::Tensor<float> out = vx::pipeline::ensure_image_tensor_channels(*c.input, c.channels);
        const std::string label = std::to_string(c.input->shape()[2]) + " -> " + std::to_string(c.channels);
        EXPECT_EQ(out.values(), c.expected) << label;
        if (c.expected.empty()) {
            EXPECT_EQ(log.count("cannot convert image tensor from " + std::to_string(c.input->shape()[2]) +
                                " to " + std::to_string(c.channels) + " channels"),
                      1u)
                << label;
        } else {
            EXPECT_EQ(out.shape()[2], c.channels) << label;
        }
    }
    // Two channels reach neither form.
    LogCapture log;
    EXPECT_TRUE(vx::pipeline::ensure_image_tensor_channels(counting({2, 1, 2, 1}), 4).empty());
    EXPECT_EQ(log.count("cannot convert image tensor from 2 to 4 channels"), 1u);
    EXPECT_TRUE(vx::pipeline::ensure_image_tensor_channels({}, 3).empty());
}

// The recording denoiser's schedules fall evenly from 1 to 0.
std::vector<float> even_sigmas(int steps) {
    std::vector<float> s(steps + 1);
    for (int i = 0; i <= steps; ++i) {
        s[i] = 1.0f - static_cast<float>(i) / static_cast<float>(steps);
    }
    return s;
}

TEST(Img2Img, CutsTheScheduleByStrength) {
    struct Case {
        int steps;
        float strength;
        const char* args;
        int expected_steps;    // after the cut
        float expected_first;  // first sigma of the cut schedule
    };
    const Case cases[] = {
        {20, 0.75f, "", 15, 0.75f},  // t_enc 15: the last 16 sigmas
        {20, 1.0f, "", 20, 1.0f},    // the full schedule
        {20, 0.0f, "", 0, 0.0f},     // only the final sigma
        {10, 0.99f, "", 9, 0.9f},    // t_enc would be all steps: one less
        {10, 0.33f, "", 3, 0.3f},    // truncated toward zero
        // The strength as a noise level: the first sigma at or below 0.42 is
        // 0.4 (index 6), so t_enc = 10 - 1 - 6 and the tail starts after it.
        {10, 0.42f, "strength_as_noise_level=true", 3, 0.3f},
        {10, 0.42f, "strength_as_noise_level=true,force_first_sigma=true", 3, 0.42f},
        // A target above every sigma counts as index 0.
        {10, 1.5f, "strength_as_noise_level=true", 10, 1.0f},
        // force_first_sigma alone changes nothing.
        {10, 0.42f, "force_first_sigma=true", 4, 0.4f},
    };
    OwnedImage init(64, 64, 3, 100);
    for (const Case& c : cases) {
        Context context(VERSION_FLUX);
        vx::ImageConfig config = image_config(64, 64);
        config.init_image      = init.image;
        config.sample.steps    = c.steps;
        config.strength        = c.strength;
        config.sample.args     = c.args;
        LogCapture log;
        Prepared p(context, config);
        const std::string label = std::to_string(c.steps) + "/" + std::to_string(c.strength) + "/" + c.args;
        ASSERT_TRUE(p.latents.has_value()) << label;
        EXPECT_EQ(p.plan->sample_steps(), c.expected_steps) << label;
        ASSERT_EQ(p.plan->sigmas.size(), static_cast<size_t>(c.expected_steps + 1)) << label;
        EXPECT_NEAR(p.plan->sigmas[0], c.expected_first, 1e-6f) << label;
        EXPECT_EQ(p.plan->sigmas.back(), 0.0f) << label;
        // The tail of the plan's schedule (apart from a forced first value).
        const std::vector<float> full = even_sigmas(c.steps);
        for (size_t i = 1; i < p.plan->sigmas.size(); ++i) {
            EXPECT_FLOAT_EQ(p.plan->sigmas[i], full[full.size() - p.plan->sigmas.size() + i]) << label;
        }
        EXPECT_EQ(log.count("IMG2IMG"), 1u) << label;
    }
}

// The steps a strength keeps are the decimal product of steps and strength,
// truncated: a strength such as 0.7 is stored a little below its value and
// must not lose a step for it.
TEST(Img2Img, CommonStrengthsKeepTheirWholeStepCount) {
    struct Case {
        int steps;
        float strength;
        int kept;
    };
    const Case cases[] = {
        {10, 0.1f, 1},   {10, 0.2f, 2},   {10, 0.3f, 3},   {10, 0.35f, 3},  {10, 0.45f, 4},
        {10, 0.6f, 6},   {10, 0.65f, 6},  {10, 0.7f, 7},   {10, 0.9f, 9},   {20, 0.15f, 3},
        {20, 0.35f, 7},  {20, 0.45f, 9},  {20, 0.55f, 11}, {20, 0.65f, 13}, {20, 0.7f, 14},
        {20, 0.9f, 18},  {30, 0.1f, 3},   {30, 0.15f, 4},  {30, 0.3f, 9},   {30, 0.35f, 10},
        {30, 0.45f, 13}, {30, 0.55f, 16}, {30, 0.6f, 18},  {30, 0.65f, 19}, {30, 0.7f, 21},
        {30, 0.9f, 27},
    };
    OwnedImage init(64, 64, 3, 100);
    for (const Case& c : cases) {
        Context context(VERSION_FLUX);
        vx::ImageConfig config = image_config(64, 64);
        config.init_image      = init.image;
        config.sample.steps    = c.steps;
        config.strength        = c.strength;
        Prepared p(context, config);
        const std::string label = std::to_string(c.steps) + " x " + std::to_string(c.strength);
        ASSERT_TRUE(p.latents.has_value()) << label;
        EXPECT_EQ(p.plan->sample_steps(), c.kept) << label;
        ASSERT_EQ(p.plan->sigmas.size(), static_cast<size_t>(c.kept + 1)) << label;
        // The cut starts at the sigma the strength names.
        EXPECT_NEAR(p.plan->sigmas[0], static_cast<float>(c.kept) / static_cast<float>(c.steps), 1e-6f) << label;
    }
}

// A flow denoiser whose every schedule is the smoothstep one, whatever the
// shift the request sets.
class SmoothStepDenoiser : public DiscreteFlowDenoiser {
public:
    std::vector<float> get_sigmas(uint32_t n, int, vx_scheduler_t, VXVersion, const char*) override {
        return SmoothStepScheduler().get_sigmas(n, 0.0f, 1.0f, [](float t) { return (t + 1.0f) / 1000.0f; });
    }
};

// Smoothstep drops the repeated first level of a long schedule: the plan
// counts the steps the list holds, and the image-to-image cut counts them too.
TEST(Img2Img, ThePlanCountsTheStepsTheSchedulerListed) {
    const auto denoiser = std::make_shared<SmoothStepDenoiser>();
    Context plain(VERSION_FLUX);
    EngineInternals::denoising(plain.engine).denoiser = denoiser;
    vx::ImageConfig config  = image_config(64, 64);
    config.sample.steps     = 100;
    config.sample.scheduler = VX_SCHEDULER_SMOOTHSTEP;
    Prepared t2i(plain, config);
    ASSERT_TRUE(t2i.latents.has_value());
    const std::vector<float> full = denoiser->get_sigmas(100, 4096, VX_SCHEDULER_SMOOTHSTEP, VERSION_FLUX, nullptr);
    ASSERT_EQ(full.size(), 100u); // 99 steps
    EXPECT_EQ(t2i.plan->sigmas, full);
    EXPECT_EQ(t2i.plan->sample_steps(), 99);
    EXPECT_EQ(t2i.plan->total_steps(), 99);

    // Strength 0.255 of 99 steps keeps 25, from level 74 of the list.
    OwnedImage init(64, 64, 3, 100);
    Context context(VERSION_FLUX);
    EngineInternals::denoising(context.engine).denoiser = denoiser;
    config.init_image       = init.image;
    config.strength         = 0.255f;
    Prepared i2i(context, config);
    ASSERT_TRUE(i2i.latents.has_value());
    EXPECT_EQ(i2i.plan->sample_steps(), 25);
    EXPECT_EQ(i2i.plan->sigmas, std::vector<float>(full.begin() + 74, full.end()));
}

TEST(Img2Img, WarnsAboutInvalidArgumentsAndNeedsAnInitImage) {
    OwnedImage init(64, 64, 3, 100);
    Context context(VERSION_FLUX);
    vx::ImageConfig config = image_config(64, 64);
    config.init_image      = init.image;
    config.strength        = 0.42f;
    config.sample.steps    = 10;
    config.sample.args     = "strength_as_noise_level=maybe,other=1";
    LogCapture log;
    Prepared p(context, config);
    EXPECT_EQ(log.count("ignoring invalid img2img sample arg 'strength_as_noise_level=maybe'"), 1u);
    EXPECT_EQ(log.count("ignoring invalid img2img sample arg"), 1u);
    EXPECT_EQ(p.plan->sample_steps(), 4); // 10 x 0.42, truncated

    // Without an init image the schedule stays whole.
    config.init_image = {};
    Context plain(VERSION_FLUX);
    LogCapture quiet;
    Prepared q(plain, config);
    EXPECT_EQ(q.plan->sample_steps(), 10);
    EXPECT_EQ(q.plan->sigmas.size(), 11u);
    EXPECT_EQ(quiet.count("IMG2IMG"), 0u);
}

TEST(StartingLatent, ZerosEncodedInitLayersAndAnimateDiffFrames) {
    // Text to image: a zero latent of the request's latent size.
    Context flux(VERSION_FLUX);
    Prepared t2i(flux, image_config(64, 32));
    ASSERT_TRUE(t2i.latents.has_value());
    EXPECT_EQ(t2i.latents->init_latent.shape(), (vx::TensorShape{8, 4, 16, 1}));
    EXPECT_TRUE(flux.vae->encoded.empty());

    // Qwen Image Layered: one frame per layer and one for the composite.
    Context layered(VERSION_QWEN_IMAGE_LAYERED);
    vx::ImageConfig config   = image_config(64, 64);
    config.qwen_image_layers = 2;
    Prepared q(layered, config);
    ASSERT_TRUE(q.latents.has_value());
    EXPECT_EQ(q.latents->init_latent.dim(), 5);
    EXPECT_EQ(q.latents->init_latent.shape()[2], 3);

    // AnimateDiff copies the encoded init latent into every frame.
    OwnedImage init("image_latents.init", 64, 64, 3);
    config            = image_config(64, 64);
    config.init_image = init.image;
    Context sd(VERSION_SD1);
    EngineInternals::switches(sd.engine).animatediff_frames = 3;
    Prepared a(sd, config);
    ASSERT_TRUE(a.latents.has_value());
    ASSERT_EQ(a.latents->init_latent.shape(), (vx::TensorShape{8, 8, 4, 3}));
    const vx::Tensor<float> first = vx::ops::slice(a.latents->init_latent, 3, 0, 1);
    EXPECT_EQ(vx::ops::slice(a.latents->init_latent, 3, 2, 3).values(), first.values());
    EXPECT_NE(first.values(), std::vector<float>(first.values().size(), 0.0f));
    // Without an init image the frames are zeros.
    config.init_image = {};
    Context sd_t2i(VERSION_SD1);
    EngineInternals::switches(sd_t2i.engine).animatediff_frames = 3;
    Prepared z(sd_t2i, config);
    EXPECT_EQ(z.latents->init_latent.values(), std::vector<float>(8 * 8 * 4 * 3, 0.0f));
}

TEST(EditModels, WithoutReferenceUseAZeroImageAndTextGuidance) {
    Context context(VERSION_SD1_PIX2PIX);
    vx::ImageConfig config            = image_config(64, 64);
    config.sample.guidance.txt_cfg    = 6.0f;
    config.sample.guidance.img_cfg    = 1.5f;
    LogCapture log;
    Prepared p(context, config);
    ASSERT_TRUE(p.latents.has_value());
    EXPECT_EQ(log.count("This model needs at least one reference image; using an empty reference"), 1u);
    ASSERT_EQ(p.latents->ref_images.size(), 1u);
    EXPECT_EQ(p.latents->ref_images[0].shape(), (vx::TensorShape{64, 64, 3, 1}));
    EXPECT_FLOAT_EQ(p.request->sample.guidance.img_cfg, 6.0f);
    EXPECT_FALSE(p.request->use_img_uncond);
    // The zero image is encoded like a given one and becomes the concat latent.
    ASSERT_EQ(p.latents->ref_latents.size(), 1u);
    EXPECT_EQ(p.latents->concat_latent.shape(), (vx::TensorShape{8, 8, 4, 1}));
}

TEST(ControlImages, ZImageEncodesAControlLatentOnlyWithControlNetWeights) {
    OwnedImage control("image_latents.control", 64, 64, 3);
    vx::ImageConfig config = image_config(64, 64);
    config.control_image   = control.image;
    Context context(VERSION_Z_IMAGE);
    LogCapture log;
    Prepared p(context, config);
    ASSERT_TRUE(p.latents.has_value());
    EXPECT_EQ(log.count("control image provided but the z-image model has no control net; ignoring"), 1u);
    EXPECT_TRUE(p.latents->control_image.empty());
    EXPECT_TRUE(context.vae->encoded.empty());
}

// The control image goes on in pixels; the control type goes to the loaded
// ControlNet, and a type a union ControlNet refuses ends the preparation.
TEST(ControlImages, GoOnInPixelsWithTheirControlType) {
    OwnedImage control("image_latents.control", 64, 64, 4);
    vx::ImageConfig config = image_config(64, 64);
    config.control_image   = control.image;
    config.control_type    = VX_CONTROL_CANNY;
    for (bool with_control_net : {false, true}) {
        Context context(VERSION_SD1);
        if (with_control_net) {
            EngineInternals::runners(context.engine).control_net = std::make_shared<ControlNet>(
                request_test::cpu(), OrderedMap<std::string, TensorStorage>{}, VERSION_SD1, "", nullptr);
        }
        Prepared p(context, config);
        ASSERT_TRUE(p.latents.has_value());
        // An RGBA control image reaches the 3-channel model without alpha.
        EXPECT_EQ(p.latents->control_image.shape(), (vx::TensorShape{64, 64, 3, 1}));
    }

    // A union ControlNet of six control types takes canny and refuses tile.
    Context context(VERSION_SDXL);
    auto union_net             = std::make_shared<ControlNet>(request_test::cpu(), OrderedMap<std::string, TensorStorage>{},
                                                  ControlNetConfig::for_version(VERSION_SDXL, {6, 1}), "", nullptr);
    EngineInternals::runners(context.engine).control_net = union_net;
    {
        Prepared p(context, config);
        EXPECT_TRUE(p.latents.has_value());
        EXPECT_EQ(union_net->control_index, 3);
    }
    config.control_type = VX_CONTROL_TILE;
    LogCapture log;
    Prepared refused(context, config);
    EXPECT_FALSE(refused.latents.has_value());
    EXPECT_EQ(union_net->control_index, 3); // the previous selection is kept
}

TEST(ControlImages, ZImageControlLatentIsTheMeanPaddedTo33Channels) {
    Context context(VERSION_Z_IMAGE, 16);
    vx::Tensor<float> pixels = vx::Tensor<float>::full({32, 16, 3, 1}, 0.5f);
    const vx::Tensor<float> latent = vx::pipeline::encode_control_latent(vx::test::generation(&context.engine), pixels);
    ASSERT_EQ(latent.shape(), (vx::TensorShape{4, 2, 33, 1}));
    // Raw channel k is 0.5 + k / 4; the first 16 (the mean) doubled, then zeros.
    for (int64_t k = 0; k < 33; ++k) {
        const float expected = k < 16 ? 2.0f * (0.5f + 0.25f * k) : 0.0f;
        EXPECT_FLOAT_EQ(latent.values()[k * 8], expected) << k;
    }
    // A tiny autoencoder's output is the latent itself.
    Context tiny(VERSION_Z_IMAGE, 16);
    EngineInternals::runners(tiny.engine).first_stage_model =
        std::make_shared<latents_test::PoolVAE>(VERSION_Z_IMAGE, 8, "taesd");
    const vx::Tensor<float> tiny_latent =
        vx::pipeline::encode_control_latent(vx::test::generation(&tiny.engine), pixels);
    ASSERT_EQ(tiny_latent.shape(), (vx::TensorShape{4, 2, 33, 1}));
    EXPECT_FLOAT_EQ(tiny_latent.values()[15 * 8], 2.0f * (0.5f + 0.25f * 15));
    // More than 33 channels, or a failed encode, is refused.
    for (int failing : {0, 1}) {
        Context wide(VERSION_Z_IMAGE, 40);
        wide.vae->fail_at = failing == 0 ? 0 : -1;
        LogCapture log;
        EXPECT_TRUE(vx::pipeline::encode_control_latent(vx::test::generation(&wide.engine), pixels).empty());
        EXPECT_EQ(log.count("failed to encode control image"), 1u);
    }
}

TEST(ReferenceResize, FollowsTheVersionAndTheReferenceParameters) {
    struct Case {
        const char* label;
        VXVersion version;
        int ref_count;
        RefImageParams params;
        vx::TensorShape encoded; // what the autoencoder received for the first reference
    };
    RefImageParams defaults;
    RefImageParams to_target = defaults;
    to_target.resize_vae_to_target = true;
    RefImageParams single = defaults;
    single.resize_single_ref_to_target = true;
    RefImageParams budget = defaults;
    budget.vae_input_max_pixels = 64 * 64;
    RefImageParams own_size = defaults;
    own_size.resize_before_vae = false;
    RefImageParams vlm = defaults;
    vlm.vlm_use_vae_input = true;
    vlm.pass_to_dit = false;
    RefImageParams vlm_own_size = defaults;
    vlm_own_size.pass_to_vlm = true;
    RefImageParams wide_budget = defaults;
    wide_budget.vae_input_max_pixels = 8192;
    RefImageParams buckets = wide_budget;
    buckets.vae_size_buckets = true;
    // A 200 x 120 reference for a 64 x 96 request.
    const Case cases[] = {
        // 24000 pixels: 200 x 120 rounds to 208 x 128 on the 16 grid.
        {"default", VERSION_FLUX, 1, defaults, {208, 128, 3, 1}},
        // Qwen Image rounds on the 32 grid.
        {"qwen", VERSION_QWEN_IMAGE, 1, defaults, {192, 128, 3, 1}},
        {"to target", VERSION_FLUX, 2, to_target, {64, 96, 3, 1}},
        {"single to target", VERSION_FLUX, 1, single, {64, 96, 3, 1}},
        {"single with two", VERSION_FLUX, 2, single, {208, 128, 3, 1}},
        // sqrt(4096 x 200 / 120) = 82.6 -> 80; x 0.6 = 49.6 -> 48.
        {"budget", VERSION_FLUX, 1, budget, {80, 48, 3, 1}},
        // Qwen Image 2.1 spends the request's pixels: sqrt(6144 x 5 / 3) = 101.2 -> 96, 60.7 -> 64.
        {"qwen 2.1", VERSION_QWEN_IMAGE_2_1, 1, defaults, {96, 64, 4, 1}},
        // 8192 pixels: sqrt(13653) = 116.8 -> 112, 70.1 -> 64; the size
        // buckets of the 16 grid within 10 % of the budget pick 112 x 80.
        {"wide budget", VERSION_FLUX, 1, wide_budget, {112, 64, 3, 1}},
        {"buckets", VERSION_FLUX, 1, buckets, {112, 80, 3, 1}},
        {"vlm input", VERSION_FLUX, 1, vlm, {208, 128, 3, 1}},
        {"vlm own size", VERSION_FLUX, 1, vlm_own_size, {208, 128, 3, 1}},
        {"own size", VERSION_FLUX, 1, own_size, {200, 120, 3, 1}},
        {"pid", VERSION_PID, 1, defaults, {200, 120, 3, 1}},
    };
    for (const Case& c : cases) {
        OwnedImage a("image_latents.ref", 200, 120, 3), b("image_latents.ref_b", 50, 50, 3);
        vx::Image refs[] = {a.image, b.image};
        vx::ImageConfig config = image_config(64, 96);
        config.ref_images      = refs;
        config.ref_image_count = c.ref_count;
        Context context(c.version);
        LogCapture log;
        Prepared p(context, config, c.params);
        ASSERT_TRUE(p.latents.has_value()) << c.label;
        ASSERT_EQ(context.vae->encoded.size(), static_cast<size_t>(c.ref_count)) << c.label;
        EXPECT_EQ(context.vae->encoded[0], c.encoded) << c.label;
        EXPECT_EQ(p.latents->ref_latents.size(), static_cast<size_t>(c.ref_count)) << c.label;
        // The conditioner sees the references at their own size, or as
        // encoded; references only encoded are kept at their encoding size.
        const bool own_size_for_conditioner = c.params.pass_to_vlm && !c.params.vlm_use_vae_input;
        const vx::TensorShape own_size_shape{200, 120, 3, 1};
        EXPECT_EQ(p.latents->ref_images[0].shape(), own_size_for_conditioner ? own_size_shape : c.encoded)
            << c.label;
    }
}

TEST(ReferenceResize, ACancelledGenerationEncodesNoFurtherReference) {
    OwnedImage a("image_latents.ref", 64, 64, 3), b("image_latents.ref_b", 64, 64, 3);
    vx::Image refs[] = {a.image, b.image};
    vx::ImageConfig config = image_config(64, 64);
    config.ref_images      = refs;
    config.ref_image_count = 2;
    struct Case {
        vx_cancel_mode_t mode;
        size_t encoded;
    };
    for (const Case& c : {Case{VX_CANCEL_ALL, 0}, Case{VX_CANCEL_KEEP_COMPLETED, 2}}) {
        Context context(VERSION_FLUX);
        context.engine.set_cancel_flag(c.mode);
        LogCapture log;
        Prepared p(context, config);
        EXPECT_EQ(context.vae->encoded.size(), c.encoded) << c.mode;
        EXPECT_EQ(p.latents.has_value(), c.encoded != 0) << c.mode;
        EXPECT_EQ(log.count("cancelling generation during reference images"), c.encoded == 0 ? 1u : 0u) << c.mode;
    }
}

TEST(ReferenceResize, ATinyReferenceKeepsOneGridStep) {
    // 6 x 4 pixels would round to 0 x 0 on the 16 grid.
    OwnedImage a("image_latents.ref", 6, 4, 3);
    vx::ImageConfig config = config_with_reference(&a.image);
    Context context(VERSION_FLUX);
    Prepared p(context, config);
    ASSERT_TRUE(p.latents.has_value());
    ASSERT_EQ(context.vae->encoded.size(), 1u);
    EXPECT_EQ(context.vae->encoded[0], (vx::TensorShape{16, 16, 3, 1}));
}

TEST(ReferenceResize, NoLatentsWithoutAConsumerAndNoneForHiDream) {
    OwnedImage a("image_latents.ref", 64, 64, 3);
    vx::ImageConfig config = config_with_reference(&a.image);
    RefImageParams vlm_only;
    vlm_only.pass_to_dit = false;
    for (VXVersion version : {VERSION_FLUX, VERSION_HIDREAM_O1}) {
        Context context(version);
        Prepared p(context, config, version == VERSION_FLUX ? vlm_only : RefImageParams{});
        ASSERT_TRUE(p.latents.has_value());
        EXPECT_TRUE(p.latents->ref_latents.empty());
        EXPECT_EQ(p.latents->ref_images.size(), 1u);
    }
}

TEST(ZoduRuvReferences, ResizeOnThe32Grid) {
    struct Case {
        int64_t w, h;
        bool short_side; // resize_short_side_into_range with `limit`, else resize_within_pixel_budget
        int64_t limit;
        int64_t out_w, out_h;
    };
    const Case cases[] = {
        {640, 480, true, 2048, 1376, 1024},   // short side raised to 1024
        {1500, 3000, true, 1024, 1024, 2048}, // short side limited to 1024
        {1100, 1300, true, 2048, 1088, 1312}, // in range: only the grid (1100/32 = 34.4, 1300/32 = 40.6)
        {1040, 1104, true, 2048, 1024, 1088},     // 32.5 -> 32 and 34.5 -> 34: halves to even
        {3000, 2000, false, 1000000, 1216, 832},  // scaled by sqrt(1e6 / 6e6)
        {20, 10, false, 1000000, 32, 32},         // never below one cell
    };
    for (const Case& c : cases) {
        const vx::Tensor<float> image({c.w, c.h, 1, 1});
        const vx::Tensor<float> out = c.short_side ? vx::pipeline::resize_short_side_into_range(image, c.limit)
                                                   : vx::pipeline::resize_within_pixel_budget(image, c.limit);
        EXPECT_EQ(out.shape(), (vx::TensorShape{c.out_w, c.out_h, 1, 1})) << c.w << "x" << c.h;
    }
    // An unchanged size is a copy of the values.
    const vx::Tensor<float> image = counting({64, 32, 3, 1});
    EXPECT_EQ(vx::pipeline::resize_within_pixel_budget(image, 1 << 20).values(), image.values());
}

TEST(ZoduRuvPacking, AppendsTheAudioPlanesAfterTheLatent) {
    const vx::Tensor<float> big = counting({64, 64, 24, 1});
    EXPECT_EQ(vx::pipeline::pack_ph3_image_latent(big, {}).shape(), (vx::TensorShape{64, 64, 1, 25, 1}));
    const vx::Tensor<float> small = counting({8, 8, 1, 24, 1});
    const vx::Tensor<float> packed = vx::pipeline::pack_ph3_image_latent(small, {});
    ASSERT_EQ(packed.shape(), (vx::TensorShape{8, 8, 1, 26, 1}));
    EXPECT_EQ(std::vector<float>(packed.values().begin(), packed.values().begin() + 8 * 8 * 24), small.values());
    EXPECT_EQ(std::vector<float>(packed.values().begin() + 8 * 8 * 24, packed.values().end()),
              std::vector<float>(8 * 8 * 2, 0.0f));

    // The audio part comes from the previous packed latent of another size.
    vx::Tensor<float> previous = counting({4, 4, 1, 32, 1});
    const vx::Tensor<float> repacked = vx::pipeline::pack_ph3_image_latent(small, previous);
    for (int64_t i = 0; i < 128; ++i) {
        ASSERT_EQ(repacked.values()[8 * 8 * 24 + i], previous.values()[4 * 4 * 24 + i]) << i;
    }
}

TEST(ZoduRuvPacking, PreparationPacksLatentMaskAndReferences) {
    OwnedImage ref("image_latents.ref", 640, 480, 3);
    vx::ImageConfig config = config_with_reference(&ref.image);
    {
        Context context(VERSION_R_E3_RAVAV);
        Prepared p(context, config);
        ASSERT_TRUE(p.latents.has_value());
        EXPECT_EQ(p.latents->init_latent.shape(), (vx::TensorShape{4, 4, 1, 24 + 8, 1}));
        EXPECT_EQ(p.latents->denoise_mask.shape(), (vx::TensorShape{4, 4, 1, 1, 1}));
        ASSERT_EQ(p.latents->reference_blocks.size(), 1u);
        EXPECT_EQ(p.latents->reference_blocks[0].kind, 0);
        EXPECT_EQ(p.latents->reference_blocks[0].latent_index, 0);
        EXPECT_EQ(p.latents->reference_blocks[0].audio_index, -1);
        // Encoded within the request's pixels, kept for the conditioner within 1e6.
        EXPECT_EQ(context.vae->encoded[0], (vx::TensorShape{64, 64, 3, 1}));
        EXPECT_EQ(p.latents->ref_images[0].shape(), (vx::TensorShape{640, 480, 3, 1}));
    }
    {
        Context context(VERSION_RORORUV_A3_VEDID, -1, true);
        Prepared p(context, config);
        ASSERT_TRUE(p.latents.has_value());
        EXPECT_EQ(p.latents->init_latent.shape(), (vx::TensorShape{4, 4, 1, 24, 1}));
        EXPECT_EQ(p.latents->reference_blocks.size(), 1u);
        EXPECT_EQ(context.vae->encoded[0], (vx::TensorShape{1376, 1024, 3, 1}));
        EXPECT_EQ(p.latents->ref_images[0].shape(), (vx::TensorShape{1376, 1024, 3, 1}));
        // The latent keeps 0.999 of the encoding and a trace of noise.
        ASSERT_EQ(p.latents->ref_latents.size(), 1u);
        const vx::Tensor<float>& latent = p.latents->ref_latents[0];
        EXPECT_EQ(latent.shape(), (vx::TensorShape{86, 64, 1, 24, 1}));
        const vx::Tensor<float> plain = context.engine.encode_first_stage(
            vx::pipeline::resize_short_side_into_range(vx_image_to_tensor(ref.image, -1, -1, true), 2048));
        ASSERT_EQ(plain.shape(), latent.shape());
        float largest = 0.0f;
        for (size_t i = 0; i < plain.values().size(); ++i) {
            const float trace = latent.values()[i] - 0.999f * plain.values()[i];
            ASSERT_LT(std::fabs(trace), 0.01f) << i;
            largest = std::max(largest, std::fabs(trace));
        }
        EXPECT_GT(largest, 0.001f);
    }
}

} // namespace
