// The step forecaster: which evaluations it forecasts, its forecasts against a
// ridge fit solved in double precision (tests/fixtures/sample_cache/generate.py),
// its bounded history, and the normal matrix that cannot be factored.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "core/graph/graph_helpers/helper_graph.h"
#include "runtime/sample_cache.h"
#include "support/capture.h"

namespace {

const std::vector<float>& spectrum_reference(const std::string& name) {
    static const auto arrays = vx_test::read_reference_arrays(VX_TEST_FIXTURES_DIR "/sample_cache/refs.bin");
    return vx_test::reference_array(arrays, name);
}

SpectrumState make_state(int m, float lam, float w, size_t sigma_count = 21) {
    vx::CacheConfig config;
    config.mode         = VX_CACHE_SPECTRUM;
    config.spectrum_m   = m;
    config.spectrum_lam = lam;
    config.spectrum_w   = w;
    SpectrumState state;
    state.init(config, sigma_count);
    return state;
}

vx::Tensor<float> constant(float value, int64_t n = 16) { return vx::Tensor<float>::full({n}, value); }

// One evaluation per step over `steps` steps: C computed, F forecast.
std::string schedule(const vx::CacheConfig& config, int steps) {
    vx_sample::SampleCacheRuntime runtime =
        vx_sample::init_sample_cache_runtime(VERSION_FLUX, &config, nullptr, std::vector<float>(steps + 1, 1.0f));
    std::string out;
    for (int e = 0; e < steps; ++e) {
        vx::Tensor<float> denoised = constant(0.0f);
        if (runtime.spectrum_enabled && runtime.spectrum.should_forecast() && runtime.spectrum.predict(&denoised)) {
            out += 'F';
        } else {
            runtime.spectrum.update(constant((float)e));
            out += 'C';
        }
    }
    return out;
}

} // namespace

TEST(Spectrum, ForecastScheduleFollowsTheGrowingWindow) {
    vx::CacheConfig config;
    config.mode = VX_CACHE_SPECTRUM;
    // Warmup 4, window 2 growing by 0.5 per computed evaluation, all computed from 18 = 0.9 * 20 on.
    EXPECT_EQ(schedule(config, 20), "CCCCFCFCFFCFFCFFFCCC");
    // A window that never reaches 2 forecasts nothing.
    config.spectrum_window_size = 1;
    config.spectrum_flex_window = 0.0f;
    EXPECT_EQ(schedule(config, 20), std::string(20, 'C'));
    // A stop percent of 0 stops nothing; warmup 0 still needs two stored predictions.
    config                       = vx::CacheConfig();
    config.mode                  = VX_CACHE_SPECTRUM;
    config.spectrum_stop_percent = 0.0f;
    config.spectrum_warmup_steps = 0;
    config.spectrum_flex_window  = 0.0f;
    EXPECT_EQ(schedule(config, 10), "CCFCFCFCFC");
    // Settings past any sensible range: a window that overflows every count
    // forecasts from then on; a NaN stop percent stops nothing.
    config                       = vx::CacheConfig();
    config.mode                  = VX_CACHE_SPECTRUM;
    config.spectrum_flex_window  = 3.4e38f;
    config.spectrum_stop_percent = NAN;
    EXPECT_EQ(schedule(config, 10), "CCCCFCFFFF");

    vx_sample::SampleCacheRuntime runtime =
        vx_sample::init_sample_cache_runtime(VERSION_FLUX, &config, nullptr, std::vector<float>(21, 1.0f));
    EXPECT_EQ(runtime.scheme, vx_sample::SAMPLE_CACHE_NONE); // Spectrum is no residual cache
}

