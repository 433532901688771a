// The sampling driver with a spy diffusion runner: guidance schedules fitted
// to the step count, which conditions each step evaluates, previews and
// progress per step, cancellation, skip-layer guidance, the denoise mask, and
// the schedules and results a pass refuses to turn into a latent.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/callbacks.h"
#include "pipeline/engine_sampling/sampling_fixture.h"
#include "registry/model_registry.h"
#include "support/capture.h"
#include "pipeline/diffusion_engine_internals.h"

namespace {

using sampling_test::even_sigmas;
using sampling_test::filled;
using sampling_test::Pass;
using sampling_test::SamplingTest;
using sampling_test::step_of;

// Every element of t equals value (within 1e-5).
void expect_all(const vx::Tensor<float>& t, float value, const std::string& what) {
    ASSERT_FALSE(t.empty()) << what;
    for (float v : t.values()) {
        ASSERT_NEAR(v, value, 1e-5f) << what;
    }
}

// ---- guidance schedule ----------------------------------------------------------------------

TEST_F(SamplingTest, GuidanceScheduleIsPaddedOrCutToTheStepCount) {
    // Positive output 1 and negative 0 make the guided output the step's scale;
    // Euler from a zero latent then ends at -(sum of the scales) / N. A scale
    // of 1 also leaves out the negative evaluation.
    struct Case {
        int steps;
        std::vector<float> scales; // per step
        const char* log_line;      // expected, or null
        size_t warnings;
    };
    const Case cases[] = {
        {5, {1, 1, 7, 7, 7}, nullptr, 0},
        {7, {1, 1, 7, 7, 7, 3, 3}, "padding guidance_schedule with cfg_scale", 0},
        {3, {1, 1, 7}, "truncating guidance_schedule to match step count", 2},
        {4, {1, 1, 7, 7}, "padding guidance_schedule with cfg_scale", 0},
    };
    for (const Case& c : cases) {
        spy->calls.clear();
        vx_test::LogCapture log;
        Pass p;
        p.args                     = "guidance_schedule=1x2+7x3";
        p.sigmas                   = even_sigmas(c.steps);
        const vx::Tensor<float> out = run(p);
        float sum                  = 0.0f;
        std::set<int> negative_steps;
        std::set<int> expected_negative;
        for (int i = 0; i < c.steps; i++) {
            sum += c.scales[(size_t)i];
            if (c.scales[(size_t)i] != 1.0f) {
                expected_negative.insert(i + 1);
            }
        }
        for (const spy::Call& call : spy->calls) {
            if (call.context == &uncond.c_context) {
                negative_steps.insert(step_of(call, c.steps));
            }
        }
        const std::string what = "steps " + std::to_string(c.steps);
        expect_all(out, -sum / (float)c.steps, what);
        EXPECT_EQ(negative_steps, expected_negative) << what;
        if (c.log_line != nullptr) {
            EXPECT_EQ(log.count(c.log_line), 1u) << what;
        }
        if (c.warnings > 0) {
            EXPECT_EQ(log.count("guidance_schedule length (5) is greater than number of steps (3)"), 1u);
        }
        EXPECT_EQ(log.count("using guidance schedule: [1.000000, 1.000000, 7.000000"), 1u) << what;
    }
}

// ---- which conditions a step evaluates ------------------------------------------------------

TEST_F(SamplingTest, NegativeAndImagePassesRunOnlyWhenTheyCanChangeTheResult) {
    struct Case {
        const char* name;
        float txt_cfg;
        float img_cfg;
        bool with_uncond;
        bool with_img;
        vx_sample_method_t method;
        const char* args;
        size_t negative_calls; // per step
        size_t image_calls;
    };
    const Case cases[] = {
        {"scale 1", 1.0f, 2.0f, true, false, VX_SAMPLE_METHOD_EULER, nullptr, 0, 0},
        {"scale 7", 7.0f, 2.0f, true, false, VX_SAMPLE_METHOD_EULER, nullptr, 1, 0},
        {"scale 1, CFG++", 1.0f, 2.0f, true, false, VX_SAMPLE_METHOD_EULER_CFG_PP, nullptr, 1, 0},
        {"scale 1, APG", 1.0f, 2.0f, true, false, VX_SAMPLE_METHOD_EULER, "apg_momentum=0.5", 1, 0},
        {"image scale equals scale", 3.0f, 3.0f, true, true, VX_SAMPLE_METHOD_EULER, nullptr, 0, 1},
        {"image scale 1", 3.0f, 1.0f, true, true, VX_SAMPLE_METHOD_EULER, nullptr, 1, 0},
        {"both run", 3.0f, 2.0f, true, true, VX_SAMPLE_METHOD_EULER, nullptr, 1, 1},
        {"image only, scale 1", 1.0f, 2.0f, false, true, VX_SAMPLE_METHOD_EULER, nullptr, 0, 0},
        {"image only, scale 3", 3.0f, 2.0f, false, true, VX_SAMPLE_METHOD_EULER, nullptr, 0, 1},
    };
    for (const Case& c : cases) {
        spy->calls.clear();
        guidance.txt_cfg = c.txt_cfg;
        guidance.img_cfg = c.img_cfg;
        Pass p;
        p.method      = c.method;
        p.args        = c.args;
        p.with_uncond = c.with_uncond;
        p.with_img    = c.with_img;
        ASSERT_FALSE(run(p).empty()) << c.name;
        EXPECT_EQ(calls_for(cond), 5u) << c.name;
        EXPECT_EQ(calls_for(uncond), 5u * c.negative_calls) << c.name;
        EXPECT_EQ(calls_for(img_cond), 5u * c.image_calls) << c.name;
    }
}

TEST_F(SamplingTest, GuidanceCombinesThePositiveNegativeAndImageOutputs) {
    // Outputs 1, 0 and -1: guided = img + (neg - img) * img_cfg + (pos - neg) * scale = -1 + 2 + 3 = 4.
    Pass p;
    p.with_img = true;
    expect_all(run(p), -4.0f, "classifier-free with an image condition");
}

// ---- previews and progress ----------------------------------------------------------------

struct PreviewLog {
    std::vector<std::pair<int, bool>> calls; // step, noisy
    static void record(int step, int, const vx_tensor_t* const*, bool noisy, void* data) {
        static_cast<PreviewLog*>(data)->calls.emplace_back(step, noisy);
    }
};

// Latents of the version's 16 channels, so previews can be drawn from them.
class PreviewTest : public SamplingTest {
protected:
    void SetUp() override {
        SamplingTest::SetUp();
        init = filled({4, 4, 16, 1}, 0.0f);
    }
    void TearDown() override {
        vx_set_preview_callback_impl(nullptr, VX_PREVIEW_NONE, 1, false, false, nullptr);
        SamplingTest::TearDown();
    }
};

TEST_F(PreviewTest, IntervalsPickTheStepsToPreview) {
    struct Case {
        int interval;
        bool first_pass;
        std::vector<int> steps;
    };
    const Case cases[] = {
        {3, true, {3, 6, 9}},
        {-4, true, {4}},
        {0, true, {9}},
        {0, false, {}},
        {1, false, {1, 2, 3, 4, 5, 6, 7, 8, 9}},
    };
    for (const Case& c : cases) {
        PreviewLog log;
        vx_set_preview_callback_impl(PreviewLog::record, VX_PREVIEW_PROJ, c.interval, true, false, &log);
        Pass p;
        p.sigmas     = even_sigmas(9);
        p.first_pass = c.first_pass;
        ASSERT_FALSE(run(p).empty());
        std::vector<int> steps;
        for (const auto& [step, noisy] : log.calls) {
            EXPECT_FALSE(noisy);
            steps.push_back(step);
        }
        EXPECT_EQ(steps, c.steps) << "interval " << c.interval << (c.first_pass ? ", first pass" : "");
    }
}

TEST_F(PreviewTest, NoisyAndDenoisedSwitchesChooseTheLatents) {
    PreviewLog log;
    vx_set_preview_callback_impl(PreviewLog::record, VX_PREVIEW_PROJ, 2, true, true, &log);
    Pass p;
    p.sigmas = even_sigmas(4);
    ASSERT_FALSE(run(p).empty());
    const std::vector<std::pair<int, bool>> expected = {{2, true}, {2, false}, {4, true}, {4, false}};
    EXPECT_EQ(log.calls, expected);
}

struct ProgressRecord {
    std::string stage, detail, unit;
    int32_t pass;
    int64_t step, total;
    bool operator==(const ProgressRecord& o) const {
        return stage == o.stage && detail == o.detail && unit == o.unit && pass == o.pass && step == o.step &&
               total == o.total;
    }
};

void record_progress(const vx_generation_progress_t* p, void* data) {
    static_cast<std::vector<ProgressRecord>*>(data)->push_back(
        {p->stage, p->detail, p->unit, p->pass, p->step, p->total});
}

TEST_F(SamplingTest, ProgressIsReportedOncePerStepOfEveryPass) {
    std::vector<ProgressRecord> records;
    EngineInternals::progress(context).progress_callback  = record_progress;
    EngineInternals::progress(context).progress_user_data = &records;

    // Heun numbers its first evaluation of a step negatively and only the last
    // step, ending at 0, has no second one: every step is still reported once.
    Pass p;
    p.method = VX_SAMPLE_METHOD_HEUN;
    p.sigmas = even_sigmas(3);
    ASSERT_FALSE(run(p).empty());
    // A second pass with the high-noise model is labelled and counted apart.
    EngineInternals::runners(context).high_noise_diffusion_model = runner;
    p.method                           = VX_SAMPLE_METHOD_EULER;
    p.sigmas                           = {1.0f, 0.5f};
    ASSERT_FALSE(run(p).empty());

    const std::vector<ProgressRecord> expected = {
        {"sampling", "", "steps", 1, 0, 3},           {"sampling", "", "steps", 1, 1, 3},
        {"sampling", "", "steps", 1, 2, 3},           {"sampling", "", "steps", 1, 3, 3},
        {"sampling", "high_noise", "steps", 2, 0, 1}, {"sampling", "high_noise", "steps", 2, 1, 1},
    };
    EXPECT_EQ(records, expected);
    EXPECT_EQ(EngineInternals::progress(context).progress_index, 2);
}

TEST_F(SamplingTest, NegativelyNumberedLastStepReportsOnlyWhenTheScheduleEndsAtZero) {
    std::vector<ProgressRecord> records;
    EngineInternals::progress(context).progress_callback  = record_progress;
    EngineInternals::progress(context).progress_user_data = &records;
    int64_t timer = 0;
    context.report_sample_progress(-3, 3, false, &timer);
    context.report_sample_progress(-2, 3, true, &timer);
    EXPECT_TRUE(records.empty());
    EXPECT_EQ(timer, 0);
    context.report_sample_progress(-3, 3, true, &timer);
    context.report_sample_progress(2, 3, false, nullptr);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].step, 3);
    EXPECT_EQ(records[1].step, 2);
    EXPECT_NE(timer, 0);
}

