// Step caches: skip traces of a scripted 20-step run against an independent
// Python trace (tests/fixtures/sample_cache/generate.py), the runtime's set-up
// and refusals, the sigma ranges, the dispatcher's handling of extra
// evaluations, thresholds, the mask parser and the run summary.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/graph/graph_helpers/helper_graph.h"
#include "runtime/denoiser/denoiser_fixture.h"
#include "runtime/sample_cache.h"
#include "support/capture.h"

using vx_sample::SampleCacheRuntime;
using vx_sample::SampleStepCacheDispatcher;

namespace {

// The arrays are static, so the fixture file is read once, at the first call, and the references
// handed out stay usable until the program ends.
const std::vector<float>& reference(const std::string& name) {
    static const auto arrays = vx_test::read_reference_arrays(VX_TEST_FIXTURES_DIR "/sample_cache/refs.bin");
    return vx_test::reference_array(arrays, name);
}

// Must equal the element count of the 4 x 4 x 4 x 1 latents built below, because the loops index
// their values up to this number.
constexpr int kElements = 64;
constexpr int kSteps    = 20;

// 1 - i/20, ending in 0.
std::vector<float> run_sigmas() {
    std::vector<float> sigmas;
    // Runs to kSteps inclusive and so gives 21 levels for 20 steps: step i also reads sigmas[i +
    // 1].
    for (int i = 0; i <= kSteps; ++i) {
        sigmas.push_back(1.0f - (float)i / (float)kSteps);
    }
    sigmas.back() = 0.0f;
    return sigmas;
}

// A fixed tensor for each conditioning. Key 0 gives multiples of 1/6 in [-1, 1], any other key
// multiples of 1/4 in [-0.75, 0.75]. Element 1, for example, is (7 - 6) / 6 = 1/6 for key 0 and (3
// - 3) / 4 = 0 for key 1.
vx::Tensor<float> pattern(int key) {
    vx::Tensor<float> p({4, 4, 4, 1});
    for (int j = 0; j < kElements; ++j) {
        p.values()[j] = key == 0 ? (float)((j * 7) % 13 - 6) / 6.0f : (float)((j * 3) % 7 - 3) / 4.0f;
    }
    return p;
}

// The scripted network: x * (0.9 - 0.3 sigma) + p_key * (sigma^2 + 0.1).
vx::Tensor<float> scripted_model(int key, const vx::Tensor<float>& x, float sigma) {
    // Both factors change smoothly with sigma: at sigma 1 they are 0.6 and 1.1, at the last
    // evaluated level 0.05 they are 0.885 and 0.1025. The output minus the input therefore moves
    // gradually from step to step, which is what a step cache exploits.
    const float c1            = 0.9f - 0.3f * sigma;
    const float c2            = sigma * sigma + 0.1f;
    const vx::Tensor<float> p = pattern(key);
    vx::Tensor<float> out(x.shape());
    for (int j = 0; j < kElements; ++j) {
        out.values()[j] = x.values()[j] * c1 + p.values()[j] * c2;
    }
    return out;
}

vx::Tensor<float> scaled(vx::Tensor<float> t, float factor) {
    t *= factor;
    return t;
}

// skips holds 1 or 0 for each step, the form of the ".skips" reference arrays, so trace_text can
// print either. model_calls counts conditionings, not steps: a step that is computed in full adds
// 2.
struct RunResult {
    std::vector<float> skips;
    vx::Tensor<float> latent;
    int model_calls = 0;
};

// The engine's use of the caches over one Euler run with two conditionings
// and guidance u + 3 (c - u).
RunResult run_scripted(SampleCacheRuntime& runtime) {
    // A conditioning is handed to the dispatcher as the address of its key. Static storage keeps
    // those two addresses the same in all steps and runs.
    static const int keys[2]        = {0, 1};
    const std::vector<float> sigmas = run_sigmas();
    RunResult result;
    vx::Tensor<float> x({4, 4, 4, 1});
    for (int j = 0; j < kElements; ++j) {
        x.values()[j] = (float)((j * 5) % 11 - 5) * 0.2f;
    }
    for (int i = 0; i < kSteps; ++i) {
        const float sigma = sigmas[i];
        // A new dispatcher is made for each step, while what has to survive between steps lives in
        // the runtime. Step numbers start at 1, since 0 and negative numbers mark extra
        // evaluations that the caches leave alone.
        SampleStepCacheDispatcher dispatcher(runtime, i + 1, sigma);
        vx::Tensor<float> outs[2];
        for (int k = 0; k < 2; ++k) {
            // True means that outs[k] has been filled from the cache. On false the model must run
            // and its output must be given to after_condition with the same key and input, or a
            // later step would have no fresh residual to reuse.
            if (!dispatcher.before_condition(&keys[k], x, &outs[k])) {
                outs[k] = scripted_model(k, x, sigma);
                result.model_calls++;
                dispatcher.after_condition(&keys[k], x, outs[k]);
            }
        }
        // Read after both conditionings have been asked, because the decision to skip is taken
        // inside before_condition.
        result.skips.push_back(dispatcher.is_step_skipped() ? 1.0f : 0.0f);
        // dt is negative, as the levels fall. In the last step it equals -sigma, so x + d * dt
        // comes down to the guided output g, up to rounding. The division by sigma below is
        // defined because the loop stops at level 0.05 and never evaluates level 0.
        const float dt = sigmas[i + 1] - sigma;
        for (int j = 0; j < kElements; ++j) {
            const float c = outs[0].values()[j];
            const float u = outs[1].values()[j];
            // With c = 0.5 and u = 0.4, for example, the guided value is 0.4 + 3 * 0.1 = 0.7.
            const float g = u + 3.0f * (c - u);
            const float d = (x.values()[j] - g) / sigma;
            x.values()[j] = x.values()[j] + d * dt;
        }
    }
    result.latent = x;
    return result;
}

// Apart from the mode, the configuration keeps the defaults of CacheConfig.
// EnabledLinesAndThresholdDefaults depends on that, since its expected lines print those defaults.
vx::CacheConfig cache_config(vx_cache_mode_t mode) {
    vx::CacheConfig config;
    config.mode = mode;
    return config;
}

// Turns the flags into a string such as "00110", so that a mismatch prints both traces whole
// instead of one differing element.
std::string trace_text(const std::vector<float>& skips) {
    std::string text;
    for (float s : skips) {
        text += s != 0.0f ? '1' : '0';
    }
    return text;
}

} // namespace

