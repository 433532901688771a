// CFG++, Euler GE, LCM and TCD against the numpy re-implementation
// (tests/fixtures/sampling/generate.py) with recorded noise on analytic
// model functions, their extra sample arguments, and the cases where they
// coincide with other methods or must draw no noise.
#include "core/cpu/no_contract.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "runtime/denoiser_samplers.h"
#include "runtime/sampling/sampling_fixture.h"
#include "support/capture.h"

namespace {

using vx::Tensor;
using vx_test::expect_close;
using vx_test::ReplayRNG;
using vx_test::sampling_ref;

const vx::TensorShape kStepDirectionSamplersLatent = {5, 4, 3, 1};

// den = x c + target (1 - c), c = 1 / (1 + sigma^2); with `uncond`, also
// den_u = x cu + target_u (1 - cu), cu = 1 / (1 + 2 sigma^2).
struct Model {
    bool uncond = false;
    int calls   = 0;
    std::vector<std::pair<float, int>> seen;

    SampleModelFunction function() {
        return [this](const Tensor<float>& x, float sigma, int step) {
            calls++;
            seen.emplace_back(sigma, step);
            const std::vector<float>& target   = sampling_ref("target");
            const std::vector<float>& target_u = sampling_ref("target_u");
            vx::guidance::GuiderOutput out;
            const float c  = 1.0f / (1.0f + sigma * sigma);
            const float cu = 1.0f / (1.0f + 2.0f * sigma * sigma);
            out.guided     = Tensor<float>(x.shape());
            if (uncond) {
                out.uncond = Tensor<float>(x.shape());
            }
            for (int64_t i = 0; i < x.numel(); ++i) {
                out.guided.values()[i] = x.values()[i] * c + target[i] * (1.0f - c);
                if (uncond) {
                    out.uncond.values()[i] = x.values()[i] * cu + target_u[i] * (1.0f - cu);
                }
            }
            return out;
        };
    }
};

struct Outcome {
    Tensor<float> out;
    size_t drawn;
    size_t remaining;
};

Outcome step_direction_samplers_run(const std::string& name, const char* args) {
    const auto& params = sampling_ref(name + ".params");
    Model model;
    model.uncond = true;
    auto rng     = std::make_shared<ReplayRNG>(sampling_ref(name + ".noise"));
    Tensor<float> out = sample_k_diffusion((vx_sample_method_t)params[0], model.function(),
                                           Tensor<float>(kStepDirectionSamplersLatent, sampling_ref(name + ".x0")),
                                           sampling_ref(name + ".sigmas"), rng, params[1], params[2] != 0.0f, args,
                                           nullptr);
    const auto& steps = sampling_ref(name + ".call_step");
    EXPECT_EQ((size_t)model.calls, steps.size()) << name;
    for (size_t i = 0; i < model.seen.size() && i < steps.size(); ++i) {
        EXPECT_EQ(model.seen[i].second, (int)steps[i]) << name << " call " << i;
    }
    return {out, rng->drawn(), rng->remaining()};
}

} // namespace