// ---- cancellation ---------------------------------------------------------------------------

TEST_F(SamplingTest, CancelAllStopsAtTheNextEvaluationWhileKeepCompletedFinishesThePass) {
    for (const vx_cancel_mode_t mode : {VX_CANCEL_ALL, VX_CANCEL_KEEP_COMPLETED}) {
        spy->calls.clear();
        EngineInternals::progress(context).reset_cancel_flag();
        // Cancelled during the second step's positive evaluation.
        spy->before = [this, mode](size_t index) {
            if (index == 2) {
                context.set_cancel_flag(mode);
            }
            return true;
        };
        vx_test::LogCapture log;
        const vx::Tensor<float> out = run(Pass());
        if (mode == VX_CANCEL_ALL) {
            EXPECT_TRUE(out.empty());
            EXPECT_EQ(spy->calls.size(), 4u); // steps 1 and 2, nothing after
            EXPECT_EQ(log.count("cancelling generation"), 1u);
            EXPECT_EQ(log.count("Diffusion model sampling failed"), 1u);
        } else {
            EXPECT_FALSE(out.empty());
            EXPECT_EQ(spy->calls.size(), 10u);
            EXPECT_EQ(log.count("cancelling generation"), 0u);
        }
    }
}

TEST_F(SamplingTest, AFailedEvaluationFailsThePass) {
    for (size_t failing : {0u, 1u}) { // the positive, then the negative evaluation of step 1
        spy->calls.clear();
        spy->before = [failing](size_t index) { return index != failing; };
        vx_test::LogCapture log;
        EXPECT_TRUE(run(Pass()).empty());
        EXPECT_EQ(spy->calls.size(), failing + 1);
        EXPECT_EQ(log.count("diffusion model compute failed"), 1u);
        EXPECT_EQ(log.count("Diffusion model sampling failed"), 1u);
    }
}