// Each row configures a runtime, plays the scripted run through it and compares three things:
// which steps were skipped, how often the model ran, and the final latent. The latent matters
// beside the trace, because right decisions with a wrong residual would still leave the trace
// equal.
TEST(SampleCache, ScriptedRunsSkipTheStepsOfTheReferenceTrace) {
    auto flow_shift_1 = std::make_shared<DiscreteFlowDenoiser>(1.0f);
    auto eps          = scaled_linear_denoiser();
    struct TraceCase {
        const char* reference; // array prefix
        vx_cache_mode_t mode;
        VXVersion version;
        // Not owned: it points into one of the two denoisers above, which outlive the loop. The
        // CacheDIT rows pass null, as that scheme takes its sigma range from the sigma list.
        Denoiser* denoiser;
        float threshold; // reuse threshold, or the residual difference threshold of CacheDIT
        // Rows that leave out the trailing members get these values. They agree with the defaults
        // printed in EnabledLinesAndThresholdDefaults, so such rows test the cache as it comes up
        // unconfigured.
        bool relative       = true;
        bool reset          = true;
        float decay         = 1.0f;
        float start_percent = 0.15f, end_percent = 0.95f;
        int fn = 8, bn = 0;
    };
    // Infinity marks a reuse threshold that was not set; the runtime then falls back to the
    // default of the mode, 0.2 for EasyCache and 1.0 for UCache.
    const float unset       = std::numeric_limits<float>::infinity();
    const TraceCase cases[] = {
        {"easycache", VX_CACHE_EASYCACHE, VERSION_FLUX, flow_shift_1.get(), unset},
        {"easycache_wide", VX_CACHE_EASYCACHE, VERSION_FLUX, flow_shift_1.get(), 0.35f, true, true, 1.0f, 0.0f, 1.0f},
        {"ucache", VX_CACHE_UCACHE, VERSION_SD1, eps.get(), unset},
        {"ucache_abs", VX_CACHE_UCACHE, VERSION_SDXL, eps.get(), 0.1f, false, false, 0.5f},
        {"ucache_decay", VX_CACHE_UCACHE, VERSION_SD2, eps.get(), 1.0f, true, false, 0.8f},
        // The three CacheDIT modes decide alike.
        {"cachedit", VX_CACHE_DBCACHE, VERSION_FLUX, nullptr, 0.08f},
        {"cachedit", VX_CACHE_TAYLORSEER, VERSION_SD3, nullptr, 0.08f},
        {"cachedit", VX_CACHE_CACHE_DIT, VERSION_FLUX, nullptr, 0.08f},
        {"cachedit_blocks", VX_CACHE_CACHE_DIT, VERSION_FLUX, nullptr, 0.15f, true, true, 1.0f, 0.15f, 0.95f, 18, 10},
    };
    for (const TraceCase& c : cases) {
        SCOPED_TRACE(std::string(c.reference) + " mode " + std::to_string(c.mode));
        vx::CacheConfig config         = cache_config(c.mode);
        // One threshold column serves all modes: EasyCache and UCache take it from this field, the
        // CacheDIT modes from the next one.
        config.reuse_threshold         = c.threshold;
        config.residual_diff_threshold = c.threshold;
        config.use_relative_threshold  = c.relative;
        config.reset_error_on_compute  = c.reset;
        config.error_decay_rate        = c.decay;
        config.start_percent           = c.start_percent;
        config.end_percent             = c.end_percent;
        // The block counts matter through the threshold. For cachedit_blocks, 18 and 10 give the
        // factor 0.84 that CacheDitThresholdScalesWithComputeBlocks checks, which turns 0.15 into
        // 0.126.
        config.fn_compute_blocks       = c.fn;
        config.bn_compute_blocks       = c.bn;
        SampleCacheRuntime runtime = vx_sample::init_sample_cache_runtime(c.version, &config, c.denoiser, run_sigmas());
        // A refused cache would leave the run uncached, and the comparisons below would then say
        // nothing about the decisions, so the test stops here.
        ASSERT_NE(runtime.scheme, vx_sample::SAMPLE_CACHE_NONE);
        const RunResult run = run_scripted(runtime);

        const std::vector<float>& expected = reference(std::string(c.reference) + ".skips");
        EXPECT_EQ(trace_text(run.skips), trace_text(expected));
        int skipped = 0;
        for (float s : expected) {
            skipped += s != 0.0f;
        }
        // A skipped step runs the model for neither conditioning.
        EXPECT_EQ(run.model_calls, 2 * (kSteps - skipped));
        expect_sigmas_near(run.latent.values(), reference(std::string(c.reference) + ".latent"), "latent", 1e-4);
    }
}