TEST(StepDirectionSamplers, MatchReferenceWithRecordedNoise) {
    const struct {
        const char* name;
        const char* args;
    } cases[] = {
        {"euler_cfg_pp", nullptr},
        {"euler_a_cfg_pp", nullptr},
        {"euler_a_cfg_pp_eta0", nullptr},
        {"euler_ge", nullptr},
        {"euler_ge_gamma", "gamma=1.5"},
        {"euler_ge_flow", nullptr},
        {"lcm", nullptr},
        {"lcm_ramp", "noise_clip_std=1, noise_scale_start=1, noise_scale_end=0"},
        {"lcm_flow", "noise_scale_start=0.5"},
        {"tcd", nullptr},
        {"tcd_eta0", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome r = step_direction_samplers_run(c.name, c.args);
        ASSERT_EQ(r.out.shape(), kStepDirectionSamplersLatent);
        expect_close(r.out.values(), sampling_ref(std::string(c.name) + ".out"), c.name);
        EXPECT_EQ(r.remaining, 0u) << "every recorded draw is used";
    }
}

// CFG++ without the unconditional estimate fails at its first step; euler_a
// CFG++ draws on every step with eta 0 and lands where euler CFG++ does.
TEST(StepDirectionSamplers, CfgPlusPlusNeedsTheUnconditionalEstimate) {
    Model guided_only;
    const Tensor<float> missing =
        sample_k_diffusion(VX_SAMPLE_METHOD_EULER_CFG_PP, guided_only.function(),
                           Tensor<float>(kStepDirectionSamplersLatent, sampling_ref("euler_cfg_pp.x0")), sampling_ref("euler_cfg_pp.sigmas"),
                           nullptr, 0.0f, false, nullptr, nullptr);
    EXPECT_TRUE(missing.empty());
    EXPECT_EQ(guided_only.calls, 1);
    const Outcome eta0 = step_direction_samplers_run("euler_a_cfg_pp_eta0", nullptr);
    EXPECT_EQ(eta0.drawn, 4u * 60u); // every step with a positive next level
    const std::vector<float> no_noise = {14.6f, 7.0f, 3.1f, 1.2f, 0.4f, 0.0f};
    Model a, b;
    a.uncond = b.uncond = true;
    auto rng_a          = std::make_shared<ReplayRNG>(std::vector<float>(600, 0.25f));
    const Tensor<float> x0(kStepDirectionSamplersLatent, sampling_ref("euler_a_cfg_pp_eta0.x0"));
    const Tensor<float> plain = sample_k_diffusion(VX_SAMPLE_METHOD_EULER_CFG_PP, a.function(), x0, no_noise, nullptr,
                                                   0.0f, false, nullptr, nullptr);
    const Tensor<float> ancestral = sample_k_diffusion(VX_SAMPLE_METHOD_EULER_A_CFG_PP, b.function(), x0, no_noise, rng_a,
                                                       0.0f, false, nullptr, nullptr);
    EXPECT_EQ(plain.values(), ancestral.values());
}

TEST(StepDirectionSamplers, ExtraArguments) {
    {
        vx_test::LogCapture log;
        step_direction_samplers_run("euler_ge_gamma", "gamma=2, gamma=1.5");
        EXPECT_EQ(log.count("setting euler_ge gamma to 1.50"), 1u);
    }
    {
        // An invalid gamma is ignored: the default 2 reproduces the plain case.
        vx_test::LogCapture log;
        const Outcome r = step_direction_samplers_run("euler_ge", "gamma=fast");
        EXPECT_EQ(log.count("ignoring invalid euler_ge extra sample arg 'gamma=fast'"), 1u);
        expect_close(r.out.values(), sampling_ref("euler_ge.out"), "euler_ge with an invalid gamma");
    }
    {
        vx_test::LogCapture log;
        const Outcome r = step_direction_samplers_run("lcm", "noise_clip_std=wide");
        EXPECT_EQ(log.count("ignoring invalid lcm extra sample arg 'noise_clip_std=wide'"), 1u);
        expect_close(r.out.values(), sampling_ref("lcm.out"), "lcm with an invalid clip");
    }
}

// LCM and TCD end on the estimate; TCD without eta draws nothing; a two-level
// list runs one LCM step at the start scale.
TEST(StepDirectionSamplers, ConsistencyEdges) {
    const Outcome tcd0 = step_direction_samplers_run("tcd_eta0", nullptr);
    EXPECT_EQ(tcd0.drawn, 0u);
    // An eta outside [0, 1] reads the table at a clamped level; a level whose
    // noise factor has no positive radicand adds no noise: results stay finite.
    for (float eta : {2.0f, -1.0f, 1.0f}) {
        Model tm;
        auto trng = std::make_shared<ReplayRNG>(std::vector<float>(10 * 60, 0.5f));
        const Tensor<float> t = sample_k_diffusion(VX_SAMPLE_METHOD_TCD, tm.function(),
                                                   Tensor<float>(kStepDirectionSamplersLatent, sampling_ref("tcd.x0")),
                                                   {14.6f, 3.0f, 0.03f, 0.0f}, trng, eta, false, nullptr, nullptr);
        ASSERT_EQ(t.numel(), 60) << eta;
        for (float v : t.values()) {
            ASSERT_TRUE(std::isfinite(v)) << eta;
        }
    }
    const std::vector<float> two = {3.0f, 1.0f};
    Model m;
    auto rng = std::make_shared<ReplayRNG>(std::vector<float>(60, 1.0f));
    const Tensor<float> x0(kStepDirectionSamplersLatent, sampling_ref("lcm.x0"));
    const Tensor<float> out =
        sample_k_diffusion(VX_SAMPLE_METHOD_LCM, m.function(), x0, two, rng, 1.0f, false, "noise_scale_start=0.5", nullptr);
    ASSERT_EQ(out.numel(), 60);
    const float c = 1.0f / (1.0f + 9.0f);
    for (int64_t i = 0; i < 60; ++i) {
        const float den = x0.values()[i] * c + sampling_ref("target")[i] * (1.0f - c);
        EXPECT_NEAR(out.values()[i], den + 0.5f * 1.0f, 1e-6f);
    }
}