// ---- skip-layer guidance ------------------------------------------------------------------

TEST_F(SamplingTest, SkipLayerGuidanceReRunsThePositiveConditionInsideItsWindow) {
    int layers[]                = {7, 8, 9};
    guidance.slg.layers         = layers;
    guidance.slg.layer_count    = 3;
    guidance.slg.scale          = 2.5f;
    guidance.slg.layer_start    = 0.01f;
    guidance.slg.layer_end      = 0.5f; // 11 sigmas: steps 1 to 4
    const std::vector<int> skip = {7, 8, 9};
    Pass p;
    p.sigmas = even_sigmas(10);
    ASSERT_FALSE(run(p).empty());
    std::set<int> rerun_steps;
    for (const spy::Call& call : spy->calls) {
        if (call.has_skip_layers) {
            EXPECT_EQ(call.context, &cond.c_context);
            EXPECT_EQ(call.skip_layers, skip);
            rerun_steps.insert(step_of(call, 10));
        }
    }
    EXPECT_EQ(rerun_steps, (std::set<int>{1, 2, 3, 4}));
    EXPECT_EQ(spy->calls.size(), 24u);

    // The re-run (output 1 - 3 * 0.25) adds 2.5 * 0.75 to the guided output of those steps.
    spy->calls.clear();
    const vx::Tensor<float> with_slg = run(p);
    guidance.slg.scale               = 0.0f;
    const vx::Tensor<float> without  = run(p);
    expect_all(with_slg - without, -4 * 2.5f * 0.75f / 10.0f, "skip-layer guidance contribution");
}