// Each refusal must leave the runtime off and log exactly one warning. It is not an error for the
// caller, who can go on and sample without a cache.
TEST(SampleCache, RuntimeRefusesUnsupportedVersionsAndBadRanges) {
    auto denoiser = scaled_linear_denoiser();
    struct RefusalCase {
        vx_cache_mode_t mode;
        VXVersion version;
        float start, end;
        bool use_denoiser;
        const char* warning; // null: the cache comes up
    };
    // The percent rows mark the accepted range: start lies below end and both lie in [0, 1]. Equal
    // ends are refused, as are -0.1 and 1.1, while the full range from 0 to 1 is accepted in the
    // last row.
    const RefusalCase cases[] = {
        {VX_CACHE_EASYCACHE, VERSION_SD1, 0.15f, 0.95f, true, "EasyCache requested but not supported"},
        {VX_CACHE_EASYCACHE, VERSION_FLUX, 0.15f, 0.95f, false, "EasyCache requested but could not be initialized"},
        {VX_CACHE_UCACHE, VERSION_SVD, 0.15f, 0.95f, true, "UCache requested but not supported for this model type"},
        {VX_CACHE_UCACHE, VERSION_FLUX, 0.15f, 0.95f, true, "UCache requested but not supported"},
        {VX_CACHE_UCACHE, VERSION_SD1, 0.15f, 0.95f, false, "UCache requested but could not be initialized"},
        {VX_CACHE_DBCACHE, VERSION_SDXL, 0.15f, 0.95f, true, "CacheDIT requested but not supported"},
        {VX_CACHE_CACHE_DIT, VERSION_SVD, 0.15f, 0.95f, true, "CacheDIT requested but not supported"},
        {VX_CACHE_SPECTRUM, VERSION_SVD, 0.15f, 0.95f, true, "Spectrum requested but not supported"},
        {VX_CACHE_SPECTRUM, VERSION_COUNT, 0.15f, 0.95f, true, "Spectrum requested but not supported"},
        {VX_CACHE_EASYCACHE, VERSION_FLUX, 0.5f, 0.5f, true, "invalid percent range (start=0.500, end=0.500)"},
        {VX_CACHE_UCACHE, VERSION_SD1, 1.0f, 1.0f, true, "invalid percent range"},
        {VX_CACHE_UCACHE, VERSION_SD1, 0.0f, 0.0f, true, "invalid percent range"},
        {VX_CACHE_UCACHE, VERSION_SD1, -0.1f, 0.5f, true, "invalid percent range"},
        {VX_CACHE_UCACHE, VERSION_SD1, 0.2f, 1.1f, true, "invalid percent range"},
        // CacheDIT and Spectrum do not read the percents.
        {VX_CACHE_DBCACHE, VERSION_FLUX, 0.9f, 0.1f, false, nullptr},
        {VX_CACHE_SPECTRUM, VERSION_SD1, 0.9f, 0.1f, false, nullptr},
        {VX_CACHE_SPECTRUM, VERSION_WAN2, 0.15f, 0.95f, false, nullptr},
        {VX_CACHE_UCACHE, VERSION_SDXL_SSD1B, 0.0f, 1.0f, true, nullptr},
    };
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(std::string("mode ") + std::to_string(c.mode) + " version " + std::to_string(c.version));
        // Created inside the loop and before the set-up call, so that it holds the lines of this
        // one case and the count of 1 below is meaningful.
        vx_test::LogCapture log;
        vx::CacheConfig config           = cache_config(c.mode);
        config.start_percent             = c.start;
        config.end_percent               = c.end;
        const SampleCacheRuntime runtime = vx_sample::init_sample_cache_runtime(
            c.version, &config, c.use_denoiser ? denoiser.get() : nullptr, run_sigmas());
        // Spectrum is reported by its own flag and not by a scheme value, so both have to be
        // looked at to tell whether a cache came up.
        const bool on = runtime.scheme != vx_sample::SAMPLE_CACHE_NONE || runtime.spectrum_enabled;
        if (c.warning == nullptr) {
            EXPECT_TRUE(on);
            continue;
        }
        EXPECT_FALSE(on);
        // Fatal on a mismatch, because the checks after it read lines()[0].
        ASSERT_EQ(log.lines().size(), 1u);
        EXPECT_EQ(log.lines()[0].level, VX_LOG_WARN);
        EXPECT_NE(log.lines()[0].text.find(c.warning), std::string::npos) << log.lines()[0].text;
    }
    // No configuration, mode 0 and modes past the table leave the run uncached without a word.
    vx_test::LogCapture log;
    // The capture above spans these three modes and the null configuration below, so the single
    // check at the end covers the silence of all four calls.
    for (int mode : {0, 7, -1}) {
        vx::CacheConfig config = cache_config((vx_cache_mode_t)mode);
        const SampleCacheRuntime runtime =
            vx_sample::init_sample_cache_runtime(VERSION_FLUX, &config, denoiser.get(), run_sigmas());
        EXPECT_EQ(runtime.scheme, vx_sample::SAMPLE_CACHE_NONE);
        EXPECT_FALSE(runtime.spectrum_enabled);
    }
    EXPECT_EQ(vx_sample::init_sample_cache_runtime(VERSION_FLUX, nullptr, denoiser.get(), {}).scheme,
              vx_sample::SAMPLE_CACHE_NONE);
    EXPECT_TRUE(log.lines().empty());
}

