// Classifier-free guidance in the sampling driver on an SD 1.5-shaped UNet
// (random F16 weights, 64x64 latent, 77x768 contexts, 8 threads): seconds
// per step of a sampling pass whose positive and negative conditions run as
// one batch of two, and of one that runs them as two evaluations of one.
// The passes alternate (batched, separate, batched, ...) so that load changes
// fall on both alike; prints the medians and batched/separate (goal: below 1).
// The machine's load average comes first and last.
// Usage: bench_cfg [passes per mode, 3] [steps per pass, 2]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

#include "bench_common.h"
#include "bench_sd_unet.h"
#include "pipeline/diffusion_engine.h"
#include "runtime/denoiser.h"
#include "veltrix.h"
#include "pipeline/diffusion_engine_internals.h"

namespace {

constexpr int kThreads  = 8;
constexpr int64_t kSide = 64;

vx::Tensor<float> uniform(vx::TensorShape shape, unsigned seed) {
    vx::Tensor<float> t(std::move(shape));
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (float& v : t.values()) {
        v = u(rng);
    }
    return t;
}

struct Driver {
    VeltrixGGML context;
    std::shared_ptr<DiffusionModelRunner> runner;
    VXCondition cond, uncond;
    vx::SampleConfig settings; // the pass's method, eta and guidance
    vx::Tensor<float> init  = vx::Tensor<float>({kSide, kSide, 4, 1});
    vx::Tensor<float> noise = uniform({kSide, kSide, 4, 1}, 3);
    std::vector<float> sigmas;

    Driver(std::shared_ptr<DiffusionModelRunner> unet, int steps) : runner(std::move(unet)) {
        EngineInternals::runners(context).version = VERSION_SD1;
        auto denoiser   = std::make_shared<CompVisDenoiser>();
        std::vector<float> alphas_cumprod(TIMESTEPS);
        calculate_alphas_cumprod(alphas_cumprod.data());
        denoiser->set_alphas_cumprod(alphas_cumprod.data());
        EngineInternals::denoising(context).denoiser      = denoiser;
        EngineInternals::denoising(context).sampler_rng   = EngineInternals::denoising(context).rng;
        EngineInternals::compute(context).n_threads       = kThreads;
        EngineInternals::runners(context).diffusion_model = runner;
        EngineInternals::runners(context).model_config =
            std::make_unique<VeltrixGGML::ModelConfig>(vx::ContextConfig{});
        cond.c_context          = uniform({768, 77, 1}, 1);
        uncond.c_context        = uniform({768, 77, 1}, 2);
        settings.method         = VX_SAMPLE_METHOD_EULER;
        settings.eta            = 0.0f;
        settings.guidance.txt_cfg = 7.0f;
        sigmas                  = vx_bench::geometric_sigmas(steps, 14.6f, 0.03f);
    }

    // Milliseconds of one pass; exits when the pass fails.
    double pass_ms(bool batched) {
        EngineInternals::runners(context).model_config->batched_cfg = batched;
        SamplingPassRecord record;
        record.pass.runner                = runner;
        record.pass.inverse_noise_scaling = false;
        record.plan.sigmas                = sigmas;
        record.plan.sample                = &settings;
        record.inputs.init_latent         = init;
        record.inputs.noise               = noise;
        record.inputs.cond                = &cond;
        record.inputs.uncond              = &uncond;
        const auto t0                     = std::chrono::steady_clock::now();
        const vx::Tensor<float> out       = context.sample(std::move(record));
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        if (out.empty()) {
            std::printf("sampling pass failed\n");
            std::exit(1);
        }
        return ms;
    }
};

} // namespace

int main(int argc, char** argv) {
    const int passes = vx_bench::count_arg(argc, argv, 1, 3);
    const int steps  = vx_bench::count_arg(argc, argv, 2, 2);
    vx_bench::log_warnings_to_stderr();
    vx_set_progress_callback([](int, int, float, void*) {}, nullptr);
    ggml_backend_t backend = vx_bench::cpu_backend(kThreads);
    vx_bench::print_load("before");
    std::printf("sampling driver, SD 1.5-shaped UNet (F16), %lldx%lld latent, 77x768 contexts, cfg 7, %d threads, "
                "%d steps per pass, %d passes per mode\n",
                (long long)kSide, (long long)kSide, kThreads, steps, passes);

    vx_bench::SdUnet unet(backend, GGML_TYPE_F16);
    {
        Driver driver(unet.runner, steps);
        const vx_bench::PairedMs ms = vx_bench::paired_median_ms(
            passes, [&] { return driver.pass_ms(true); }, [&] { return driver.pass_ms(false); }, "batched/separate");
        const double batched  = ms.ours / 1000.0 / steps;
        const double separate = ms.peer / 1000.0 / steps;
        std::printf("batched:  %.3f s/step (one evaluation of batch 2 per step)\n", batched);
        std::printf("separate: %.3f s/step (two evaluations of batch 1 per step)\n", separate);
        std::printf("batched/separate: %.3f (goal: below 1)\n", separate > 0.0 ? batched / separate : 0.0);
    }
    vx_set_progress_callback(nullptr, nullptr);
    vx_bench::print_load("after");
    return 0;
}