TEST_F(SamplingTest, SkipLayerGuidanceOfTheNegativePassAndItsRefusal) {
    int layers[]             = {3};
    guidance.slg.layers      = layers;
    guidance.slg.layer_count = 1;
    guidance.slg.layer_start = 0.0f;
    guidance.slg.layer_end   = 1.0f;
    Pass p;
    p.args = "slg_uncond=true";
    ASSERT_FALSE(run(p).empty());
    size_t negative_with_skip = 0;
    for (const spy::Call& call : spy->calls) {
        EXPECT_EQ(call.has_skip_layers, call.context == &uncond.c_context);
        negative_with_skip += call.has_skip_layers ? 1 : 0;
    }
    EXPECT_EQ(negative_with_skip, 5u);

    // A UNet version has no skip-layer support: a warning and plain guidance.
    spy->calls.clear();
    EngineInternals::runners(context).version = VERSION_SD1;
    guidance.slg.scale = 1.0f;
    vx_test::LogCapture log;
    ASSERT_FALSE(run(p).empty());
    EXPECT_EQ(log.count("SLG is incompatible with this model type"), 1u);
    EXPECT_EQ(spy->calls.size(), 5u); // one batched evaluation per step, no re-run
}

TEST_F(SamplingTest, MossImageLeavesBlock22OutOfItsNegativePass) {
    EngineInternals::runners(context).version = VERSION_MOSS_IMAGE;
    ASSERT_FALSE(run(Pass()).empty());
    for (const spy::Call& call : spy->calls) {
        if (call.context == &uncond.c_context) {
            EXPECT_EQ(call.skip_layers, std::vector<int>{22});
        } else {
            EXPECT_FALSE(call.has_skip_layers);
        }
    }
}

TEST_F(SamplingTest, HiDreamNoiseIsScaledByEtaBeforeTheNoiseScaling) {
    // One step of output 1 from sigma 1 to 0 ends at the starting latent minus 1.
    noise = filled({4, 4, 2, 1}, 1.0f);
    Pass p;
    p.sigmas      = {1.0f, 0.0f};
    p.with_uncond = false;
    struct Case {
        VXVersion version;
        float start;
    };
    for (const Case c : {Case{VERSION_HIDREAM_O1, 0.5f}, Case{VERSION_SD3, 1.0f}}) {
        EngineInternals::runners(context).version = c.version;
        eta                       = 0.5f;
        SamplingPassRecord record = this->record(p);
        const vx::Tensor<float> out = context.sample(std::move(record));
        expect_all(out, c.start - 1.0f, vx_version_name(c.version));
    }
}

// ---- denoise mask ------------------------------------------------------------------------