TEST(SampleCache, EnabledLinesAndThresholdDefaults) {
    auto flow         = std::make_shared<DiscreteFlowDenoiser>(1.0f);
    auto eps          = scaled_linear_denoiser();
    const float unset = std::numeric_limits<float>::infinity();
    struct LineCase {
        vx_cache_mode_t mode;
        VXVersion version;
        // Infinity asks for the default of the mode, and a negative value is raised to 0: -3 is
        // logged as 0.000.
        float reuse_threshold;
        const char* line;
    };
    const LineCase cases[] = {
        {VX_CACHE_EASYCACHE, VERSION_FLUX, unset, "EasyCache enabled - threshold: 0.200, start: 0.15, end: 0.95"},
        {VX_CACHE_EASYCACHE, VERSION_FLUX, -3.0f, "EasyCache enabled - threshold: 0.000, start: 0.15, end: 0.95"},
        {VX_CACHE_UCACHE, VERSION_SD1, unset,
         "UCache enabled - threshold: 1.000, start: 0.15, end: 0.95, decay: 1.00, relative: true, reset: true"},
        {VX_CACHE_UCACHE, VERSION_SD1, -1.0f,
         "UCache enabled - threshold: 0.000, start: 0.15, end: 0.95, decay: 1.00, relative: true, reset: true"},
        {VX_CACHE_DBCACHE, VERSION_FLUX, unset,
         "CacheDIT enabled - mode: DBCache, Fn: 8, Bn: 0, threshold: 0.080, warmup: 8"},
        {VX_CACHE_TAYLORSEER, VERSION_FLUX, unset, "CacheDIT enabled - mode: TaylorSeer, Fn: 8"},
        {VX_CACHE_CACHE_DIT, VERSION_FLUX, unset, "CacheDIT enabled - mode: DBCache+TaylorSeer, Fn: 8"},
        {VX_CACHE_SPECTRUM, VERSION_FLUX, unset,
         "Spectrum enabled - w: 0.40, m: 3, lam: 1.00, window: 2, flex: 0.50, warmup: 4, stop: 90%"},
    };
    for (const LineCase& c : cases) {
        vx_test::LogCapture log;
        vx::CacheConfig config = cache_config(c.mode);
        config.reuse_threshold = c.reuse_threshold;
        // The cast gives both arms of the conditional the common type Denoiser*.
        Denoiser* denoiser     = c.mode == VX_CACHE_UCACHE ? (Denoiser*)eps.get() : flow.get();
        // The runtime is dropped at once; the test needs only the line that the set-up logs.
        vx_sample::init_sample_cache_runtime(c.version, &config, denoiser, run_sigmas());
        ASSERT_EQ(log.lines().size(), 1u) << c.line;
        EXPECT_EQ(log.lines()[0].level, VX_LOG_INFO);
        // rfind with position 0 matches only at the start of the text, so this is a prefix test.
        // The table can stop early, as the TaylorSeer row does after "Fn: 8", whatever follows in
        // the line.
        EXPECT_EQ(log.lines()[0].text.rfind(c.line, 0), 0u) << log.lines()[0].text;
    }
    // The decay is clamped to [0, 1].
    vx::CacheConfig config  = cache_config(VX_CACHE_UCACHE);
    config.error_decay_rate = 4.0f;
    EXPECT_EQ(vx_sample::init_sample_cache_runtime(VERSION_SD1, &config, eps.get(), run_sigmas()).ucache.config.decay,
              1.0f);
    config.error_decay_rate = -4.0f;
    EXPECT_EQ(vx_sample::init_sample_cache_runtime(VERSION_SD1, &config, eps.get(), run_sigmas()).ucache.config.decay,
              0.0f);
}