TEST(Spectrum, ForecastsMatchTheRidgeFit) {
    struct FitCase {
        const char* name;
        int m;
        float lam, w;
        double tolerance;
    };
    const FitCase cases[] = {
        {"default", 3, 1.0f, 0.4f, 1e-5},
        {"m0", 0, 1.0f, 0.4f, 1e-5},
        {"w0", 3, 1.0f, 0.0f, 1e-5},
        {"w1", 3, 1.0f, 1.0f, 1e-5},
        {"m8", 8, 1.0f, 0.4f, 1e-5},
        // Factored only after the one regularisation: a nearly singular system
        // that single precision solves to about 1e-3 (a regularisation off by
        // a factor of two moves the forecast by more than 0.5).
        {"retry", 1, -4.5e-4f, 0.4f, 2e-3},
    };
    for (const FitCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string prefix      = std::string("spectrum.") + c.name;
        const std::vector<float>& all = spectrum_reference(prefix + ".history");
        const int evaluations         = (int)spectrum_reference(prefix + ".count").at(0);
        SpectrumState state           = make_state(c.m, c.lam, c.w);
        for (int e = 0; e < evaluations; ++e) {
            state.update(vx::Tensor<float>({16}, std::vector<float>(all.begin() + 16 * e, all.begin() + 16 * (e + 1))));
        }
        EXPECT_EQ((int)state.history.size(), std::min(evaluations, c.m > 5 ? c.m + 1 : 6));
        vx::Tensor<float> denoised({4, 4});
        ASSERT_TRUE(state.predict(&denoised));
        EXPECT_EQ(denoised.shape(), vx::TensorShape({4, 4}));
        const std::vector<float>& expected = spectrum_reference(prefix + ".forecast");
        ASSERT_EQ(expected.size(), 16u);
        for (size_t i = 0; i < 16; ++i) {
            EXPECT_NEAR(denoised.values()[i], expected[i], c.tolerance * std::max(1.0f, std::fabs(expected[i])))
                << "element " << i;
        }
        EXPECT_EQ(state.forecasts, 1);
        EXPECT_EQ(state.count, evaluations + 1);
        EXPECT_EQ(state.since_update, 1);
    }
}

TEST(Spectrum, HistoryKeepsTheNewestPredictionsAtTheirTimes) {
    for (int m : {3, 8}) {
        SpectrumState state = make_state(m, 1.0f, 0.4f);
        for (int e = 0; e < 12; ++e) {
            state.update(constant((float)e));
        }
        const size_t kept = m == 8 ? 9 : 6;
        ASSERT_EQ(state.history.size(), kept);
        ASSERT_EQ(state.times.size(), kept);
        for (size_t s = 0; s < kept; ++s) {
            const int c = 12 - (int)kept + (int)s;
            EXPECT_EQ(state.history[s][0], (float)c);
            EXPECT_FLOAT_EQ(state.times[s], (float)c / 25.0f - 1.0f);
        }
    }
}

TEST(Spectrum, UnfactorableSystemsAndMismatchedSizesComputeInstead) {
    // A ridge term so negative that even the regularised normal matrix has a
    // non-positive pivot, and a prediction slot of another size: no forecast,
    // and neither the slot nor the counters change.
    struct Refusal {
        const char* what;
        float lam;
        int64_t slot_elements;
    };
    const Refusal refusals[] = {{"negative ridge", -1000.0f, 16}, {"nan ridge", NAN, 16}, {"slot size", 1.0f, 15}};
    for (const Refusal& r : refusals) {
        SpectrumState state = make_state(3, r.lam, 0.4f);
        for (int e = 0; e < 6; ++e) {
            state.update(constant((float)e));
        }
        vx::Tensor<float> denoised = constant(7.0f, r.slot_elements);
        EXPECT_FALSE(state.predict(&denoised)) << r.what;
        EXPECT_EQ(denoised.values(), constant(7.0f, r.slot_elements).values()) << r.what;
        EXPECT_EQ(state.count, 6) << r.what;
        EXPECT_EQ(state.forecasts, 0) << r.what;
        EXPECT_EQ(state.since_update, 0) << r.what;
    }
    // Fewer than two stored predictions.
    SpectrumState state = make_state(3, 1.0f, 0.4f);
    state.update(constant(1.0f));
    vx::Tensor<float> denoised = constant(7.0f);
    EXPECT_FALSE(state.predict(&denoised));
}

TEST(SpectrumDeathTest, PredictWithoutASlotIsABrokenContract) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    SpectrumState state = make_state(3, 1.0f, 0.4f);
    EXPECT_DEATH(state.predict(nullptr), "denoised != nullptr");
}

TEST(Spectrum, CholeskySolveOfAKnownFactor) {
    // L = [[2, 0, 0], [1, 3, 0], [-1, 2, 1]]; x = (1, -2, 0.5), b = L L^T x.
    const float L[9] = {2, 0, 0, 1, 3, 0, -1, 2, 1};
    const float x[3] = {1.0f, -2.0f, 0.5f};
    float b[3]       = {};
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            float llt = 0;
            for (int k = 0; k < 3; ++k) {
                llt += L[i * 3 + k] * L[j * 3 + k];
            }
            b[i] += llt * x[j];
        }
    }
    float solved[3] = {};
    cholesky_solve(L, b, solved, 3);
    for (int i = 0; i < 3; ++i) {
        EXPECT_NEAR(solved[i], x[i], 1e-5f);
    }
    cholesky_solve(nullptr, nullptr, nullptr, 0); // P = 0 touches nothing
}