TEST_F(SamplingTest, DenoiseMaskKeepsTheInitLatentWhereItIsZero) {
    init = filled({4, 4, 2, 1}, 0.5f);
    // Mask 0 in the first row of every channel.
    vx::Tensor<float> mask = filled({4, 4, 1, 1}, 1.0f);
    for (int x = 0; x < 4; x++) {
        mask.values()[(size_t)x] = 0.0f;
    }
    Pass p;
    p.mask                       = mask;
    const vx::Tensor<float> out  = run(p);
    ASSERT_FALSE(out.empty());
    p.mask                       = filled({4, 4, 1, 1}, 1.0f); // all ones: no blend
    const vx::Tensor<float> full = run(p);
    for (int c = 0; c < 2; c++) {
        for (int y = 0; y < 4; y++) {
            for (int x = 0; x < 4; x++) {
                const size_t i = (size_t)(x + 4 * (y + 4 * c));
                EXPECT_NEAR(out.values()[i], y == 0 ? 0.5f : full.values()[i], 1e-6f) << x << "," << y << "," << c;
            }
        }
    }
    EXPECT_NEAR(full.values()[0], 0.5f - 3.0f, 1e-5f);

    // A mask that cannot be laid over the latent is refused before sampling.
    spy->calls.clear();
    p.mask = filled({3, 4, 1, 1}, 0.0f);
    vx_test::LogCapture log;
    EXPECT_TRUE(run(p).empty());
    EXPECT_TRUE(spy->calls.empty());
    EXPECT_EQ(log.count("does not fit a latent"), 1u);
}

// ---- schedules and results a pass refuses ---------------------------------------------------

TEST_F(SamplingTest, RepeatedSigmasAreDroppedForEveryMethod) {
    // A repeated level is a step of length 0; the multistep methods divide by its
    // log-distance. Every method samples the schedule without the repeat.
    const std::vector<float> repeated = {1.0f, 0.75f, 0.5f, 0.5f, 0.25f, 0.0f, 0.0f};
    for (int m = 0; m < (int)VX_SAMPLE_METHOD_COUNT; m++) {
        const auto method = (vx_sample_method_t)m;
        spy->x_gain       = 0.3f;
        noise             = filled({4, 4, 2, 1}, 1.0f);
        Pass p;
        p.method = method;
        p.sigmas = repeated;
        vx_test::LogCapture log;
        EngineInternals::denoising(context).sampler_rng->manual_seed(42);
        const vx::Tensor<float> out = run(p);
        ASSERT_FALSE(out.empty()) << vx_sample_method_name(method);
        for (float v : out.values()) {
            ASSERT_TRUE(std::isfinite(v)) << vx_sample_method_name(method);
        }
        EXPECT_EQ(log.count("dropping 2 repeated sigma(s) from the schedule"), 1u) << vx_sample_method_name(method);
        p.sigmas = {1.0f, 0.75f, 0.5f, 0.25f, 0.0f};
        EngineInternals::denoising(context).sampler_rng->manual_seed(42);
        const vx::Tensor<float> reference = run(p);
        for (int64_t i = 0; i < out.numel(); i++) {
            ASSERT_EQ(out.values()[i], reference.values()[i]) << vx_sample_method_name(method);
        }
    }
}

// A dropped repeat takes its guidance entry along: every later entry stays
// with the step it was written for.
TEST_F(SamplingTest, DroppedRepeatsKeepTheGuidanceScheduleOnItsSteps) {
    // Steps 1..6 of the list; step 3 (0.6 -> 0.6) moves nothing and is dropped.
    // Scale 1 leaves out the negative evaluation, so the negative calls show
    // which levels ran at scale 7.
    Pass p;
    p.args   = "guidance_schedule=1x1+9x1+1x1+7x2+1x1";
    p.sigmas = {1.0f, 0.8f, 0.6f, 0.6f, 0.4f, 0.2f, 0.0f};
    vx_test::LogCapture log;
    ASSERT_FALSE(run(p).empty());
    std::set<float> scaled;
    for (const spy::Call& call : spy->calls) {
        if (call.context == &uncond.c_context) {
            scaled.insert(std::round(call.timesteps.at(0)));
        }
    }
    // Entry 2 (9) belongs to the step from 0.8; entries 4 and 5 (7) to 0.6 and 0.4.
    EXPECT_EQ(scaled, (std::set<float>{800.0f, 600.0f, 400.0f}));
    EXPECT_EQ(log.count("dropping 1 repeated sigma(s) from the schedule"), 1u);
}