// The same percents lead to different sigmas depending on where a scheme looks them up, in the
// denoiser or in the sigma list. The table fixes the source for each scheme and what remains when
// that source gives nothing.
TEST(SampleCache, SigmaRangesFromTheDenoiserAndFromTheSigmaList) {
    auto flow       = std::make_shared<DiscreteFlowDenoiser>(1.0f);
    auto eps        = scaled_linear_denoiser();
    // The largest finite float. As a start sigma it means no upper limit: levels are expected to
    // fall below it, so caching may begin at the first step.
    const float big = 3.4028235e38f;
    struct RangeCase {
        vx_cache_mode_t mode;
        VXVersion version;
        Denoiser* denoiser;
        float start_percent, end_percent;
        std::vector<float> sigmas;
        float start_sigma, end_sigma;
    };
    // Eleven levels make ten steps, so n is 10 for the rows that read the list: 0.15 * 10
    // truncates to entry 1, sigma 9, and 0.95 * 10 to entry 9, sigma 1. For the list {4, 3, 2, 1}
    // n is 3, so 0.3 gives entry 0 and 0.5 gives entry 1. For EasyCache, percent 0.15 is timestep
    // 849.15, hence (849.15 + 1) / 1000 = 0.85015.
    const std::vector<float> ten = {10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0};
    const RangeCase cases[]      = {
             // EasyCache reads the denoiser: sigma of timestep (1 - p) * 999, flow shift 1: (t + 1) / 1000.
        {VX_CACHE_EASYCACHE, VERSION_FLUX, flow.get(), 0.15f, 0.95f, ten, 0.85015f, 0.05095f},
        {VX_CACHE_EASYCACHE, VERSION_FLUX, flow.get(), 0.0f, 1.0f, ten, big, 0.0f},
        {VX_CACHE_EASYCACHE, VERSION_FLUX, eps.get(), 0.5f, 0.95f, ten, eps->t_to_sigma(499.5f),
              eps->t_to_sigma(49.95f)},
        // UCache reads the list: entries trunc(p * n), the last one held at n - 1.
        {VX_CACHE_UCACHE, VERSION_SD1, eps.get(), 0.15f, 0.95f, ten, 9.0f, 1.0f},
        {VX_CACHE_UCACHE, VERSION_SD1, eps.get(), 0.0f, 1.0f, ten, 10.0f, 1.0f},
        {VX_CACHE_UCACHE, VERSION_SD1, eps.get(), 0.3f, 0.5f, {4, 3, 2, 1}, 4.0f, 3.0f},
        // Fewer than two entries: UCache keeps the denoiser's range.
        {VX_CACHE_UCACHE, VERSION_SD1, eps.get(), 0.0f, 1.0f, {5}, big, 0.0f},
        // CacheDIT always takes 0.15 and 0.95 of the list.
        {VX_CACHE_DBCACHE, VERSION_FLUX, nullptr, 0.5f, 0.6f, ten, 9.0f, 1.0f},
        {VX_CACHE_DBCACHE, VERSION_FLUX, nullptr, 0.5f, 0.6f, {}, big, 0.0f},
    };
    for (const RangeCase& c : cases) {
        SCOPED_TRACE("mode " + std::to_string(c.mode) + " start " + std::to_string(c.start_percent));
        vx::CacheConfig config      = cache_config(c.mode);
        config.start_percent        = c.start_percent;
        config.end_percent          = c.end_percent;
        const SampleCacheRuntime rt = vx_sample::init_sample_cache_runtime(c.version, &config, c.denoiser, c.sigmas);
        float start = 0, end = 0;
        if (rt.easycache_enabled()) {
            start = rt.easycache.core.start_sigma, end = rt.easycache.core.end_sigma;
        } else if (rt.ucache_enabled()) {
            start = rt.ucache.core.start_sigma, end = rt.ucache.core.end_sigma;
            // The final level is not a step of its own: eleven entries count as 10 steps. A list
            // with a single entry has no step and leaves the count at 0.
            EXPECT_EQ(rt.ucache.total_steps, c.sigmas.size() >= 2 ? (int)c.sigmas.size() - 1 : 0);
        } else {
            // Without this check a cache that failed to come up would be compared through fields
            // that were never set up.
            ASSERT_TRUE(rt.cachedit_enabled());
            start = rt.cachedit.start_sigma, end = rt.cachedit.end_sigma;
        }
        EXPECT_FLOAT_EQ(start, c.start_sigma);
        EXPECT_FLOAT_EQ(end, c.end_sigma);
    }
}

