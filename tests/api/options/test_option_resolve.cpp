/*
 * Checks how vx::api::resolve turns an option object plus an Operation into a vx::OptConfig. The
 * tests build an object with a create function, set values by dotted string keys through the typed
 * setters, resolve, then compare config fields, the returned status and the text from
 * vx_get_last_error. The first three tests cover defaults and where set values land; the last runs
 * a table of rules that depend on several keys or on the operation. Tensor shapes list the channel
 * count first.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "api/option_resolve.h"
#include "option_test_util.h"

using namespace vx_test;
using vx::api::Operation;

// No key is set here, so whatever the config holds afterwards comes from resolve itself. The last
// error must read as an empty string after success.
TEST(OptionResolve, EmptyObjectsResolveToTheRecordDefaults) {
    Opt img(vx_img_gen_opt_create());
    vx::OptConfig config;
    config.image.width = 7; // resolution starts over from the defaults
    ASSERT_EQ(vx::api::resolve(img.get(), Operation::ImageGeneration, config), VX_STATUS_OK);
    EXPECT_EQ(config.image.width, 512);
    EXPECT_EQ(config.image.height, 512);
    EXPECT_EQ(config.image.sample.steps, 20);
    EXPECT_EQ(config.image.seed, -1);
    EXPECT_FLOAT_EQ(config.image.strength, 0.75f);
    // The operation is image generation, yet the records for video upscaling and the upscaler must
    // hold their own defaults too, not just the image record.
    EXPECT_EQ(config.video_upscale.seed, 42);
    EXPECT_EQ(config.video_upscale.fps, 24);
    EXPECT_EQ(config.upscaler.tile_size, 128);
    EXPECT_STREQ(vx_get_last_error(), "");
}

TEST(OptionResolve, DetailingRunHasItsOwnStrengthDefault) {
    Tensor rgba = make_tensor(kU8, {4, 8, 8});
    Opt run(vx_adetail_opt_create());
    // A detailing run is rejected without an input image, so this must be set before the default
    // can be observed.
    ASSERT_EQ(vx_opt_set_tensor(run.get(), "image", rgba.get()), VX_STATUS_OK);
    vx::OptConfig config;
    ASSERT_EQ(vx::api::resolve(run.get(), Operation::DetailingRun, config), VX_STATUS_OK);
    EXPECT_FLOAT_EQ(config.image.strength, 0.4f);
    EXPECT_EQ(config.upscaler.input_image.channels, 4u); // a detailing run takes any channel count
    ASSERT_EQ(vx_opt_set_float(run.get(), "strength", 0.75), VX_STATUS_OK);
    ASSERT_EQ(vx::api::resolve(run.get(), Operation::DetailingRun, config), VX_STATUS_OK);
    EXPECT_FLOAT_EQ(config.image.strength, 0.75f);
}

TEST(OptionResolve, ValuesReachEveryRecordTheyBelongTo) {
    Opt vid(vx_vid_gen_opt_create());
    // The value lies below the 32-bit minimum of -2147483648, so a seed narrowed to 32 bits
    // anywhere on the way would come out different.
    ASSERT_EQ(vx_opt_set_int(vid.get(), "seed", -9000000000LL), VX_STATUS_OK);
    ASSERT_EQ(vx_opt_set_string(vid.get(), "sample.scheduler", "karras"), VX_STATUS_OK);
    ASSERT_EQ(vx_opt_set_int(vid.get(), "sample.steps", 9), VX_STATUS_OK);
    ASSERT_EQ(vx_opt_set_float(vid.get(), "sample.guidance.slg.layer_end", 0.5), VX_STATUS_OK);
    const int32_t layers[] = {7, 8, 9};
    ASSERT_EQ(vx_opt_set_ints(vid.get(), "sample.guidance.slg.layers", layers, 3), VX_STATUS_OK);
    vx::OptConfig config;
    ASSERT_EQ(vx::api::resolve(vid.get(), Operation::VideoGeneration, config), VX_STATUS_OK);
    EXPECT_EQ(config.video.seed, -9000000000LL);
    EXPECT_EQ(config.video.sample.scheduler, VX_SCHEDULER_KARRAS);
    EXPECT_EQ(config.video.sample.steps, 9);
    EXPECT_EQ(config.video.high_noise_sample.steps, -1); // the main keys leave the high-noise pass alone
    EXPECT_FLOAT_EQ(config.video.sample.guidance.slg.layer_end, 0.5f);
    // This asserts rather than expects, so the test stops before index 2 is read from a list that
    // was not filled with three entries.
    ASSERT_EQ(config.video.sample.guidance.slg.layer_count, 3u);
    EXPECT_EQ(config.video.sample.guidance.slg.layers[2], 9);

    // Setting a key again replaces its earlier value, here "karras". The name "auto" resolves to
    // VX_SCHEDULER_COUNT, so code reading the config must handle that value as well as the named
    // schedulers.
    ASSERT_EQ(vx_opt_set_string(vid.get(), "sample.scheduler", "auto"), VX_STATUS_OK);
    ASSERT_EQ(vx::api::resolve(vid.get(), Operation::VideoGeneration, config), VX_STATUS_OK);
    EXPECT_EQ(config.video.sample.scheduler, VX_SCHEDULER_COUNT);

    // One key can feed two records: the context object's diffusion_model_path must show up in both
    // context and video_upscaler. A path that was never set stays a null pointer, not an empty
    // string.
    Opt ctx(vx_ctx_opt_create());
    ASSERT_EQ(vx_opt_set_string(ctx.get(), "diffusion_model_path", "dit.gguf"), VX_STATUS_OK);
    ASSERT_EQ(vx::api::resolve(ctx.get(), Operation::Context, config), VX_STATUS_OK);
    EXPECT_STREQ(config.context.diffusion_model_path, "dit.gguf");
    EXPECT_STREQ(config.video_upscaler.diffusion_model_path, "dit.gguf");
    EXPECT_EQ(config.context.model_path, nullptr);
}

TEST(OptionResolve, CrossFieldRulesPerOperation) {
    Tensor rgb     = make_tensor(kU8, {3, 8, 8});
    Tensor rgba    = make_tensor(kU8, {4, 8, 8});
    Tensor frames3 = make_tensor(kU8, {3, 4, 4, 2});
    Tensor frames4 = make_tensor(kU8, {4, 4, 4, 2});
    using Fill = std::function<void(vx_opt*)>;
    // The ASSERT macros need a function returning void, and on failure they return only from the
    // helper they sit in. A failed setter therefore marks the test as failed, but the rest of the
    // fill and the case still run. The void results also let the fills below chain calls with
    // commas.
    auto f = [](vx_opt* o, const char* k, double v) { ASSERT_EQ(vx_opt_set_float(o, k, v), VX_STATUS_OK); };
    auto i = [](vx_opt* o, const char* k, int64_t v) { ASSERT_EQ(vx_opt_set_int(o, k, v), VX_STATUS_OK); };
    auto s = [](vx_opt* o, const char* k, const char* v) { ASSERT_EQ(vx_opt_set_string(o, k, v), VX_STATUS_OK); };
    auto b = [](vx_opt* o, const char* k) { ASSERT_EQ(vx_opt_set_bool(o, k, true), VX_STATUS_OK); };
    auto t = [](vx_opt* o, const char* k, vx_tensor_t* v) { ASSERT_EQ(vx_opt_set_tensor(o, k, v), VX_STATUS_OK); };

    // One row of the table. The create pointer gives the row its own object, fill sets its keys,
    // and error is the whole expected message, empty for success.
    struct Case {
        const char* name;
        vx_opt* (*create)();
        Operation op;
        Fill fill;
        vx_status_t status;
        const char* error;
    };
    const char* kWindow = "cache: start_percent must precede end_percent";
    const char* kHires  = "hires: enabled hires requires a positive scale or target size";
    // Many rows come in pairs that differ in one setting, to pin where a rule starts to apply.
    // With hires enabled and scale 0, resolving fails, but a target width of 1024 or the upscaler
    // "none" makes it pass. An empty model_path is refused for the detailer and accepted for a
    // context. Rows that set only one end of a window rely on the default for the other: a
    // skip-layer start of 0.3 fails because the default end is lower.
    const Case cases[] = {
        {"reversed cache window, cache off", vx_img_gen_opt_create, Operation::ImageGeneration,
         [&](vx_opt* o) { f(o, "cache.start_percent", 0.9), f(o, "cache.end_percent", 0.1); }, VX_STATUS_OK, ""},
        {"reversed cache window", vx_img_gen_opt_create, Operation::ImageGeneration,
         [&](vx_opt* o) {
             // The same 0.9 and 0.1 pass in the row above; choosing a cache mode is what makes the
             // window count.
             s(o, "cache.mode", "easycache"), f(o, "cache.start_percent", 0.9), f(o, "cache.end_percent", 0.1);
         },
         VX_STATUS_INVALID_ARGUMENT, kWindow},
        {"empty cache window", vx_vid_gen_opt_create, Operation::VideoGeneration,
         [&](vx_opt* o) { s(o, "cache.mode", "easycache"), f(o, "cache.start_percent", 0.95); },
         VX_STATUS_INVALID_ARGUMENT, kWindow},
        {"skip-layer window", vx_adetail_opt_create, Operation::DetailingRun,
         [&](vx_opt* o) { t(o, "image", rgb.get()), f(o, "sample.guidance.slg.layer_start", 0.3); },
         VX_STATUS_INVALID_ARGUMENT, "sample.guidance.slg: layer_start must not exceed layer_end"},
        {"high-noise skip-layer window", vx_vid_gen_opt_create, Operation::VideoGeneration,
         [&](vx_opt* o) {
             // The high-noise pass has its own skip-layer window, and the error must carry its key
             // prefix so the caller can tell it from the main pass. Here 0.5 exceeds 0.2.
             f(o, "high_noise_sample.guidance.slg.layer_start", 0.5), f(o, "high_noise_sample.guidance.slg.layer_end", 0.2);
         },
         VX_STATUS_INVALID_ARGUMENT, "high_noise_sample.guidance.slg: layer_start must not exceed layer_end"},
        {"hires without upscaler", vx_img_gen_opt_create, Operation::ImageGeneration,
         [&](vx_opt* o) { b(o, "hires.enabled"), s(o, "hires.upscaler", "none"), f(o, "hires.scale", 0); }, VX_STATUS_OK,
         ""},
        {"hires without size", vx_img_gen_opt_create, Operation::ImageGeneration,
         [&](vx_opt* o) { b(o, "hires.enabled"), f(o, "hires.scale", 0); }, VX_STATUS_INVALID_ARGUMENT, kHires},
        {"hires with a target width", vx_vid_gen_opt_create, Operation::VideoGeneration,
         [&](vx_opt* o) { b(o, "hires.enabled"), f(o, "hires.scale", 0), i(o, "hires.target_width", 1024); },
         VX_STATUS_OK, ""},
        {"upscaler without model", vx_upscaler_opt_create, Operation::UpscalerSetup, [](vx_opt*) {},
         VX_STATUS_INVALID_ARGUMENT, "model_path: model path is required"},
        {"detailer with empty model", vx_adetailer_opt_create, Operation::DetailerSetup,
         [&](vx_opt* o) { s(o, "model_path", ""); }, VX_STATUS_INVALID_ARGUMENT, "model_path: model path is required"},
        {"context with empty model", vx_ctx_opt_create, Operation::Context, [&](vx_opt* o) { s(o, "model_path", ""); },
         VX_STATUS_OK, ""},
        {"video upscaler without factor", vx_vid_upscaler_opt_create, Operation::VideoUpscalerSetup,
         [&](vx_opt* o) { s(o, "diffusion_model_path", "d"), s(o, "vae_path", "v"); }, VX_STATUS_INVALID_ARGUMENT,
         "diffusion_model_path, vae_path and upscale_factor are required"},
        {"complete video upscaler", vx_vid_upscaler_opt_create, Operation::VideoUpscalerSetup,
         [&](vx_opt* o) { s(o, "diffusion_model_path", "d"), s(o, "vae_path", "v"), i(o, "upscale_factor", 2); },
         VX_STATUS_OK, ""},
        {"upscale without image", vx_upscale_opt_create, Operation::UpscaleRun, [](vx_opt*) {},
         VX_STATUS_INVALID_ARGUMENT, "image: input image is required"},
        {"detailing without image", vx_adetail_opt_create, Operation::DetailingRun, [](vx_opt*) {},
         VX_STATUS_INVALID_ARGUMENT, "image: input image is required"},
        {"upscale of four channels", vx_upscale_opt_create, Operation::UpscaleRun,
         [&](vx_opt* o) { t(o, "image", rgba.get()); }, VX_STATUS_INVALID_ARGUMENT,
         "image: upscaling requires an RGB image"},
        {"upscale of RGB", vx_upscale_opt_create, Operation::UpscaleRun, [&](vx_opt* o) { t(o, "image", rgb.get()); },
         VX_STATUS_OK, ""},
        {"video upscale without frames", vx_vid_upscale_opt_create, Operation::VideoUpscaleRun, [](vx_opt*) {},
         VX_STATUS_INVALID_ARGUMENT, "frames: video upscaling requires nonempty frames"},
        {"video upscale of four channels", vx_vid_upscale_opt_create, Operation::VideoUpscaleRun,
         [&](vx_opt* o) { t(o, "frames", frames4.get()); }, VX_STATUS_INVALID_ARGUMENT,
         "frames: frames must be RGB and have equal dimensions"},
        {"video upscale of RGB", vx_vid_upscale_opt_create, Operation::VideoUpscaleRun,
         [&](vx_opt* o) { t(o, "frames", frames3.get()); }, VX_STATUS_OK, ""},
        // purpose and presence checks come before any value is read
        {"wrong purpose", vx_img_gen_opt_create, Operation::VideoGeneration,
         [&](vx_opt* o) { f(o, "cache.start_percent", 0.9), s(o, "cache.mode", "easycache"); }, VX_STATUS_NOT_APPLICABLE,
         "option object has the wrong purpose for this operation"},
    };
    for (const Case& c : cases) {
        // Adds the row name to failure messages, which would otherwise all point at the same lines
        // below.
        SCOPED_TRACE(c.name);
        Opt opt(c.create());
        c.fill(opt.get());
        vx::OptConfig config;
        // These are expectations, not assertions, so one failing row does not hide the results of
        // later ones.
        EXPECT_EQ(vx::api::resolve(opt.get(), c.op, config), c.status);
        // Rows that succeed after a failing one also check that the earlier message is gone.
        EXPECT_STREQ(vx_get_last_error(), c.error);
    }
    vx::OptConfig config;
    // A null object must be reported as an invalid argument with its own message, which the table
    // cannot cover because its rows always create an object.
    EXPECT_EQ(vx::api::resolve(nullptr, Operation::Context, config), VX_STATUS_INVALID_ARGUMENT);
    EXPECT_STREQ(vx_get_last_error(), "params is required");
}
