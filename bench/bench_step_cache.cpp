// Step-cache figures on a [128, 128, 16, 1] latent: what each cache adds to a
// computed step (the decision before the model, the stored residual after it),
// what a skipped conditioning costs instead of the model, and the forecaster's
// update and forecast, all beside a plain Euler host step on the same latent
// (x += (x - denoised) / sigma * dt with the host tensor operations), with 1
// and 4 threads. The goal: a decision under 5 % of the sampler's step.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

#include "bench_common.h"
#include "core/parallel.h"
#include "core/tensor/tensor.h"
#include "runtime/denoiser.h"
#include "runtime/sample_cache.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kIterations    = 200;
const vx::TensorShape kShape = {128, 128, 16, 1};

double us_since(Clock::time_point start) {
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

vx::Tensor<float> wave(float phase) {
    vx::Tensor<float> t(kShape);
    float* v = t.values().data();
    for (int64_t i = 0; i < t.numel(); ++i) {
        v[i] = std::sin(0.001f * (float)i + phase);
    }
    return t;
}

double euler_step_us() {
    vx::Tensor<float> x         = wave(0.0f);
    const vx::Tensor<float> den = wave(0.5f);
    const float sigma = 0.7f, dt = -0.05f;
    std::vector<double> us;
    for (int i = 0; i < kIterations; ++i) {
        const auto start    = Clock::now();
        vx::Tensor<float> d = x - den;
        d /= sigma;
        d *= dt;
        x += d;
        us.push_back(us_since(start));
    }
    return vx_bench::median(us);
}

struct CacheFigures {
    double decide_us = 0; // before_condition on a computed step
    double store_us  = 0; // after_condition
    double reuse_us  = 0; // before_condition answering from the residual
};

// A run whose every step is in range and computed (threshold 0 never skips),
// then one whose every step after the first two is skipped.
CacheFigures measure_cache(vx_cache_mode_t mode, VXVersion version, Denoiser* denoiser) {
    static const int key = 0;
    const std::vector<float> sigmas(kIterations + 8, 0.5f);
    CacheFigures figures;
    for (bool skipping : {false, true}) {
        vx::CacheConfig config;
        config.mode                    = mode;
        config.start_percent           = 0.0f;
        config.end_percent             = 1.0f;
        config.reuse_threshold         = skipping ? 1e30f : 0.0f;
        config.residual_diff_threshold = skipping ? 1e30f : 0.0f;
        vx_sample::SampleCacheRuntime runtime =
            vx_sample::init_sample_cache_runtime(version, &config, denoiser, sigmas);
        // Every step in range (the constant sigma list gives the list-based caches an empty one).
        runtime.ucache.core.start_sigma = runtime.cachedit.start_sigma = 1.0f;
        runtime.ucache.core.end_sigma = runtime.cachedit.end_sigma = 0.0f;
        std::vector<double> decide, store, reuse;
        for (int step = 1; step <= kIterations; ++step) {
            const vx::Tensor<float> x = wave(0.01f * (float)step);
            vx::Tensor<float> out;
            auto start = Clock::now();
            vx_sample::SampleStepCacheDispatcher dispatcher(runtime, step, 0.5f);
            const bool reused      = dispatcher.before_condition(&key, x, &out);
            const double before_us = us_since(start);
            if (reused) {
                reuse.push_back(before_us);
                continue;
            }
            if (step > 2) {
                decide.push_back(before_us);
            }
            out   = wave(0.3f + 0.01f * (float)step);
            start = Clock::now();
            dispatcher.after_condition(&key, x, out);
            store.push_back(us_since(start));
        }
        if (skipping) {
            figures.reuse_us = vx_bench::median(reuse);
        } else {
            figures.decide_us = vx_bench::median(decide);
            figures.store_us  = vx_bench::median(store);
        }
    }
    return figures;
}

void measure_spectrum(double euler_us) {
    vx::CacheConfig config;
    config.mode = VX_CACHE_SPECTRUM;
    SpectrumState state;
    state.init(config, 1000);
    std::vector<double> update_us, predict_us;
    vx::Tensor<float> denoised(kShape);
    for (int e = 0; e < 40; ++e) {
        const vx::Tensor<float> y = wave(0.05f * (float)e);
        auto start                = Clock::now();
        state.update(y);
        update_us.push_back(us_since(start));
        if (state.history.size() >= 2) {
            start = Clock::now();
            state.predict(&denoised);
            predict_us.push_back(us_since(start));
            state.count--; // measure the forecast again at the same count
            state.forecasts--;
        }
    }
    std::printf("  spectrum    update %8.1f us (%5.1f %%)   forecast (6 stored) %8.1f us\n",
                vx_bench::median(update_us), 100.0 * vx_bench::median(update_us) / euler_us,
                vx_bench::median(predict_us));
}

void run(int threads) {
    vx::ParallelExecutor pool(threads);
    vx::parallel_detail::executor = threads > 1 ? &pool : nullptr;
    auto flow                     = std::make_shared<DiscreteFlowDenoiser>(3.0f);
    auto eps                      = std::make_shared<CompVisDenoiser>();
    float alphas[TIMESTEPS];
    calculate_alphas_cumprod(alphas);
    eps->set_alphas_cumprod(alphas);

    const double euler_us = euler_step_us();
    std::printf("%d thread%s: Euler host step %.1f us\n", threads, threads == 1 ? "" : "s", euler_us);
    struct Row {
        const char* name;
        vx_cache_mode_t mode;
        VXVersion version;
        Denoiser* denoiser;
    };
    const Row rows[] = {
        {"easycache", VX_CACHE_EASYCACHE, VERSION_FLUX, flow.get()},
        {"ucache", VX_CACHE_UCACHE, VERSION_SD1, eps.get()},
        {"cache_dit", VX_CACHE_CACHE_DIT, VERSION_FLUX, nullptr},
    };
    for (const Row& row : rows) {
        const CacheFigures f = measure_cache(row.mode, row.version, row.denoiser);
        std::printf("  %-10s  decision %8.1f us (%5.1f %% of the step, goal < 5 %%)   store %8.1f us (%5.1f %%)"
                    "   reuse instead of the model %8.1f us\n",
                    row.name, f.decide_us, 100.0 * f.decide_us / euler_us, f.store_us, 100.0 * f.store_us / euler_us,
                    f.reuse_us);
    }
    measure_spectrum(euler_us);
    vx::parallel_detail::executor = nullptr;
}

} // namespace

int main() {
    std::printf("step caches on a [128,128,16,1] latent (%d elements), median of %d steps\n", 128 * 128 * 16,
                kIterations);
    run(1);
    run(4);
    return 0;
}