TEST(SampleCache, ExtraEvaluationsAreNeverCachedAndNeverChangeTheState) {
    // A one-conditioning run, once plain and once with extra evaluations
    // (negative step, and step 0) before every step: the extras must neither
    // skip, nor store, nor shift the decisions of the steps.
    auto flow                       = std::make_shared<DiscreteFlowDenoiser>(1.0f);
    vx::CacheConfig config          = cache_config(VX_CACHE_EASYCACHE);
    const int key                   = 0;
    const std::vector<float> sigmas = run_sigmas();
    // Captured by reference and summed over the whole test, so it must still be 0 once both runs
    // are done.
    int extra_skips                 = 0;
    // Each call sets up its own runtime, so the plain run leaves nothing behind that could
    // influence the run with extras.
    auto run                        = [&](bool extras) {
        SampleCacheRuntime runtime = vx_sample::init_sample_cache_runtime(VERSION_FLUX, &config, flow.get(), sigmas);
        vx::Tensor<float> x        = pattern(1);
        std::string trace;
        for (int i = 0; i < kSteps; ++i) {
            // After a skipped step the state still holds that step's flags
            // when the next step's extra evaluation comes.
            for (int step : {-(i + 1), 0}) {
                if (!extras) {
                    break;
                }
                // Works on the same runtime as the real steps; otherwise an extra evaluation could
                // not disturb them and the test would prove nothing.
                SampleStepCacheDispatcher extra(runtime, step, sigmas[i]);
                vx::Tensor<float> out;
                extra_skips += extra.before_condition(&key, x, &out);
                // Called whatever before_condition answered, and with an output unlike that of the
                // scripted model, so that storing it by mistake can show up in the later
                // decisions.
                extra.after_condition(&key, x, scaled(x, 3.0f));
                extra_skips += extra.is_step_skipped();
            }
            SampleStepCacheDispatcher dispatcher(runtime, i + 1, sigmas[i]);
            vx::Tensor<float> out;
            if (!dispatcher.before_condition(&key, x, &out)) {
                out = scripted_model(0, x, sigmas[i]);
                dispatcher.after_condition(&key, x, out);
            }
            trace += dispatcher.is_step_skipped() ? '1' : '0';
            // The output itself is the next input, without an Euler update. It comes from the
            // cache after a skip, so a changed decision also changes the inputs that follow.
            x = out;
        }
        return trace;
    };
    const std::string plain = run(false);
    // The plain run has to skip at least once. Two traces without a skip would be equal even if
    // the extras did disturb the state.
    EXPECT_NE(plain.find('1'), std::string::npos) << plain;
    EXPECT_EQ(run(true), plain);
    EXPECT_EQ(extra_skips, 0);

    // Before any step, an extra evaluation starts nothing.
    SampleCacheRuntime fresh = vx_sample::init_sample_cache_runtime(VERSION_FLUX, &config, flow.get(), sigmas);
    SampleStepCacheDispatcher zero(fresh, 0, 0.5f);
    vx::Tensor<float> out;
    EXPECT_FALSE(zero.before_condition(&key, pattern(0), &out));
    zero.after_condition(&key, pattern(0), pattern(1));
    // These are the values from before the first step: no step seen, the reference conditioning
    // still to be chosen, and no residual stored, although after_condition was called.
    EXPECT_EQ(fresh.easycache.core.last_step_index, -1);
    EXPECT_TRUE(fresh.easycache.core.reference_pending);
    EXPECT_TRUE(fresh.easycache.entries.empty());
}

TEST(SampleCache, SkippedStepsReuseEachConditioningsOwnResidual) {
    // A CacheDIT run whose second step repeats the first input: the reference
    // decides to skip, and the second conditioning is answered from its own
    // entry; an invalidated conditioning is computed again.
    vx::CacheConfig config          = cache_config(VX_CACHE_DBCACHE);
    // Five levels make four steps, so the fixed percents 0.15 and 0.95 give entries trunc(0.6) = 0
    // and trunc(3.8) = 3, that is sigma 1.0 down to 0.7.
    const std::vector<float> sigmas = {1.0f, 0.9f, 0.8f, 0.7f, 0.0f};
    SampleCacheRuntime runtime      = vx_sample::init_sample_cache_runtime(VERSION_FLUX, &config, nullptr, sigmas);
    ASSERT_TRUE(runtime.cachedit_enabled()); // active for sigma in (0.7, 1.0]
    const int cond = 0, uncond = 1, img = 2;
    const vx::Tensor<float> x = pattern(0);
    {
        SampleStepCacheDispatcher d(runtime, 1, 1.0f);
        // The order matters: cond is asked first and becomes the reference whose input decides for
        // the whole step.
        for (const int* key : {&cond, &uncond, &img}) {
            vx::Tensor<float> out;
            ASSERT_FALSE(d.before_condition(key, x, &out));
            // The factors 1, 2 and 3 make the three stored residuals differ, so an answer taken
            // from the entry of another conditioning would not match below.
            d.after_condition(key, x, scaled(scripted_model(*key == 0 ? 0 : 1, x, 1.0f), (float)(*key + 1)));
        }
        // Done after the output was stored, so the test shows that an existing entry is dropped
        // and not merely that none was made.
        d.invalidate_condition(&img);
    }
    SampleStepCacheDispatcher d(runtime, 2, 0.9f);
    vx::Tensor<float> out;
    ASSERT_TRUE(d.before_condition(&cond, x, &out));
    EXPECT_EQ(out.shape(), x.shape());
    // Reuse adds the stored residual to the new input. As the input is the same x as in step 1, x
    // + (output - x) gives back the first output, up to rounding.
    expect_sigmas_near(out.values(), scripted_model(0, x, 1.0f).values(), "cond");
    ASSERT_TRUE(d.before_condition(&uncond, x, &out));
    expect_sigmas_near(out.values(), scaled(scripted_model(1, x, 1.0f), 2.0f).values(), "uncond");
    // Starts with a shape of its own, so that the size check below shows whether a refused request
    // wrote to the output.
    vx::Tensor<float> untouched({3});
    EXPECT_FALSE(d.before_condition(&img, x, &untouched));
    EXPECT_EQ(untouched.numel(), 3);
    // The step still counts as skipped although img has to be computed: the flag reports the
    // decision of the reference, not the answer for each conditioning.
    EXPECT_TRUE(d.is_step_skipped());
    // A residual of another size is never applied, and the model runs instead.
    const vx::Tensor<float> wider({8, 8, 4, 1});
    EXPECT_FALSE(d.before_condition(&uncond, wider, &out));
    // Out of range (sigma 0.7) nothing is decided.
    SampleStepCacheDispatcher late(runtime, 4, 0.7f);
    EXPECT_FALSE(late.before_condition(&cond, x, &out));
    EXPECT_FALSE(late.is_step_skipped());
    // Steps are counted, not answers: cond and uncond were both served from the cache, yet the
    // count is 1. The recorded index is zero-based, so step 2 appears as 1.
    EXPECT_EQ(runtime.cachedit.skipped_steps, 1);
    EXPECT_EQ(runtime.cachedit.skipped_step_indices, std::vector<int>{1});
}

