/*
 * Checks how a generation request and its sample plan turn a caller's image or video config into
 * final settings. A test builds a stub engine for a model version, fills in a config, constructs a
 * GenerationRequest and compares the resolved fields. Plan tests then pass that same request to a
 * SamplePlan, so the request has to come first. What the code asks of the denoiser is read back
 * from the engine's recorder, and warnings are read from a log capture. Most tests walk a table of
 * cases, with a trace naming the row that fails.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <limits>
#include <string>
#include <vector>

#include "pipeline/request.h"
#include "registry/model_registry.h"
#include "request_fixture.h"
#include "support/capture.h"
#include "support/generation_context.h"
#include "pipeline/diffusion_engine_internals.h"

using request_test::Engine;
using request_test::StubDiffusionRunner;
using vx::pipeline::GenerationRequest;
using vx::pipeline::SamplePlan;
using vx_test::LogCapture;

namespace {

// Infinity stands for a float the caller left unset. The guidance and eta rows pass it to ask for
// the model's default, which no finite value could do without ruling out a real setting.
constexpr float kUnset = std::numeric_limits<float>::infinity();

// Counts by level and ignores the text. Tests pair it with log.count on the expected message: one
// warning in total and one match means that the right warning came and no other did.
size_t warnings(const LogCapture& log) {
    size_t n = 0;
    for (const auto& line : log.lines()) {
        n += line.level == VX_LOG_WARN ? 1 : 0;
    }
    return n;
}

// One row of the size table: the size asked for, the size the request must end up with, and a
// piece of the warning text. VERSION_COUNT as vae_version names no particular autoencoder version.
struct SizeCase {
    const char* name;
    VXVersion version;
    VXVersion vae_version;
    int32_t width, height;
    int32_t want_width, want_height;
    const char* warning; // null: nothing logged
};

TEST(RequestResolution, SizeAlignment) {
    // Sides are rounded up to a multiple that depends on the model: 1000 becomes 63 * 16 = 1008
    // and 520 becomes 9 * 64 = 576. Near the int32 limit, rounding up would give 2147483648, which
    // does not fit, so the side goes down instead: to 2147483616 for multiple 32 and 2147483584
    // for multiple 64. The other side of such a request still goes up, as 33 does to 64.
    const SizeCase cases[] = {
        {"multiple 16", VERSION_FLUX2, VERSION_COUNT, 1000, 700, 1008, 704,
         "align generation request up 1000x700 to 1008x704 (multiple=16)"},
        {"already aligned", VERSION_FLUX2, VERSION_COUNT, 1024, 704, 1024, 704, nullptr},
        {"UNet multiple 64", VERSION_SD1, VERSION_COUNT, 520, 512, 576, 512,
         "align generation request up 520x512 to 576x512 (multiple=64)"},
        {"autoencoder 16 and down factor 2", VERSION_QWEN_IMAGE_2_1, VERSION_COUNT, 1000, 1000, 1024, 1024,
         "(multiple=32)"},
        {"pixel space", VERSION_PID, VERSION_COUNT, 1001, 999, 1001, 999, nullptr},
        {"pixel space in whole 32-pixel patches", VERSION_HIDREAM_O1, VERSION_COUNT, 1000, 1000, 1024, 1024,
         "align generation request up 1000x1000 to 1024x1024 (multiple=32)"},
        {"32-pixel patches below int32", VERSION_HIDREAM_O1, VERSION_COUNT, std::numeric_limits<int32_t>::max(), 33,
         2147483616, 64, "(multiple=32)"},
        {"MiniT2I is fixed", VERSION_MINIT2I, VERSION_COUNT, 1024, 768, 512, 512,
         "align to fixed size 512x512 for MiniT2I"},
        {"no multiple above int32 goes down", VERSION_SD1, VERSION_COUNT, std::numeric_limits<int32_t>::max(), 64,
         2147483584, 64, "(multiple=64)"},
    };
    for (const SizeCase& c : cases) {
        SCOPED_TRACE(c.name);
        Engine engine(c.version, c.vae_version);
        vx::ImageConfig config;
        config.width  = c.width;
        config.height = c.height;
        // A seed that is not negative is taken as it is, so the request under test draws no random
        // one.
        config.seed   = 1;
        // The capture starts after the engine exists, so nothing logged during engine set-up is
        // counted against the request.
        LogCapture log;
        GenerationRequest request(vx::test::generation(engine.get()), &config);
        EXPECT_EQ(request.width, c.want_width);
        EXPECT_EQ(request.height, c.want_height);
        if (c.warning == nullptr) {
            EXPECT_EQ(warnings(log), 0u);
        } else {
            // Two sides may change, yet a single warning reports both.
            EXPECT_EQ(warnings(log), 1u);
            EXPECT_EQ(log.count(c.warning), 1u);
        }
    }
}

// A negative seed, whether -1 or -5, asks for a random one, while zero is a real seed and must be
// kept. Batch items count up from the resolved seed, so item 2 of seed 5 runs with 7.
TEST(RequestResolution, Seeds) {
    Engine engine(VERSION_SD1);
    vx::ImageConfig config;
    config.seed = -1;
    GenerationRequest random(vx::test::generation(engine.get()), &config);
    EXPECT_GE(random.seed, 0);
    EXPECT_GE(vx::pipeline::resolve_seed(-5), 0);
    EXPECT_EQ(vx::pipeline::resolve_seed(0), 0);
    // Random seeds drawn within one second differ.
    const int64_t a = vx::pipeline::resolve_seed(-1);
    const int64_t b = vx::pipeline::resolve_seed(-1);
    EXPECT_NE(a, b);
    EXPECT_GE(b, 0);
    // The seed is held in 64 bits, but a random draw stays within the range 0 to INT32_MAX. Only a
    // seed given by the caller can be larger.
    EXPECT_LE(b, INT32_MAX);

    config.seed = 5;
    GenerationRequest fixed(vx::test::generation(engine.get()), &config);
    EXPECT_EQ(fixed.seed, 5);
    EXPECT_EQ(fixed.seed_for_batch(0), 5);
    EXPECT_EQ(fixed.seed_for_batch(1), 6);
    EXPECT_EQ(fixed.seed_for_batch(2), 7);

    // A batch offset must not make the seed negative, since a negative seed means random. Past the
    // int64 maximum the sum starts again at zero: offset 1 gives 0 and offset 3 gives 2.
    fixed.seed = std::numeric_limits<int64_t>::max();
    EXPECT_EQ(fixed.seed_for_batch(1), 0);
    EXPECT_EQ(fixed.seed_for_batch(3), 2);
}

// The inputs are the two scales and whether a reference image is attached. The outputs are the
// image scale after resolution and the two flags that say which extra unconditioned passes are
// needed.
struct GuidanceCase {
    const char* name;
    VXVersion version;
    bool ref_images;
    float txt_cfg, img_cfg;
    float want_img_cfg;
    bool want_uncond, want_img_uncond;
    const char* warning; // null: no warning
};

TEST(RequestResolution, GuidanceFlags) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // In these rows want_uncond is true exactly when the text scale differs from the resolved
    // image scale, and want_img_uncond when the resolved image scale is not 1. With both scales at
    // 1.5 the first flag is off and the second on. An unset or NaN image scale becomes 1 without a
    // warning, while a real one on a model that cannot use it becomes 1 with a warning.
    const GuidanceCase cases[] = {
        {"Flux distilled, image scale unset", VERSION_FLUX, false, 1.0f, kUnset, 1.0f, false, false, nullptr},
        {"Flux without references refuses an image scale", VERSION_FLUX, false, 1.0f, 1.5f, 1.0f, false, false,
         "3-conditioning CFG is not supported with this model, disabling it for better performance"},
        {"Flux edit with references", VERSION_FLUX, true, 2.5f, 1.5f, 1.5f, true, true, nullptr},
        {"Flux edit, image scale unset", VERSION_FLUX, true, 3.5f, kUnset, 1.0f, true, false, nullptr},
        {"references do not make SD3 an edit model", VERSION_SD3, true, 4.0f, 2.0f, 1.0f, true, false,
         "3-conditioning CFG is not supported"},
        {"inpaint model", VERSION_SD1_INPAINT, false, 7.0f, kUnset, 1.0f, true, false, nullptr},
        {"UNet edit model", VERSION_SD1_PIX2PIX, false, 7.0f, 1.5f, 1.5f, true, true, nullptr},
        {"image scale equal to text scale", VERSION_SD1_PIX2PIX, false, 1.5f, 1.5f, 1.5f, false, true, nullptr},
        {"control-input model", VERSION_FLUX_CONTROLS, false, 1.0f, 1.0f, 1.0f, false, false, nullptr},
        {"NaN image scale counts as unset", VERSION_SD1, false, 7.0f, nan, 1.0f, true, false, nullptr},
        {"unconditioned", VERSION_SD1, false, 0.0f, kUnset, 1.0f, true, false,
         "unconditioned mode, images won't follow the prompt (use cfg-scale=1 for distilled models)"},
        {"below one", VERSION_SD1, false, 0.5f, kUnset, 1.0f, true, false,
         "cfg value out of expected range may produce unexpected results"},
        {"one is silent", VERSION_SD1, false, 1.0f, kUnset, 1.0f, false, false, nullptr},
    };
    for (const GuidanceCase& c : cases) {
        SCOPED_TRACE(c.name);
        Engine engine(c.version);
        vx::ImageConfig config;
        config.seed                     = 1;
        config.sample.guidance.txt_cfg  = c.txt_cfg;
        config.sample.guidance.img_cfg  = c.img_cfg;
        // Declared outside the if, because the config keeps only a pointer to it and the request
        // is built later. An empty image is enough here: the rows depend on a reference being
        // present, not on its pixels.
        vx::Image ref;
        if (c.ref_images) {
            config.ref_images      = &ref;
            config.ref_image_count = 1;
        }
        LogCapture log;
        GenerationRequest request(vx::test::generation(engine.get()), &config);
        EXPECT_EQ(request.sample.guidance.img_cfg, c.want_img_cfg);
        EXPECT_EQ(request.use_uncond, c.want_uncond);
        EXPECT_EQ(request.use_img_uncond, c.want_img_uncond);
        // The count is checked for silent rows too, so a new warning on a valid combination, such
        // as a text scale of exactly 1, fails the test.
        EXPECT_EQ(warnings(log), c.warning != nullptr ? 1u : 0u);
        if (c.warning != nullptr) {
            EXPECT_EQ(log.count(c.warning), 1u);
        }
    }
}

// Calls the guidance step directly with both flags already true. The step may raise a flag but
// must not clear one, so a flag raised for one guidance config survives a later call for another
// that shares it.
TEST(RequestResolution, GuidanceFlagsAreOnlySetAndCarryThePrefix) {
    Engine engine(VERSION_WAN2);
    vx::GuidanceConfig guidance;
    guidance.txt_cfg     = 0.0f;
    bool use_uncond      = true;
    bool use_img_uncond  = true;
    LogCapture log;
    // The last argument is put in front of the logged text, which is how a message about the
    // high-noise guidance can be told from one about the base guidance.
    GenerationRequest::resolve_guidance(vx::test::generation(engine.get()), &guidance, &use_uncond, &use_img_uncond,
                                        false, "high noise: ");
    EXPECT_TRUE(use_uncond);
    EXPECT_TRUE(use_img_uncond);
    EXPECT_EQ(log.count("high noise: unconditioned mode"), 1u);
}

// VX_SAMPLE_METHOD_COUNT as the method means that the caller chose none, so the model's default
// method is settled first and the eta default then follows from it.
struct EtaCase {
    VXVersion version;
    vx_sample_method_t method;
    float eta;
    float want;
};

TEST(RequestResolution, MethodSchedulerAndEtaDefaults) {
    // Unset eta becomes 1 for the methods here that add noise at each step, the ancestral and SDE
    // ones, and 0 for plain euler and DPMPP2M. VERSION_HIDREAM_O1 with euler_a gets 8 instead, so
    // the model can override the method's default. A finite value such as 0.3 is passed through
    // unchanged, which is why exact float comparison works.
    const EtaCase cases[] = {
        {VERSION_SD1, VX_SAMPLE_METHOD_COUNT, kUnset, 1.0f}, // euler_a
        {VERSION_SD3, VX_SAMPLE_METHOD_COUNT, kUnset, 0.0f}, // euler
        {VERSION_SD1, VX_SAMPLE_METHOD_DPMPP2S_A, kUnset, 1.0f},
        {VERSION_SD1, VX_SAMPLE_METHOD_ER_SDE, kUnset, 1.0f},
        {VERSION_SD1, VX_SAMPLE_METHOD_EULER_A_CFG_PP, kUnset, 1.0f},
        {VERSION_SD1, VX_SAMPLE_METHOD_DPMPP2M_SDE, kUnset, 1.0f},
        {VERSION_SD1, VX_SAMPLE_METHOD_DPMPP2M_SDE_BT, kUnset, 1.0f},
        {VERSION_SD1, VX_SAMPLE_METHOD_DPMPP2M, kUnset, 0.0f},
        {VERSION_SD1, VX_SAMPLE_METHOD_EULER_A, 0.3f, 0.3f},
        {VERSION_HIDREAM_O1, VX_SAMPLE_METHOD_EULER_A, kUnset, 8.0f},
        {VERSION_HIDREAM_O1, VX_SAMPLE_METHOD_EULER, 0.5f, 0.5f},
    };
    for (const EtaCase& c : cases) {
        SCOPED_TRACE(std::string(vx_version_name(c.version)) + " " + vx_sample_method_name(c.method));
        Engine engine(c.version);
        vx::ImageConfig config;
        config.seed          = 1;
        config.sample.method = c.method;
        config.sample.eta    = c.eta;
        GenerationRequest request(vx::test::generation(engine.get()), &config);
        EXPECT_EQ(request.sample.eta, c.want);
    }

    // The method comes before the scheduler in both the inputs and the results, because the
    // scheduler default is derived from the resolved method.
    struct MethodCase {
        VXVersion version;
        vx_sample_method_t method;
        vx_sample_method_t want_method;
        vx_scheduler_t want_scheduler;
    };
    // A method that calls for its own scheduler wins over the model: VERSION_FLUX defaults to
    // VX_SCHEDULER_FLUX, but with LCM or TCD it gets VX_SCHEDULER_LCM, and with DDIM_TRAILING the
    // simple one. VERSION_PID shows the chain: no method given, so LCM is picked, and LCM then
    // picks its scheduler. VERSION_COUNT, which is no model, falls back to euler_a and the
    // discrete scheduler.
    const MethodCase methods[] = {
        {VERSION_SD1, VX_SAMPLE_METHOD_COUNT, VX_SAMPLE_METHOD_EULER_A, VX_SCHEDULER_DISCRETE},
        {VERSION_FLUX, VX_SAMPLE_METHOD_COUNT, VX_SAMPLE_METHOD_EULER, VX_SCHEDULER_FLUX},
        {VERSION_FLUX, VX_SAMPLE_METHOD_LCM, VX_SAMPLE_METHOD_LCM, VX_SCHEDULER_LCM},
        {VERSION_FLUX, VX_SAMPLE_METHOD_TCD, VX_SAMPLE_METHOD_TCD, VX_SCHEDULER_LCM},
        {VERSION_FLUX, VX_SAMPLE_METHOD_DDIM_TRAILING, VX_SAMPLE_METHOD_DDIM_TRAILING, VX_SCHEDULER_SIMPLE},
        {VERSION_PID, VX_SAMPLE_METHOD_COUNT, VX_SAMPLE_METHOD_LCM, VX_SCHEDULER_LCM},
        {VERSION_COUNT, VX_SAMPLE_METHOD_COUNT, VX_SAMPLE_METHOD_EULER_A, VX_SCHEDULER_DISCRETE},
    };
    for (const MethodCase& c : methods) {
        SCOPED_TRACE(vx_version_name(c.version));
        Engine engine(c.version, VERSION_SD1);
        vx::ImageConfig config;
        config.seed          = 1;
        config.sample.method = c.method;
        GenerationRequest request(vx::test::generation(engine.get()), &config);
        EXPECT_EQ(request.sample.method, c.want_method);
        EXPECT_EQ(request.sample.scheduler, c.want_scheduler);
    }

    // An EDM v-prediction model samples on the exponential schedule whatever the method.
    Engine edm(VERSION_SD1);
    EngineInternals::denoising(*edm).denoiser = std::make_shared<EDMVDenoiser>();
    // LCM is the telling method to ask with, since by itself it would select VX_SCHEDULER_LCM. The
    // exponential answer shows that the denoiser type is looked at before the method.
    EXPECT_EQ(vx::pipeline::default_scheduler(vx::test::generation(edm.get()), VX_SAMPLE_METHOD_LCM),
              VX_SCHEDULER_EXPONENTIAL);
    // Without a context there is no model to consult, so the general defaults apply. The method's
    // own rule still holds, and TCD still gets the LCM scheduler.
    EXPECT_EQ(vx::pipeline::default_sample_method(nullptr), VX_SAMPLE_METHOD_EULER_A);
    EXPECT_EQ(vx::pipeline::default_scheduler(nullptr, VX_SAMPLE_METHOD_EULER), VX_SCHEDULER_DISCRETE);
    EXPECT_EQ(vx::pipeline::default_scheduler(nullptr, VX_SAMPLE_METHOD_TCD), VX_SCHEDULER_LCM);

    // A scheduler the caller chose stays.
    Engine flux(VERSION_FLUX);
    vx::ImageConfig config;
    config.seed             = 1;
    config.sample.scheduler = VX_SCHEDULER_KARRAS;
    // The method is left unset here, so without the caller's choice this model would resolve to
    // VX_SCHEDULER_FLUX.
    EXPECT_EQ(GenerationRequest(vx::test::generation(flux.get()), &config).sample.scheduler, VX_SCHEDULER_KARRAS);
}

// Building a request is not free of side effects: it writes the resolved flow shift into the
// engine's denoising state and on to the denoiser. The engine is therefore left with the shift of
// the request built last, first 5.0 and then 2.5.
TEST(RequestResolution, FlowShiftAndTimestepShift) {
    Engine flow(VERSION_SD3);
    // Must be set before the request is built, because the constructor reads it as the fallback
    // for an unset flow shift.
    EngineInternals::denoising(*flow).default_flow_shift = 5.0f;
    vx::ImageConfig config;
    config.seed = 1;
    GenerationRequest unset(vx::test::generation(flow.get()), &config);
    EXPECT_EQ(EngineInternals::denoising(*flow).flow_shift, 5.0f);
    EXPECT_EQ(flow.recorder->shift, 5.0f);
    EXPECT_EQ(unset.sample.flow_shift, 5.0f);

    config.sample.flow_shift = 2.5f;
    GenerationRequest given(vx::test::generation(flow.get()), &config);
    EXPECT_EQ(flow.recorder->shift, 2.5f);
    EXPECT_EQ(given.sample.flow_shift, 2.5f);

    // An eps model has no flow shift: nothing changes.
    Engine eps(VERSION_SD1);
    EngineInternals::denoising(*eps).denoiser = std::make_shared<CompVisDenoiser>();
    // The config still carries the 2.5 set above. The request keeps that number in its own sample
    // settings, while the engine's flow shift stays at infinity, the unset value.
    GenerationRequest on_eps(vx::test::generation(eps.get()), &config);
    EXPECT_TRUE(std::isinf(EngineInternals::denoising(*eps).flow_shift));
    EXPECT_EQ(on_eps.sample.flow_shift, 2.5f);

    config.sample.shifted_timestep = 500;
    {
        LogCapture log;
        GenerationRequest sd1(vx::test::generation(eps.get()), &config);
        // The unsupported setting is dropped to 0 with a warning rather than failing the request.
        // The same config on the SDXL engine below keeps its 500.
        EXPECT_EQ(sd1.sample.shifted_timestep, 0);
        EXPECT_EQ(log.count("timestep shifting is only supported for SDXL models!"), 1u);
    }
    Engine sdxl(VERSION_SDXL);
    GenerationRequest shifted(vx::test::generation(sdxl.get()), &config);
    EXPECT_EQ(shifted.sample.shifted_timestep, 500);
}

// Each row holds a function that changes only the hires fields it is about, so everything else
// keeps the config's default. The wanted size is read only when hires stays enabled, and the zeros
// in the other rows are fillers.
struct HiresCase {
    const char* name;
    VXVersion version;
    std::function<void(vx::HiresConfig&)> set;
    bool want_enabled;
    int32_t want_width, want_height;
    const char* warning; // null: no warning
};

TEST(RequestResolution, Hires) {
    // The base size is 512x768. Scale 1.0009765625 is 1 + 1/1024, giving 512.5 and 768.75, which
    // round to 513 and 769 and then align to 520 and 776. One target side alone is used for both
    // sides, so the base proportions are not kept. Scale 0.0005 gives 0.256 and 0.384, which round
    // to 0 and switch hires off. The huge scale is held at 2147483640, the largest multiple of 8
    // within int32.
    const HiresCase cases[] = {
        {"upscaler None switches off silently", VERSION_SD3,
         [](vx::HiresConfig& h) { h.upscaler = VX_HIRES_UPSCALER_NONE; }, false, 0, 0, nullptr},
        {"unknown upscaler", VERSION_SD3,
         [](vx::HiresConfig& h) { h.upscaler = static_cast<vx_hires_upscaler_t>(10); }, false, 0, 0,
         "hires upscaler '10' is invalid, disabling hires"},
        {"negative upscaler", VERSION_SD3,
         [](vx::HiresConfig& h) { h.upscaler = static_cast<vx_hires_upscaler_t>(-1); }, false, 0, 0,
         "hires upscaler '-1' is invalid, disabling hires"},
        {"model upscaler without a path", VERSION_SD3,
         [](vx::HiresConfig& h) {
             h.upscaler   = VX_HIRES_UPSCALER_MODEL;
             h.model_path = "";
         },
         false, 0, 0, "hires model upscaler requires a model path, disabling hires"},
        {"no scale and no target", VERSION_SD3, [](vx::HiresConfig& h) { h.scale = 0.0f; }, false, 0, 0,
         "hires scale must be positive when no target size is set, disabling hires"},
        {"scale 1.5", VERSION_SD3, [](vx::HiresConfig& h) { h.scale = 1.5f; }, true, 768, 1152, nullptr},
        {"scale rounds halves up, then aligns", VERSION_SD3,
         [](vx::HiresConfig& h) { h.scale = 1.0009765625f; }, true, 520, 776,
         "align hires target up 513x769 to 520x776 (multiple=8)"},
        {"target width alone", VERSION_FLUX2, [](vx::HiresConfig& h) { h.target_width = 1000; }, true, 1008, 1008,
         "align hires target up 1000x1000 to 1008x1008 (multiple=16)"},
        {"target height alone", VERSION_SD3, [](vx::HiresConfig& h) { h.target_height = 640; }, true, 640, 640,
         nullptr},
        {"target below one pixel", VERSION_SD3, [](vx::HiresConfig& h) { h.scale = 0.0005f; }, false, 0, 0,
         "hires target size is not positive, disabling hires"},
        {"huge scale stays within int32", VERSION_SD3, [](vx::HiresConfig& h) { h.scale = 3.0e38f; }, true,
         2147483640, 2147483640, "(multiple=8)"},
    };
    for (const HiresCase& c : cases) {
        SCOPED_TRACE(c.name);
        Engine engine(c.version);
        vx::ImageConfig config;
        config.seed          = 1;
        config.width         = 512;
        config.height        = 768;
        config.hires.enabled = true;
        // Applied after hires is enabled and before the request reads the config, so a row starts
        // from an enabled default and breaks or adjusts it.
        c.set(config.hires);
        LogCapture log;
        GenerationRequest request(vx::test::generation(engine.get()), &config);
        EXPECT_EQ(request.hires.enabled, c.want_enabled);
        if (c.want_enabled) {
            EXPECT_EQ(request.hires.target_width, c.want_width);
            EXPECT_EQ(request.hires.target_height, c.want_height);
        }
        EXPECT_EQ(warnings(log), c.warning != nullptr ? 1u : 0u);
        if (c.warning != nullptr) {
            EXPECT_EQ(log.count(c.warning), 1u);
        }
    }
}

TEST(RequestResolution, HiresClampsAndCustomSigmas) {
    Engine engine(VERSION_SD3);
    float sigmas[5] = {1.0f, 0.75f, 0.5f, 0.25f, 0.0f};
    struct Case {
        int32_t count;
        float* values;
        int32_t want_count;
        bool want_values;
        const char* warning;
    };
    // A bad list is discarded as a whole: the count goes to 0 and the pointer to null, so later
    // code can test either one. One value is not enough because a single step already needs a
    // start and an end sigma.
    const Case cases[] = {
        {-1, sigmas, 0, false, "hires custom sigmas count is negative, ignoring custom sigmas"},
        {2, nullptr, 0, false, "hires custom sigmas count is positive but custom sigmas are null, ignoring custom sigmas"},
        {1, sigmas, 0, false, "hires custom sigmas requires at least two values, ignoring custom sigmas"},
        {5, sigmas, 5, true, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.count);
        vx::ImageConfig config;
        config.seed              = 1;
        config.hires.enabled     = true;
        config.hires.sigmas      = c.values;
        config.hires.sigma_count = c.count;
        LogCapture log;
        GenerationRequest request(vx::test::generation(engine.get()), &config);
        // Unusable sigmas cost only the custom schedule. The hires pass itself stays on and can
        // still compute one.
        EXPECT_TRUE(request.hires.enabled);
        EXPECT_EQ(request.hires.sigma_count, c.want_count);
        EXPECT_EQ(request.hires.sigmas != nullptr, c.want_values);
        EXPECT_EQ(warnings(log), c.warning != nullptr ? 1u : 0u);
        if (c.warning != nullptr) {
            EXPECT_EQ(log.count(c.warning), 1u);
        }
    }

    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Strength ends up between 0.0001 and 1. The schedule length is steps divided by strength, so
    // a strength of zero would have no usable length. NaN needs its own care, because every
    // ordered comparison with it is false and a plain clamp could let it through; it must land on
    // 0.0001.
    const float strengths[][2] = {{5.0f, 1.0f}, {-1.0f, 0.0001f}, {0.0f, 0.0001f}, {nan, 0.0001f}, {0.3f, 0.3f}};
    for (const auto& s : strengths) {
        vx::ImageConfig config;
        config.seed                     = 1;
        config.hires.enabled            = true;
        config.hires.denoising_strength = s[0];
        config.hires.steps              = -3;
        GenerationRequest request(vx::test::generation(engine.get()), &config);
        EXPECT_EQ(request.hires.denoising_strength, s[1]);
        // Negative steps become 0, the value that makes the hires schedule use the base step
        // count.
        EXPECT_EQ(request.hires.steps, 0);
    }
}

TEST(RequestResolution, HiresSchedule) {
    Engine engine(VERSION_SD3);
    vx::SampleConfig sample;
    sample.scheduler = VX_SCHEDULER_SGM_UNIFORM;
    sample.args      = "k=v";
    vx::HiresConfig hires;

    float custom[5] = {0.9f, 0.6f, 0.3f, 0.1f, 0.0f};
    hires.sigmas      = custom;
    hires.sigma_count = 5;
    // Starts at -1, which no schedule produces, so the checks below show that the call wrote to
    // it.
    int32_t scheduler_steps = -1;
    // Custom sigmas are returned as given and the denoiser is not asked, hence zero recorded
    // calls. Five sigmas make four steps, whatever the base count of 20 says.
    EXPECT_EQ(vx::pipeline::make_hires_sigma_schedule(vx::test::generation(engine.get()), hires, sample, 20, 4096,
                                                      &scheduler_steps),
              std::vector<float>(custom, custom + 5));
    EXPECT_EQ(scheduler_steps, 4);
    EXPECT_EQ(engine.recorder->calls, 0);

    // 10 steps at strength 0.5: the last 11 sigmas of a 20-step schedule.
    hires.sigmas             = nullptr;
    hires.sigma_count        = 0;
    hires.steps              = 10;
    hires.denoising_strength = 0.5f;
    // The base count of 30 must lose to the 10 hires steps. Then 10 / 0.5 = 20 scheduler steps
    // give 21 sigmas, and dropping the first 10 leaves 11. The first one kept is the midpoint of
    // the recorder's schedule, 0.5.
    std::vector<float> tail = vx::pipeline::make_hires_sigma_schedule(vx::test::generation(engine.get()), hires, sample,
                                                                      30, 4096, &scheduler_steps);
    EXPECT_EQ(scheduler_steps, 20);
    EXPECT_EQ(engine.recorder->steps, 20u);
    // Sequence length, scheduler, version and args are passed on to the denoiser unchanged, the
    // scheduler and args coming from the sample settings and not from the hires ones.
    EXPECT_EQ(engine.recorder->seq_len, 4096);
    EXPECT_EQ(engine.recorder->scheduler, VX_SCHEDULER_SGM_UNIFORM);
    EXPECT_EQ(engine.recorder->version, VERSION_SD3);
    EXPECT_EQ(engine.recorder->args, "k=v");
    ASSERT_EQ(tail.size(), 11u);
    EXPECT_FLOAT_EQ(tail.front(), 0.5f);
    EXPECT_FLOAT_EQ(tail.back(), 0.0f);

    // Steps unset: the base count; strength 0.3 of 7 steps: 23 scheduler steps.
    hires.steps              = 0;
    hires.denoising_strength = 0.3f;
    // 7 / 0.3 is 23.33, truncated to 23, and the last 8 sigmas cover 7 steps. The step count
    // output is optional, so null is accepted.
    tail = vx::pipeline::make_hires_sigma_schedule(vx::test::generation(engine.get()), hires, sample, 7, 64, nullptr);
    EXPECT_EQ(engine.recorder->steps, 23u);
    EXPECT_EQ(tail.size(), 8u);

    // Full strength: the whole schedule.
    hires.denoising_strength = 1.0f;
    EXPECT_EQ(vx::pipeline::make_hires_sigma_schedule(vx::test::generation(engine.get()), hires, sample, 7, 64,
                                                      &scheduler_steps)
                  .size(),
              8u);
    EXPECT_EQ(scheduler_steps, 7);
}

// The hires schedule is steps / strength long, truncated, with a strength
// stored a little above its decimal value (0.2, 0.4, 0.1) taking no step off.
TEST(RequestResolution, HiresScheduleLengthAtCommonStrengths) {
    Engine engine(VERSION_SD3);
    vx::SampleConfig sample;
    struct Case {
        int32_t steps;
        float strength;
        int32_t schedule;
    };
    // As a float, 0.2 is slightly above 0.2, so 10 / 0.2f comes out just under 50 and bare
    // truncation would give 49. The allowance for this has to stay tiny: 20 / 0.3 = 66.67 must
    // still give 66 and 30 / 0.7 = 42.86 must give 42, where rounding to nearest would give 67 and
    // 43.
    const Case cases[] = {
        {10, 0.1f, 100}, {10, 0.2f, 50}, {10, 0.3f, 33}, {10, 0.4f, 25}, {10, 0.7f, 14},
        {20, 0.3f, 66},  {20, 0.35f, 57}, {20, 0.4f, 50}, {20, 0.8f, 25}, {30, 0.3f, 100},
        {30, 0.6f, 50},  {30, 0.7f, 42},  {30, 0.2f, 150},
    };
    for (const Case& c : cases) {
        vx::HiresConfig hires;
        hires.steps              = c.steps;
        hires.denoising_strength = c.strength;
        int32_t scheduler_steps  = -1;
        const std::vector<float> tail = vx::pipeline::make_hires_sigma_schedule(
            vx::test::generation(engine.get()), hires, sample, 20, 4096, &scheduler_steps);
        const std::string label = std::to_string(c.steps) + " / " + std::to_string(c.strength);
        EXPECT_EQ(scheduler_steps, c.schedule) << label;
        EXPECT_EQ(engine.recorder->steps, static_cast<uint32_t>(c.schedule)) << label;
        // The part that is run depends only on the steps asked for. Strength changes how long the
        // full schedule is, and so how far down it the tail begins.
        EXPECT_EQ(tail.size(), static_cast<size_t>(c.steps + 1)) << label;
    }
    // The length stays within 32 bits.
    vx::HiresConfig huge;
    huge.steps              = 2000000000;
    huge.denoising_strength = 0.0001f;
    int32_t scheduler_steps = 0;
    // 2000000000 / 0.0001 is about 2e13, far beyond int32, so the length stops at the int32
    // maximum. The null context leaves no denoiser to ask for a schedule of that length, and only
    // the reported step count matters here.
    vx::pipeline::make_hires_sigma_schedule(nullptr, huge, sample, 20, 4096, &scheduler_steps);
    EXPECT_EQ(scheduler_steps, std::numeric_limits<int32_t>::max());
}

// Covers the ordinary image plan, with no custom sigmas and no high-noise model. The sequence
// length handed to the denoiser is the number of patches across times the number down, and it can
// shape the schedule.
TEST(SamplePlan, ScheduleAndSequenceLength) {
    struct Case {
        const char* name;
        VXVersion version;
        int patch; // 0: no diffusion model
        int32_t width, height;
        int want_seq_len;
    };
    // One latent cell covers 8 pixels, so 1024 pixels are 128 cells, or 64 patches of size 2. At
    // 1000 pixels a side is 62.5 patches long and must count as 63. Without a diffusion model
    // there is no patch size to read, and 1 is used.
    const Case cases[] = {
        {"no diffusion model: patch 1", VERSION_SD3, 0, 1024, 1024, 128 * 128},
        {"patch 2", VERSION_SD3, 2, 1024, 1024, 64 * 64},
        {"partial patches round up", VERSION_FLUX, 2, 1000, 1000, 63 * 63},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Engine engine(c.version);
        if (c.patch > 0) {
            // Installed before the request and plan are built, since the patch size is taken from
            // the engine's diffusion runner.
            EngineInternals::runners(*engine).diffusion_model = std::make_shared<StubDiffusionRunner>("stub", c.patch);
        }
        vx::ImageConfig config;
        config.seed         = 1;
        config.width        = c.width;
        config.height       = c.height;
        config.sample.steps = 12;
        config.sample.args  = "shift=2";
        GenerationRequest request(vx::test::generation(engine.get()), &config);
        // Created between the request and the plan, so that only the plan's own messages are
        // counted.
        LogCapture log;
        SamplePlan plan(vx::test::generation(engine.get()), &config, request);
        EXPECT_EQ(engine.recorder->seq_len, c.want_seq_len);
        EXPECT_EQ(engine.recorder->steps, 12u);
        EXPECT_EQ(engine.recorder->args, "shift=2");
        EXPECT_EQ(plan.total_steps(), 12);
        EXPECT_EQ(plan.sample_steps(), 12);
        // A schedule has one more sigma than steps, as each step runs from one sigma to the next:
        // 12 steps need 13.
        EXPECT_EQ(plan.sigmas.size(), 13u);
        EXPECT_EQ(request.sample.method, VX_SAMPLE_METHOD_EULER);
        EXPECT_EQ(plan.scheduler, request.sample.scheduler);
        // With no high-noise model, its method is left unresolved instead of being given a
        // default.
        EXPECT_EQ(request.high_noise_sample.method, VX_SAMPLE_METHOD_COUNT);
        EXPECT_EQ(plan.moe_boundary, 0.0f);
        EXPECT_EQ(log.count("sampling using Euler method"), 1u);
    }
}

TEST(SamplePlan, CustomSigmas) {
    Engine engine(VERSION_SD3);
    // Nine sigmas describe eight steps. That is the number the step counts below are measured
    // against.
    float sigmas[9] = {1.0f, 0.9f, 0.8f, 0.6f, 0.5f, 0.4f, 0.2f, 0.1f, 0.0f};
    vx::ImageConfig config;
    config.seed               = 1;
    config.sample.steps       = 20;
    config.sample.sigmas      = sigmas;
    config.sample.sigma_count = 9;
    GenerationRequest request(vx::test::generation(engine.get()), &config);
    LogCapture log;
    SamplePlan plan(vx::test::generation(engine.get()), &config, request);
    EXPECT_EQ(plan.total_steps(), 8);
    EXPECT_EQ(plan.sample_steps(), 8);
    EXPECT_EQ(plan.sigmas, std::vector<float>(sigmas, sigmas + 9));
    EXPECT_EQ(engine.recorder->calls, 0);
    // The 20 steps asked for are corrected in two places, the total and the base sampling count,
    // and each correction logs its own warning.
    EXPECT_EQ(warnings(log), 2u);
    EXPECT_EQ(log.count("total_steps != custom_sigmas_count - 1, set total_steps to 8"), 1u);
    EXPECT_EQ(log.count("total_steps != custom_sigmas_count - 1, set sample_steps to 8"), 1u);

    // Fewer steps than sigmas on an image: the steps follow the sigmas.
    config.sample.steps = 3;
    GenerationRequest fewer(vx::test::generation(engine.get()), &config);
    // An image has no high-noise part to take up the difference, so the base count is raised from
    // 3 to 8. The video case further down keeps its 3 and gives the rest to the high-noise model.
    EXPECT_EQ(SamplePlan(vx::test::generation(engine.get()), &config, fewer).sample_steps(), 8);

    // Matching counts: no warning.
    config.sample.steps = 8;
    GenerationRequest matching(vx::test::generation(engine.get()), &config);
    LogCapture quiet;
    SamplePlan(vx::test::generation(engine.get()), &config, matching);
    EXPECT_EQ(warnings(quiet), 0u);

    // A count without values: the denoiser's schedule.
    config.sample.sigmas = nullptr;
    GenerationRequest no_values(vx::test::generation(engine.get()), &config);
    // The count is still 9 while the pointer is null. The size cannot tell the two sources apart,
    // since 8 computed steps also give 9 sigmas; the recorder's step count on the next line shows
    // that the denoiser made them.
    EXPECT_EQ(SamplePlan(vx::test::generation(engine.get()), &config, no_values).sigmas.size(), 9u);
    EXPECT_EQ(engine.recorder->steps, 8u);
}

// A negative count must not reach the denoiser, where it would turn into a huge number when
// converted to the unsigned step count. The plan is left with no sigmas and one warning is logged.
TEST(SamplePlan, NegativeStepCountHasNoSchedule) {
    Engine engine(VERSION_SD3);
    vx::ImageConfig config;
    config.seed         = 1;
    config.sample.steps = -5;
    GenerationRequest request(vx::test::generation(engine.get()), &config);
    LogCapture log;
    SamplePlan plan(vx::test::generation(engine.get()), &config, request);
    EXPECT_TRUE(plan.sigmas.empty());
    EXPECT_EQ(engine.recorder->calls, 0);
    EXPECT_EQ(warnings(log), 1u);
}

TEST(RequestResolution, ComponentMap) {
    const std::map<std::string, std::string> all = {
        {"model", "m.safetensors"},        {"vae", "vae.safetensors"},
        {"taesd", "taesd.safetensors"},     {"clip_vision", "cv.safetensors"},
        {"control_net", "cn.safetensors"},  {"ip_adapter", "ipa.safetensors"},
        {"photo_maker", "pm.safetensors"},  {"pulid_weights", "pulid.safetensors"},
        {"audio_vae", "avae.safetensors"},  {"audio_encoder", "w2v.safetensors"},
        {"motion_module", "mm.safetensors"}, {"high_noise_diffusion_model", "hn.safetensors"},
    };
    // The models member is walked in key order, so the expected strings are alphabetical. Each
    // name is followed by a space, the last one included.
    auto keys = [](const GenerationRequest& r) {
        std::string out;
        for (const auto& entry : r.models) {
            out += entry.first + " ";
        }
        return out;
    };

    Engine engine(VERSION_SD1);
    engine.record_models(all);
    vx::ImageConfig config;
    config.seed = 1;
    // All twelve components are recorded on the engine, but a plain text prompt uses just two. A
    // component whose input is missing from the config is left out of the request's map.
    EXPECT_EQ(keys(GenerationRequest(vx::test::generation(engine.get()), &config)), "model vae ");

    // Inputs that are present keep their component.
    uint8_t pixel[3] = {};
    vx::Image image{1, 1, 3, pixel};
    // Each input brings back its own component. The clip_vision entry stays out even with an IP
    // adapter image present.
    config.control_image             = image;
    config.ip_adapter_image          = image;
    config.photomaker.id_images      = &image;
    config.photomaker.id_image_count = 1;
    config.pulid.id_embedding_path   = "id.bin";
    EXPECT_EQ(keys(GenerationRequest(vx::test::generation(engine.get()), &config)),
              "control_net ip_adapter model photo_maker pulid_weights vae ");

    // The tiny autoencoder replaces the full one unless it only draws previews.
    vx::ImageConfig plain;
    plain.seed                         = 1;
    EngineInternals::runners(*engine).model_config->has_tae = true;
    // Uses the plain config, because the first one still carries the control, adapter and identity
    // inputs and would add their components to the list.
    EXPECT_EQ(keys(GenerationRequest(vx::test::generation(engine.get()), &plain)), "model taesd ");
    EngineInternals::runners(*engine).model_config->tae_preview_only = true;
    EXPECT_EQ(keys(GenerationRequest(vx::test::generation(engine.get()), &plain)), "model vae ");
    Engine sdxs(VERSION_SDXS_09);
    sdxs.record_models(all);
    EngineInternals::runners(*sdxs).model_config->tae_preview_only = true; // this model always decodes with it
    EXPECT_EQ(keys(GenerationRequest(vx::test::generation(sdxs.get()), &plain)), "model taesd ");
}

// Looks at values that pass straight from config to request, along with the few that are repaired
// on the way: a null prompt becomes an empty string and a negative layer count becomes 0.
TEST(RequestResolution, ImageRecordCopies) {
    Engine engine(VERSION_QWEN_IMAGE_LAYERED);
    vx::ImageConfig config;
    config.seed              = 3;
    config.qwen_image_layers = -2;
    config.prompt            = nullptr;
    config.negative_prompt   = "blurry";
    config.batch_count       = 4;
    config.strength          = 0.4f;
    config.control_type      = VX_CONTROL_CANNY;
    GenerationRequest request(vx::test::generation(engine.get()), &config);
    EXPECT_TRUE(request.layered_output);
    EXPECT_EQ(request.output_layers, 0);
    EXPECT_EQ(request.prompt, "");
    EXPECT_EQ(request.negative_prompt, "blurry");
    EXPECT_EQ(request.batch_count, 4);
    EXPECT_EQ(request.strength, 0.4f);
    EXPECT_EQ(request.control_type, VX_CONTROL_CANNY);
    // The request points at the config's cache settings instead of copying them, so the config has
    // to outlive the request.
    EXPECT_EQ(request.cache, &config.cache);
    // An image request has no frame count, and -1 marks that; a video request has at least one
    // frame.
    EXPECT_EQ(request.video_frames, -1);
    EXPECT_EQ(request.vae_scale_factor, 8);
    EXPECT_EQ(request.diffusion_model_down_factor, 1);
}

// Keeps the frame count asked for apart from the count that will be generated, because alignment
// may change the second but not the first. The warnings list is empty when nothing may be logged.
struct VideoCase {
    const char* name;
    VXVersion version;
    int32_t frames, fps;
    int32_t want_requested, want_frames, want_fps;
    std::vector<const char*> warnings;
};

TEST(RequestResolution, VideoFramesAndRate) {
    // Frame counts follow the model's pattern: 84 falls to 4 * 20 + 1 = 81, 85 already fits as 4 *
    // 21 + 1, and 100 falls to 8 * 12 + 1 = 97. One model rounds up instead, from 6 to 22. A
    // forced frame rate is reported as a warning, but raising zero frames or zero fps to 1 is
    // silent.
    const VideoCase cases[] = {
        {"Wan rounds down to 4k+1", VERSION_WAN2, 84, 16, 84, 81, 16,
         {"align video frames from 84 to 81 for Wan 2.x"}},
        {"Wan keeps 85", VERSION_WAN2, 85, 16, 85, 85, 16, {}},
        {"zero frames ask for one", VERSION_WAN2, 0, 16, 1, 1, 16, {}},
        {"LTX rounds down to 8k+1", VERSION_LTXAV, 100, 24, 100, 97, 24,
         {"align video frames from 100 to 97 for LTXAV"}},
        {"ZoduRuv-U3 rounds up and runs at 24 fps", VERSION_ZODURUV_U3, 6, 30, 6, 22, 24,
         {"ZoduRuv-U3 uses 24 fps; overriding requested fps 30", "align video frames from 6 to 22 for ZoduRuv-U3"}},
        {"S2V runs at 16 fps", VERSION_WAN2_2_S2V, 81, 24, 81, 81, 16,
         {"Wan2.2 S2V uses 16 fps; overriding requested fps 24"}},
        {"fps below one", VERSION_SD3, 5, 0, 5, 5, 1, {}},
    };
    for (const VideoCase& c : cases) {
        SCOPED_TRACE(c.name);
        Engine engine(c.version);
        vx::VideoConfig config;
        config.seed         = 1;
        config.video_frames = c.frames;
        config.fps          = c.fps;
        LogCapture log;
        GenerationRequest request(vx::test::generation(engine.get()), &config);
        // Raising the count to at least one comes before this value is stored, so zero frames are
        // recorded as 1, while 84 stays 84 although only 81 will be generated.
        EXPECT_EQ(request.requested_video_frames, c.want_requested);
        EXPECT_EQ(request.video_frames, c.want_frames);
        EXPECT_EQ(request.fps, c.want_fps);
        EXPECT_EQ(warnings(log), c.warnings.size());
        for (const char* warning : c.warnings) {
            EXPECT_EQ(log.count(warning), 1u) << warning;
        }
    }

    // AnimateDiff: at most 32 frames, and the motion module counts as a component.
    Engine sd1(VERSION_SD1);
    sd1.record_models({{"model", "m"}, {"motion_module", "mm"}, {"control_net", "cn"}});
    EngineInternals::runners(*sd1).model_config->has_motion_module = true;
    vx::VideoConfig config;
    config.seed         = 1;
    config.video_frames = 40;
    // The 40 frames are cut to 32. The control_net entry is recorded on the engine too, but drops
    // out because this config has no control input.
    GenerationRequest animated(vx::test::generation(sd1.get()), &config);
    EXPECT_EQ(animated.video_frames, 32);
    EXPECT_EQ(animated.models.count("motion_module"), 1u);
    EXPECT_EQ(animated.models.count("control_net"), 0u);
}

// A model pair splits the denoising between two networks: the high-noise one runs the first steps
// and the base one finishes. The request resolves the two sets of sample settings separately, and
// the plan decides at which step to switch.
TEST(RequestResolution, VideoHighNoiseModel) {
    Engine engine(VERSION_WAN2);
    EngineInternals::runners(*engine).diffusion_model =
        std::make_shared<StubDiffusionRunner>("Wan2.x-VACE-14B", 2, VideoInputs::ControlVideo);
    EngineInternals::runners(*engine).high_noise_diffusion_model = std::make_shared<StubDiffusionRunner>("wan", 2);
    engine.record_models({{"diffusion_model", "low"}, {"high_noise_diffusion_model", "high"}});
    vx::VideoConfig config;
    config.seed                                 = 1;
    config.width                                = 480;
    config.height                               = 832;
    config.video_frames                         = 81;
    config.sample.steps                         = 10;
    config.sample.flow_shift                    = 8.0f;
    config.sample.scheduler                     = VX_SCHEDULER_SIMPLE;
    config.sample.guidance.txt_cfg              = 3.0f;
    // Only the high-noise scale is below 1, so the out-of-range warning must appear once and carry
    // the high-noise prefix.
    config.high_noise_sample.guidance.txt_cfg   = 0.5f;
    config.high_noise_sample.method             = VX_SAMPLE_METHOD_EULER_A;
    config.moe_boundary                         = 0.875f;
    LogCapture log;
    GenerationRequest request(vx::test::generation(engine.get()), &config);
    EXPECT_TRUE(request.has_high_noise_model);
    EXPECT_TRUE(request.takes_control_video);
    EXPECT_EQ(request.models.count("high_noise_diffusion_model"), 1u);
    EXPECT_TRUE(request.use_uncond);
    EXPECT_TRUE(request.use_high_noise_uncond);
    EXPECT_EQ(log.count("high noise: cfg value out of expected range"), 1u);
    EXPECT_EQ(request.high_noise_sample.guidance.txt_cfg, 0.5f);
    // The high-noise settings name neither a scheduler nor a flow shift, so they take the base
    // ones. Both parts share one run of sigmas, which would not join up if they were built
    // differently.
    EXPECT_EQ(request.high_noise_sample.scheduler, VX_SCHEDULER_SIMPLE);
    EXPECT_EQ(request.high_noise_sample.flow_shift, 8.0f);
    // Eta is not inherited like the scheduler: each part gets the default of its own method.
    EXPECT_EQ(request.high_noise_sample.eta, 1.0f); // euler_a
    EXPECT_EQ(request.sample.eta, 0.0f);            // euler

    SamplePlan plan(vx::test::generation(engine.get()), &config, request);
    EXPECT_EQ(plan.moe_boundary, 0.875f);
    EXPECT_EQ(plan.total_steps(), 10); // the negative high-noise count adds nothing
    ASSERT_EQ(plan.sigmas.size(), 11u);
    // The switch is the first sigma below the boundary: 1.0 and 0.9 are above it.
    EXPECT_EQ(plan.high_noise_sample_steps, 2);
    EXPECT_EQ(log.count("switching from high noise model at step 2"), 1u);
    EXPECT_EQ(log.count("sampling(high noise) using Euler A method"), 1u);

    // A boundary below every sigma leaves the negative count.
    config.moe_boundary = -1.0f;
    // Sigmas end at 0, so none lies below -1 and no switch point is found. The count then keeps
    // its unresolved -1.
    EXPECT_EQ(SamplePlan(vx::test::generation(engine.get()), &config, request).high_noise_sample_steps, -1);

    // Given counts with custom sigmas: the high-noise share follows the sigmas.
    float sigmas[9] = {1.0f, 0.9f, 0.8f, 0.6f, 0.5f, 0.4f, 0.2f, 0.1f, 0.0f};
    config.sample.sigmas            = sigmas;
    config.sample.sigma_count       = 9;
    config.sample.steps             = 3;
    config.high_noise_sample.steps  = 10;
    GenerationRequest custom(vx::test::generation(engine.get()), &config);
    // The boundary is still -1, so the counts decide. Asking for 3 base and 10 high-noise steps
    // makes 13, but nine sigmas allow only 8. The base part keeps its 3 and the high-noise part
    // gets the remaining 8 - 3 = 5.
    SamplePlan split(vx::test::generation(engine.get()), &config, custom);
    EXPECT_EQ(split.total_steps(), 8);
    EXPECT_EQ(split.sample_steps(), 3);
    EXPECT_EQ(split.high_noise_sample_steps, 5);
}

TEST(SamplePlan, VideoSequenceLength) {
    struct Case {
        const char* name;
        VXVersion version;
        int32_t frames;
        int want_seq_len;
    };
    // For some models the latent frames count towards the sequence length: 97 frames give 1 + 96 /
    // 8 = 13, so 16 * 16 cells become 16 * 16 * 13. The second model counts 7 latent frames for
    // its 22. For Wan the 81 frames are ignored and only the 64 * 64 area counts.
    const Case cases[] = {
        {"LTXAV multiplies by 1 + (frames - 1) / 8", VERSION_LTXAV, 97, 16 * 16 * 13},
        {"ZoduRuv-U3 multiplies by its latent frames", VERSION_ZODURUV_U3, 22, 32 * 32 * 7},
        {"Wan does not", VERSION_WAN2, 81, 64 * 64},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Engine engine(c.version);
        vx::VideoConfig config;
        config.seed         = 1;
        config.video_frames = c.frames;
        GenerationRequest request(vx::test::generation(engine.get()), &config);
        SamplePlan plan(vx::test::generation(engine.get()), &config, request);
        EXPECT_EQ(engine.recorder->seq_len, c.want_seq_len);
        EXPECT_EQ(plan.high_noise_sample_steps, 0); // no high-noise model
        // A video plan copies the boundary from the config even without a high-noise model, while
        // an image plan leaves it at 0.
        EXPECT_EQ(plan.moe_boundary, config.moe_boundary);
    }
}

} // namespace