// A list the samplers cannot use fails before any step, with the reason.
TEST_F(SamplingTest, UnusableSigmaListsAreRefusedBeforeSampling) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        std::vector<float> sigmas;
        const char* error;
    };
    const Case cases[] = {
        {{}, "sampling needs at least one sigma"},
        {{1.0f, 0.5f, 0.7f, 0.0f}, "sigma 2 (0.7) is above sigma 1 (0.5); sigmas must not rise"},
        {{1.0f, 0.0f, 0.5f, 0.0f}, "sigma 2 (0.5) is above sigma 1 (0); sigmas must not rise"},
        {{1.0f, -0.5f}, "sigma 1 is -0.5; sigmas must be finite and not negative"},
        {{1.0f, nan, 0.0f}, "sigma 1 is nan; sigmas must be finite and not negative"},
    };
    for (const Case& c : cases) {
        for (vx_sample_method_t method : {VX_SAMPLE_METHOD_EULER, VX_SAMPLE_METHOD_DPMPP2M, VX_SAMPLE_METHOD_LMS}) {
            spy->calls.clear();
            Pass p;
            p.method = method;
            p.sigmas = c.sigmas;
            vx_test::LogCapture log;
            EXPECT_TRUE(run(p).empty()) << c.error;
            EXPECT_EQ(log.count(c.error), 1u) << c.error;
            EXPECT_TRUE(spy->calls.empty()) << c.error;
        }
    }
}

// Without a sampler generator a pass fails with the reason instead of
// throwing out of the noise draw.
TEST_F(SamplingTest, APassWithoutASamplerGeneratorFails) {
    EngineInternals::denoising(context).sampler_rng = nullptr;
    Pass p;
    p.method = VX_SAMPLE_METHOD_EULER_A;
    vx_test::LogCapture log;
    EXPECT_TRUE(run(p).empty());
    EXPECT_EQ(log.count("sampling needs a sampler generator"), 1u);
    EXPECT_TRUE(spy->calls.empty());
}

// Noise that is not the latent's shape fails the pass instead of broadcasting.
TEST_F(SamplingTest, NoiseOfAnotherShapeFailsThePass) {
    noise = filled({4, 4, 1, 1}, 1.0f);
    vx_test::LogCapture log;
    EXPECT_TRUE(run(Pass()).empty());
    EXPECT_EQ(log.count("noise of shape [4, 4, 1, 1] for a latent of shape [4, 4, 2, 1]"), 1u);
    EXPECT_TRUE(spy->calls.empty());
}

TEST_F(SamplingTest, ALatentThatIsNotFiniteFailsThePass) {
    for (const float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
        spy->spoil = [bad](vx::Tensor<float>& out) { out.values()[5] = bad; };
        vx_test::LogCapture log;
        EXPECT_TRUE(run(Pass()).empty());
        EXPECT_EQ(log.count("values that are not finite"), 1u);
    }
    // An output the size of no latent fails the step instead of broadcasting.
    spy->spoil = [](vx::Tensor<float>& out) { out = filled({3}, 1.0f); };
    vx_test::LogCapture log;
    EXPECT_TRUE(run(Pass()).empty());
    EXPECT_EQ(log.count("Diffusion model sampling failed"), 1u);
}

// A latent the network says it cannot take fails the pass before any step runs.
TEST_F(SamplingTest, ALatentTheNetworkRefusesFailsBeforeTheFirstStep) {
    spy->refuse_latents = "the latent is larger than the network's positional grid";
    vx_test::LogCapture log;
    EXPECT_TRUE(run(Pass()).empty());
    EXPECT_EQ(log.count("the latent is larger than the network's positional grid"), 1u);
    EXPECT_TRUE(spy->calls.empty());
}

TEST_F(SamplingTest, SpectrumIsSwitchedOffForCfgPlusPlusMethods) {
    vx::CacheConfig cache;
    cache.mode                  = VX_CACHE_SPECTRUM;
    cache.spectrum_warmup_steps = 1;
    Pass p;
    p.cache  = &cache;
    p.sigmas = even_sigmas(10);
    ASSERT_FALSE(run(p).empty());
    const size_t forecast_calls = calls_for(cond);
    EXPECT_LT(forecast_calls, 10u); // some steps were forecast

    spy->calls.clear();
    p.method = VX_SAMPLE_METHOD_EULER_CFG_PP;
    vx_test::LogCapture log;
    ASSERT_FALSE(run(p).empty());
    EXPECT_EQ(log.count("Spectrum cache requested but not supported for CFG++ samplers"), 1u);
    EXPECT_EQ(calls_for(cond), 10u);
}

} // namespace