// The threshold of 2 is scaled by how far the run has come. The rows give half of it at 3/20, all
// of it from 4/20 to 16/20, and one and a half times at 17/20.
TEST(SampleCache, UCacheThresholdFollowsProgress) {
    UCacheState state;
    UCacheConfig config;
    config.enabled   = true;
    config.threshold = 2.0f;
    auto eps         = scaled_linear_denoiser();
    state.init(config, eps.get());
    struct ProgressCase {
        // n, when not 0, replaces total as the step count: 5 computed with n = 5 is a finished run
        // and gives 3.0, although total says 20.
        int computed, total, n;
        float expected;
    };
    // With the step count unknown the denominator grows with the count, so the
    // progress never passes one half.
    const ProgressCase cases[] = {
        {0, 20, 0, 1.0f}, {3, 20, 0, 1.0f}, {4, 20, 0, 2.0f}, {16, 20, 0, 2.0f}, {17, 20, 0, 3.0f}, {40, 20, 0, 3.0f},
        {3, 0, 0, 1.0f},  {4, 0, 0, 2.0f},  {17, 0, 0, 2.0f}, {30, 0, 0, 2.0f},  {2, 20, 5, 2.0f},  {5, 20, 5, 3.0f},
    };
    for (const ProgressCase& c : cases) {
        // The two counters are written directly, so each row tests the formula without playing a
        // run up to that point.
        state.computed_reference_evaluations = c.computed;
        state.total_steps                    = c.total;
        EXPECT_FLOAT_EQ(state.get_adaptive_threshold(c.n), c.expected)
            << c.computed << " of " << c.total << " (n " << c.n << ")";
    }
    state.config.adaptive = false;
    EXPECT_FLOAT_EQ(state.get_adaptive_threshold(0), 2.0f);
}

TEST(SampleCache, CacheDitThresholdScalesWithComputeBlocks) {
    struct BlockCase {
        int fn, bn;
        float factor;
    };
    // The factors fit 0.02 more for each Fn block above 8 and 0.02 less for each below, with 0
    // left at 1: one block gives 1 - 7 * 0.02 = 0.86, and 100 blocks stop at 2. Each Bn block
    // takes off 0.03, down to 0.5 for 20 blocks. The two parts multiply: 1.2 * 0.7 = 0.84.
    const BlockCase cases[] = {
        {8, 0, 1.0f},   {18, 0, 1.2f}, {0, 0, 1.0f},  {1, 0, 0.86f},
        {100, 0, 2.0f}, {8, 10, 0.7f}, {8, 20, 0.5f}, {18, 10, 0.84f},
    };
    for (const BlockCase& c : cases) {
        CacheDitConditionState state;
        DBCacheConfig db;
        db.enabled                 = true;
        db.fn_compute_blocks       = c.fn;
        db.bn_compute_blocks       = c.bn;
        db.residual_diff_threshold = 0.1f;
        state.init(db, TaylorSeerConfig{});
        EXPECT_NEAR(state.effective_threshold(), 0.1f * c.factor, 1e-7f) << "Fn " << c.fn << " Bn " << c.bn;
    }
}

TEST(SampleCache, TaylorSeerDerivativesAreStepDifferences) {
    TaylorSeerState taylor;
    taylor.init(2);
    const float a[] = {1.0f, 2.0f}, b[] = {4.0f, 2.0f}, c[] = {10.0f, 0.0f};
    // The arguments are the values, their count and the step they belong to. The first update can
    // fill only order 0, as a difference needs an earlier value.
    taylor.update_derivatives(a, 2, 3);
    EXPECT_EQ(taylor.derivatives[0], std::vector<float>({1.0f, 2.0f}));
    EXPECT_TRUE(taylor.derivatives[1].empty());
    taylor.update_derivatives(b, 2, 4); // distance 1: h = 1
    EXPECT_EQ(taylor.derivatives[1], std::vector<float>({3.0f, 0.0f}));
    EXPECT_TRUE(taylor.derivatives[2].empty());
    taylor.update_derivatives(c, 2, 7); // distance 3
    // Each order is the change of the order below divided by the step distance. For the first
    // element, (10 - 4) / 3 = 2 at order 1, then (2 - 3) / 3 = -1/3 at order 2. The expected
    // values are written as the same float divisions because the vectors are compared exactly.
    EXPECT_EQ(taylor.derivatives[1], std::vector<float>({2.0f, -2.0f / 3.0f}));
    EXPECT_EQ(taylor.derivatives[2], std::vector<float>({-1.0f / 3.0f, (-2.0f / 3.0f) / 3.0f}));
    // Another size empties the higher derivatives.
    const float d[] = {1.0f};
    taylor.update_derivatives(d, 1, 8);
    EXPECT_TRUE(taylor.derivatives[1].empty());
}

