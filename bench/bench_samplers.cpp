// Host cost of every sampling method per step: µs per step on a
// [128, 128, 16, 1] latent, 8 threads, with a model function that costs
// nothing (it hands back one fixed denoised estimate, and the unconditional
// one the CFG++ methods need), over 10 steps from 14.6 to 0.5, with the
// default MT19937 generator (goal: under 1 ms per step each; er_sde and res_2s
// may take 2 ms).
#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

#include "core/parallel.h"
#include "core/tensor/tensor.h"
#include "runtime/denoiser_samplers.h"
#include "runtime/rng_mt19937.h"

#include "bench_common.h"

namespace {

constexpr int kThreads = 8;
constexpr int kSteps   = 10;
constexpr int kRuns    = 5;
const vx::TensorShape kLatent = {128, 128, 16, 1};

// Model evaluations per run (second-order methods evaluate twice per step).
double us_per_step(vx_sample_method_t method) {
    const vx::Tensor<float> den    = vx::Tensor<float>::full(kLatent, 0.25f);
    const vx::Tensor<float> uncond = vx::Tensor<float>::full(kLatent, 0.5f);
    const vx::Tensor<float> x      = vx::Tensor<float>::full(kLatent, 3.0f);
    SampleModelFunction model      = [&](const vx::Tensor<float>&, float, int) {
        vx::guidance::GuiderOutput out;
        out.guided = den;
        out.uncond = uncond;
        return out;
    };
    const std::vector<float> sigmas = vx_bench::geometric_sigmas(kSteps, 14.6f, 0.5f);
    auto rng                        = std::make_shared<MT19937RNG>(42);
    const double ms                 = vx_bench::median_ms(kRuns, [&] {
        sample_k_diffusion(method, model, x, sigmas, rng, 1.0f, false, nullptr, nullptr);
    });
    return ms * 1000.0 / kSteps;
}

} // namespace

int main() {
    vx::ParallelExecutor pool(kThreads);
    vx::parallel_detail::executor = &pool;
    struct Row {
        vx_sample_method_t method;
        const char* name;
        double goal_us;
    };
    const Row rows[] = {
        {VX_SAMPLE_METHOD_EULER, "euler", 1000},
        {VX_SAMPLE_METHOD_EULER_A, "euler_a", 1000},
        {VX_SAMPLE_METHOD_HEUN, "heun", 1000},
        {VX_SAMPLE_METHOD_DPM2, "dpm2", 1000},
        {VX_SAMPLE_METHOD_DPMPP2S_A, "dpm++2s_a", 1000},
        {VX_SAMPLE_METHOD_DPMPP2M, "dpm++2m", 1000},
        {VX_SAMPLE_METHOD_DPMPP2Mv2, "dpm++2mv2", 1000},
        {VX_SAMPLE_METHOD_IPNDM, "ipndm", 1000},
        {VX_SAMPLE_METHOD_IPNDM_V, "ipndm_v", 1000},
        {VX_SAMPLE_METHOD_LCM, "lcm", 1000},
        {VX_SAMPLE_METHOD_DDIM_TRAILING, "ddim_trailing", 1000},
        {VX_SAMPLE_METHOD_TCD, "tcd", 1000},
        {VX_SAMPLE_METHOD_RES_MULTISTEP, "res_multistep", 1000},
        {VX_SAMPLE_METHOD_RES_2S, "res_2s", 2000},
        {VX_SAMPLE_METHOD_ER_SDE, "er_sde", 2000},
        {VX_SAMPLE_METHOD_EULER_CFG_PP, "euler_cfg_pp", 1000},
        {VX_SAMPLE_METHOD_EULER_A_CFG_PP, "euler_a_cfg_pp", 1000},
        {VX_SAMPLE_METHOD_EULER_GE, "euler_ge", 1000},
        {VX_SAMPLE_METHOD_DPMPP2M_SDE, "dpm++2m_sde", 1000},
        {VX_SAMPLE_METHOD_DPMPP2M_SDE_BT, "dpm++2m_sde_bt", 1000},
        {VX_SAMPLE_METHOD_LMS, "lms", 1000},
    };
    std::printf("host cost per step, latent [128, 128, 16, 1], %d threads, eta 1, MT19937, median of %d runs of %d "
                "steps\n",
                kThreads, kRuns, kSteps);
    int met = 0;
    for (const Row& row : rows) {
        const double us = us_per_step(row.method);
        const bool ok   = us < row.goal_us;
        met += ok ? 1 : 0;
        std::printf("  %-16s %10.1f us/step  (goal < %.0f us: %s)\n", row.name, us, row.goal_us,
                    ok ? "met" : "MISSED");
    }
    std::printf("%d of %d methods within their goal\n", met, (int)(sizeof(rows) / sizeof(rows[0])));
    vx::parallel_detail::executor = nullptr;
    return 0;
}