TEST(SampleCache, ScmMaskParsesLikeStrtol) {
    struct MaskCase {
        const char* text;
        std::vector<int> expected;
    };
    // Leading blanks and a sign are accepted, and whatever follows the digits is ignored up to the
    // next comma, so "12abc" is 12. A trailing comma adds no entry.
    const MaskCase cases[] = {
        {"", {}},         {"1,0,1", {1, 0, 1}},  {" 3, -2,+7", {3, -2, 7}},
        {"1,0,", {1, 0}}, {"12abc,4x", {12, 4}}, {"2147483647,-2147483648", {2147483647, INT32_MIN}},
    };
    for (const MaskCase& c : cases) {
        EXPECT_EQ(parse_scm_mask(c.text), c.expected) << "'" << c.text << "'";
    }
    // An item without digits is refused, be it empty, blank or a letter, even when the items
    // before it were good.
    for (const char* text : {"a", "1,,2", ",", "1, x", " "}) {
        EXPECT_THROW(parse_scm_mask(text), std::invalid_argument) << "'" << text << "'";
    }
    // One past either end of the 32-bit range raises a different exception type from text that is
    // not a number, so callers can tell the two apart.
    EXPECT_THROW(parse_scm_mask("2147483648"), std::out_of_range);
    EXPECT_THROW(parse_scm_mask("1,-2147483649"), std::out_of_range);
    // The error leaves the runtime's set-up to its caller.
    vx::CacheConfig config = cache_config(VX_CACHE_DBCACHE);
    config.scm_mask        = "1,z";
    EXPECT_THROW(vx_sample::init_sample_cache_runtime(VERSION_FLUX, &config, nullptr, run_sigmas()),
                 std::invalid_argument);
    config.scm_mask = "1,0,1";
    EXPECT_EQ(
        vx_sample::init_sample_cache_runtime(VERSION_FLUX, &config, nullptr, run_sigmas()).cachedit.config.scm_mask,
        std::vector<int>({1, 0, 1}));
}

TEST(SampleCache, SummaryLines) {
    struct SummaryCase {
        int32_t scheme;
        int skipped;
        size_t steps;
        int forecasts; // -1: Spectrum off
        std::vector<std::string> lines;
    };
    // The estimate is steps / (steps - skipped): 20 / 15 = 1.33 and 20 / 14 = 1.43. It is left out
    // when no computed step remains, as for 20/20 or 12/10, where the divisor would be zero or
    // negative. With 0 steps nothing is logged.
    const SummaryCase cases[] = {
        {vx_sample::SAMPLE_CACHE_EASYCACHE, 5, 20, -1, {"EasyCache skipped 5/20 steps (1.33x estimated speedup)"}},
        {vx_sample::SAMPLE_CACHE_UCACHE, 10, 20, -1, {"UCache skipped 10/20 steps (2.00x estimated speedup)"}},
        {vx_sample::SAMPLE_CACHE_CACHEDIT, 20, 20, -1, {"CacheDIT skipped 20/20 steps"}},
        {vx_sample::SAMPLE_CACHE_CACHEDIT, 0, 20, -1, {"CacheDIT completed without skipping steps"}},
        {vx_sample::SAMPLE_CACHE_EASYCACHE, 3, 0, -1, {}},
        {vx_sample::SAMPLE_CACHE_NONE, 0, 20, 6, {"Spectrum skipped 6/20 steps (1.43x estimated speedup)"}},
        {vx_sample::SAMPLE_CACHE_NONE, 0, 20, 0, {}},
        {vx_sample::SAMPLE_CACHE_NONE, 0, 0, 6, {}},
        // Two evaluations per step can forecast as many as there are steps.
        {vx_sample::SAMPLE_CACHE_NONE, 0, 10, 12, {"Spectrum skipped 12/10 steps"}},
        {vx_sample::SAMPLE_CACHE_NONE, 0, 20, -1, {}},
    };
    for (const SummaryCase& c : cases) {
        SampleCacheRuntime runtime;
        runtime.scheme                       = c.scheme;
        // The count goes into all three schemes, so that the scheme value alone selects which one
        // is reported.
        runtime.easycache.core.skipped_steps = c.skipped;
        runtime.ucache.core.skipped_steps    = c.skipped;
        runtime.cachedit.skipped_steps       = c.skipped;
        runtime.spectrum_enabled             = c.forecasts >= 0;
        runtime.spectrum.forecasts           = c.forecasts;
        vx_test::LogCapture log;
        vx_sample::log_sample_cache_summary(runtime, c.steps);
        std::vector<std::string> lines;
        for (const auto& line : log.lines()) {
            EXPECT_EQ(line.level, VX_LOG_INFO);
            lines.push_back(line.text);
        }
        EXPECT_EQ(lines.size(), c.lines.size());
        // The count check above does not end the test, so the loop stays within the shorter list.
        for (size_t i = 0; i < std::min(lines.size(), c.lines.size()); ++i) {
            EXPECT_EQ(lines[i].rfind(c.lines[i], 0), 0u) << lines[i];
            // A prefix match alone would accept an unexpected estimate after "skipped 20/20
            // steps". The search starts behind the expected text, so rows that do contain an
            // estimate are not caught by their own.
            EXPECT_EQ(lines[i].find("speedup)", c.lines[i].size()), std::string::npos) << lines[i];
        }
    }
}
