// The DPM++, linear multistep, RES and ER-SDE methods against the numpy
// re-implementation (tests/fixtures/sampling_multistep/generate.py) with
// recorded noise on an analytic model function; variants that must coincide;
// the linear multistep arguments; stopping on an empty evaluation; single
// steps to 0; repeated levels staying finite.
#include "core/cpu/no_contract.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "runtime/denoiser_samplers.h"
#include "runtime/sampling/sampling_fixture.h"
#include "support/capture.h"

namespace {

using vx::Tensor;
using vx_test::expect_close;
using vx_test::ReplayRNG;

const vx::TensorShape kLatent = {5, 4, 3, 1};

const std::vector<float>& multistep_ref(const std::string& name) {
    static const auto arrays = vx_test::read_reference_arrays(VX_TEST_FIXTURES_DIR "/sampling_multistep/refs.bin");
    return vx_test::reference_array(arrays, name);
}

struct Call {
    float sigma;
    int step;
};

// den = x c + target (1 - c), c = 1 / (1 + sigma^2); records every call.
struct AnalyticModel {
    std::vector<float> target;
    std::vector<Call> calls;
    int fail_at = -1; // 1-based call that comes back empty

    SampleModelFunction function() {
        return [this](const Tensor<float>& x, float sigma, int step) {
            calls.push_back({sigma, step});
            vx::guidance::GuiderOutput out;
            if ((int)calls.size() == fail_at) {
                return out;
            }
            const float c = 1.0f / (1.0f + sigma * sigma);
            out.guided    = Tensor<float>(x.shape());
            for (int64_t i = 0; i < x.numel(); ++i) {
                out.guided.values()[i] = x.values()[i] * c + target[i] * (1.0f - c);
            }
            return out;
        };
    }
};

const vx_sample_method_t kMethods[] = {VX_SAMPLE_METHOD_DPMPP2S_A,     VX_SAMPLE_METHOD_DPMPP2M,
                                    VX_SAMPLE_METHOD_DPMPP2Mv2,     VX_SAMPLE_METHOD_DPMPP2M_SDE,
                                    VX_SAMPLE_METHOD_DPMPP2M_SDE_BT, VX_SAMPLE_METHOD_IPNDM,
                                    VX_SAMPLE_METHOD_IPNDM_V,       VX_SAMPLE_METHOD_LMS,
                                    VX_SAMPLE_METHOD_RES_MULTISTEP, VX_SAMPLE_METHOD_RES_2S,
                                    VX_SAMPLE_METHOD_ER_SDE};

struct RunResult {
    Tensor<float> out;
    std::vector<Call> calls;
    size_t drawn;
};

RunResult run(vx_sample_method_t method, const std::vector<float>& sigmas, float eta, bool is_flow, const char* extra,
        const std::vector<float>& x0, std::vector<float> noise) {
    AnalyticModel model{multistep_ref("target")};
    auto rng = std::make_shared<ReplayRNG>(std::move(noise));
    Tensor<float> out =
        sample_k_diffusion(method, model.function(), Tensor<float>(kLatent, x0), sigmas, rng, eta, is_flow, extra,
                           nullptr);
    return {std::move(out), model.calls, rng->drawn()};
}

// Every case of the reference: the result, every model call (level and step
// argument) and every recorded draw used. The "_repeat" cases hold a repeated
// level, which is taken first order instead of dividing by its zero length.
TEST(MultistepSamplers, MatchReferenceWithRecordedNoise) {
    struct Case {
        const char* name;
        const char* extra; // linear multistep settings
    };
    const Case cases[] = {
        {"dpmpp2s_a", nullptr},
        {"dpmpp2s_a_eta0", nullptr},
        {"dpmpp2s_a_eta2", nullptr},
        {"dpmpp2s_a_flow", nullptr},
        {"dpmpp2s_a_flow_half", nullptr},
        {"dpmpp2s_a_flow_eta0", nullptr},
        {"dpmpp2m", nullptr},
        {"dpmpp2m_flow", nullptr},
        {"dpmpp2m_repeat", nullptr},
        {"dpmpp2mv2", nullptr},
        {"dpmpp2mv2_repeat", nullptr},
        {"dpmpp2m_sde", nullptr},
        {"dpmpp2m_sde_eta0", nullptr},
        {"dpmpp2m_sde_eta2", nullptr},
        {"dpmpp2m_sde_flow", nullptr},
        {"dpmpp2m_sde_repeat", nullptr},
        {"ipndm", nullptr},
        {"ipndm_v", nullptr},
        {"ipndm_v_flow", nullptr},
        {"ipndm_v_repeat_first", nullptr},
        {"lms", nullptr},
        {"lms_shift0", "lms_shift=0"},
        {"lms_order2_div50", "lms_max_order=2;lms_divisions=50"},
        {"lms_order6", "lms_max_order=6, lms_shift=2"},
        {"lms_repeat", nullptr},
        {"res_multistep", nullptr},
        {"res_multistep_eta0", nullptr},
        {"res_multistep_flow", nullptr},
        {"res_multistep_flow_eta2", nullptr},
        {"res_multistep_repeat", nullptr},
        {"res_2s", nullptr},
        {"res_2s_eta0", nullptr},
        {"res_2s_eta2", nullptr},
        {"res_2s_flow", nullptr},
        {"er_sde", nullptr},
        {"er_sde_eta0", nullptr},
        {"er_sde_flow", nullptr},
        {"er_sde_flow_high", nullptr},
        {"er_sde_repeat", nullptr},
    };
    for (const Case& c : cases) {
        const std::string name = c.name;
        SCOPED_TRACE(name);
        const auto& params = multistep_ref(name + ".params");
        ASSERT_EQ(params.size(), 3u);
        const auto& noise = multistep_ref(name + ".noise");
        const RunResult r = run((vx_sample_method_t)params[0], multistep_ref(name + ".sigmas"), params[1],
                                params[2] != 0.0f, c.extra,
                          multistep_ref(name + ".x0"), noise);
        ASSERT_EQ(r.out.shape(), kLatent);
        expect_close(r.out.values(), multistep_ref(name + ".out"), name);
        EXPECT_EQ(r.drawn, noise.size()) << "every recorded draw is used";
        const auto& call_sigma = multistep_ref(name + ".call_sigma");
        const auto& call_step  = multistep_ref(name + ".call_step");
        ASSERT_EQ(r.calls.size(), call_step.size()) << "model calls";
        for (size_t i = 0; i < call_step.size(); ++i) {
            EXPECT_EQ(r.calls[i].step, (int)call_step[i]) << "call " << i;
            EXPECT_NEAR(r.calls[i].sigma, call_sigma[i], 1e-6 * std::max(1.0f, call_sigma[i])) << "call " << i;
        }
    }
}

// Pairs of runs that must agree: eta above 1 acts as 1 in the flow forms,
// er_sde only switches its noise on with eta, the two 2M SDE methods differ
// only in their default noise source, and the linear multistep rules meet
// where their weights coincide.
TEST(MultistepSamplers, VariantsThatCoincide) {
    struct Side {
        vx_sample_method_t method;
        float eta;
        const char* extra;
    };
    struct Pair {
        const char* what;
        Side a, b;
        bool is_flow;
        std::vector<float> sigmas;
        double tol; // 0: equal bit for bit
    };
    const std::vector<float> flow   = {0.95f, 0.7f, 0.4f, 0.15f, 0.0f};
    const std::vector<float> eps    = {9.0f, 3.0f, 1.5f, 0.5f, 0.0f};
    const std::vector<float> evenly = {3.0f, 2.0f, 1.0f};
    const Pair pairs[] = {
        {"dpm++2s_a flow eta 2", {VX_SAMPLE_METHOD_DPMPP2S_A, 2.0f}, {VX_SAMPLE_METHOD_DPMPP2S_A, 1.0f}, true, flow, 0},
        {"res_multistep flow eta 2", {VX_SAMPLE_METHOD_RES_MULTISTEP, 2.0f}, {VX_SAMPLE_METHOD_RES_MULTISTEP, 1.0f}, true,
         flow, 0},
        {"res_2s flow eta 2", {VX_SAMPLE_METHOD_RES_2S, 2.0f}, {VX_SAMPLE_METHOD_RES_2S, 1.0f}, true, flow, 0},
        {"er_sde eta 0.5", {VX_SAMPLE_METHOD_ER_SDE, 0.5f}, {VX_SAMPLE_METHOD_ER_SDE, 1.0f}, false, eps, 0},
        {"2m_sde_bt with iid noise",
         {VX_SAMPLE_METHOD_DPMPP2M_SDE_BT, 1.0f, "noise_sampler=iid"},
         {VX_SAMPLE_METHOD_DPMPP2M_SDE, 1.0f},
         false, eps, 0},
        {"2m_sde with the Brownian tree",
         {VX_SAMPLE_METHOD_DPMPP2M_SDE, 0.8f, "noise_sampler=brownian_tree"},
         {VX_SAMPLE_METHOD_DPMPP2M_SDE_BT, 0.8f},
         false, eps, 0},
        {"2m_sde eta 0 is 2m_sde_bt eta 0", {VX_SAMPLE_METHOD_DPMPP2M_SDE, 0.0f}, {VX_SAMPLE_METHOD_DPMPP2M_SDE_BT, 0.0f},
         false, eps, 0},
        {"lms order 1 is euler", {VX_SAMPLE_METHOD_LMS, 0.0f, "lms_max_order=1"}, {VX_SAMPLE_METHOD_EULER, 0.0f}, false, eps,
         2e-6},
        {"lms order 0 is order 1",
         {VX_SAMPLE_METHOD_LMS, 0.0f, "lms_max_order=0"},
         {VX_SAMPLE_METHOD_LMS, 0.0f, "lms_max_order=1"},
         false, eps, 0},
        {"lms negative shift is 0",
         {VX_SAMPLE_METHOD_LMS, 0.0f, "lms_shift=-2"},
         {VX_SAMPLE_METHOD_LMS, 0.0f, "lms_shift=0"},
         false, eps, 0},
        // The midpoint rule is exact on the linear basis: the Adams-Bashforth weights 3/2 and -1/2.
        {"lms order 2 shift 0 is ipndm", {VX_SAMPLE_METHOD_LMS, 0.0f, "lms_shift=0"}, {VX_SAMPLE_METHOD_IPNDM, 0.0f}, false,
         evenly, 2e-6},
        {"ipndm_v on equal steps", {VX_SAMPLE_METHOD_IPNDM_V, 0.0f}, {VX_SAMPLE_METHOD_IPNDM, 0.0f}, false, evenly, 0},
    };
    std::vector<float> recorded = multistep_ref("dpmpp2m_sde.noise");
    recorded.resize(20000, 0.3f);
    const std::vector<float>& x0 = multistep_ref("dpmpp2m_sde.x0");
    for (const Pair& p : pairs) {
        SCOPED_TRACE(p.what);
        const RunResult a = run(p.a.method, p.sigmas, p.a.eta, p.is_flow, p.a.extra, x0, recorded);
        const RunResult b = run(p.b.method, p.sigmas, p.b.eta, p.is_flow, p.b.extra, x0, recorded);
        if (p.tol == 0) {
            EXPECT_EQ(a.out.values(), b.out.values());
        } else {
            expect_close(a.out.values(), b.out.values(), p.what, p.tol);
        }
        EXPECT_EQ(a.drawn, b.drawn);
        EXPECT_EQ(a.calls.size(), b.calls.size());
    }
}

// The Brownian tree takes two values of the sampler generator to seed itself
// at its first use; independent noise a latent's worth per noisy step. With
// eta 0 only the plain 2S ancestral form still draws; the deterministic
// methods never do.
TEST(MultistepSamplers, NoiseDrawn) {
    const std::vector<float> eps  = {9.0f, 3.0f, 1.5f, 0.5f, 0.0f};
    const std::vector<float> flow = {0.95f, 0.7f, 0.4f, 0.15f, 0.0f};
    struct Case {
        vx_sample_method_t method;
        float eta;
        bool is_flow;
        size_t drawn;
    };
    const Case cases[] = {
        {VX_SAMPLE_METHOD_DPMPP2M_SDE_BT, 1.0f, false, 2},  {VX_SAMPLE_METHOD_DPMPP2M_SDE, 1.0f, false, 3 * 60},
        {VX_SAMPLE_METHOD_DPMPP2M_SDE, 0.0f, false, 0},     {VX_SAMPLE_METHOD_DPMPP2M_SDE_BT, 0.0f, false, 0},
        {VX_SAMPLE_METHOD_DPMPP2S_A, 0.0f, false, 3 * 60},  {VX_SAMPLE_METHOD_DPMPP2S_A, 0.0f, true, 0},
        {VX_SAMPLE_METHOD_RES_MULTISTEP, 0.0f, false, 0},   {VX_SAMPLE_METHOD_RES_2S, 0.0f, true, 0},
        {VX_SAMPLE_METHOD_ER_SDE, -1.0f, false, 0},         {VX_SAMPLE_METHOD_LMS, 1.0f, false, 0},
        {VX_SAMPLE_METHOD_IPNDM, 1.0f, true, 0},            {VX_SAMPLE_METHOD_DPMPP2M, 1.0f, false, 0},
    };
    for (const Case& c : cases) {
        const RunResult r = run(c.method, c.is_flow ? flow : eps, c.eta, c.is_flow, nullptr,
                                multistep_ref("dpmpp2m_sde.x0"),
                          std::vector<float>(20000, 0.2f));
        EXPECT_EQ(r.drawn, c.drawn) << c.method << " eta " << c.eta << (c.is_flow ? " flow" : "");
        for (float v : r.out.values()) {
            ASSERT_TRUE(std::isfinite(v)) << c.method;
        }
    }
}

// One step to 0 returns the estimate of its only call; fewer than two levels
// make no call and return the latent.
TEST(MultistepSamplers, SingleStepAndTooFewLevels) {
    const std::vector<float>& x0 = multistep_ref("dpmpp2s_a_flow.x0");
    for (vx_sample_method_t method : kMethods) {
        for (bool is_flow : {false, true}) {
            for (float start : {is_flow ? 1.0f : 5.0f, is_flow ? 0.6f : 0.8f}) {
                SCOPED_TRACE(std::to_string(method) + (is_flow ? " flow " : " ") + std::to_string(start));
                const RunResult r =
                    run(method, {start, 0.0f}, 1.0f, is_flow, nullptr, x0, std::vector<float>(600, 0.5f));
                ASSERT_EQ(r.calls.size(), 1u);
                const bool negative = method == VX_SAMPLE_METHOD_RES_2S ||
                                      (method == VX_SAMPLE_METHOD_DPMPP2S_A && !(is_flow && start == 1.0f));
                EXPECT_EQ(r.calls[0].step, negative ? -1 : 1);
                EXPECT_EQ(r.drawn, 0u);
                const float c = 1.0f / (1.0f + start * start);
                std::vector<float> den(x0.size());
                for (size_t i = 0; i < x0.size(); ++i) {
                    den[i] = x0[i] * c + multistep_ref("target")[i] * (1.0f - c);
                }
                expect_close(r.out.values(), den, "estimate", 1e-5);
            }
        }
        for (const std::vector<float>& sigmas : {std::vector<float>{}, std::vector<float>{3.0f}}) {
            const RunResult r = run(method, sigmas, 1.0f, false, nullptr, x0, {});
            EXPECT_EQ(r.out.values(), x0) << method;
            EXPECT_TRUE(r.calls.empty());
        }
    }
}

// A repeated final 0 is a step of no length from no noise: it leaves the
// latent as the step before left it instead of dividing by the zero level.
TEST(MultistepSamplers, RepeatedFinalZeroKeepsTheResult) {
    const std::vector<float>& x0 = multistep_ref("dpmpp2s_a_flow.x0");
    for (vx_sample_method_t method : kMethods) {
        for (bool is_flow : {false, true}) {
            SCOPED_TRACE(std::to_string(method) + (is_flow ? " flow" : ""));
            const std::vector<float> once = is_flow ? std::vector<float>{0.9f, 0.5f, 0.0f}
                                                    : std::vector<float>{4.0f, 1.5f, 0.0f};
            std::vector<float> twice = once;
            twice.push_back(0.0f);
            const RunResult a = run(method, once, 0.0f, is_flow, nullptr, x0, std::vector<float>(600, 0.5f));
            const RunResult b = run(method, twice, 0.0f, is_flow, nullptr, x0, std::vector<float>(600, 0.5f));
            EXPECT_EQ(b.calls.size(), a.calls.size() + 1);
            expect_close(b.out.values(), a.out.values(), "result", 1e-5);
        }
        // Levels that rise again after the zeros are not checked (the results
        // are not finite), but the run completes every step.
        const RunResult c = run(method, {3.0f, 0.0f, 0.0f, 2.0f, 1.0f}, 0.0f, false, nullptr, x0,
                                std::vector<float>(600, 0.5f));
        EXPECT_EQ(c.out.shape(), kLatent) << method;
        EXPECT_GE(c.calls.size(), 4u) << method;
    }
}

// An empty estimate, at a first or a second evaluation of a step, ends the
// run: no later call.
TEST(MultistepSamplers, EmptyEvaluationStops) {
    const std::vector<float> sigmas = {9.0f, 5.0f, 3.0f, 2.0f, 1.0f, 0.0f};
    for (vx_sample_method_t method : kMethods) {
        for (int fail_at : {2, 3}) {
            AnalyticModel model{multistep_ref("target")};
            model.fail_at = fail_at;
            auto rng      = std::make_shared<ReplayRNG>(std::vector<float>(10 * 60, 0.1f));
            Tensor<float> out = sample_k_diffusion(method, model.function(), Tensor<float>::full(kLatent, 1.0f),
                                                   sigmas, rng, 1.0f, false, nullptr, nullptr);
            EXPECT_TRUE(out.empty()) << method;
            EXPECT_EQ(model.calls.size(), (size_t)fail_at) << method << ": no call after the empty one";
        }
    }
}

// The linear multistep arguments: the order reported is the one used (capped
// by the steps), invalid values are warned about and leave the setting.
TEST(MultistepSamplers, LinearMultistepArguments) {
    struct Case {
        const char* extra;
        size_t levels;
        const char* line;
        const char* warning; // null: none
    };
    const Case cases[] = {
        {nullptr, 6, "lms_max_order = 4, lms_shift = 1, lms_divisions = 1000", nullptr},
        {"lms_max_order=4", 4, "lms_max_order = 3, lms_shift = 1, lms_divisions = 1000", nullptr},
        {"lms_max_order=-3,lms_shift=-1", 6, "lms_max_order = 1, lms_shift = 0, lms_divisions = 1000", nullptr},
        {"lms_max_order=2;lms_max_order=3", 6, "lms_max_order = 3, lms_shift = 1, lms_divisions = 1000", nullptr},
        {"lms_divisions=12x", 6, "lms_max_order = 4, lms_shift = 1, lms_divisions = 1000",
         "ignoring invalid lms extra sample arg 'lms_divisions=12x'"},
        {"lms_shift=2,lms_shift=two", 6, "lms_max_order = 4, lms_shift = 2, lms_divisions = 1000",
         "ignoring invalid lms extra sample arg 'lms_shift=two'"},
        {"lms_divisions=0", 6, "lms_max_order = 4, lms_shift = 1, lms_divisions = 1000",
         "lms_divisions 0 is below 1; using 1000"},
        {"lms_divisions=-5,lms_divisions=64", 6, "lms_max_order = 4, lms_shift = 1, lms_divisions = 64", nullptr},
        {nullptr, 1, "lms_max_order = 0, lms_shift = 1, lms_divisions = 1000", nullptr},
    };
    const std::vector<float> all = {9.0f, 5.0f, 3.0f, 2.0f, 1.0f, 0.0f};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.extra ? c.extra : "(null)");
        vx_test::LogCapture log;
        const std::vector<float> sigmas(all.end() - (std::ptrdiff_t)c.levels, all.end());
        const RunResult r = run(VX_SAMPLE_METHOD_LMS, sigmas, 0.0f, false, c.extra, multistep_ref("dpmpp2m_sde.x0"), {});
        EXPECT_EQ(log.count("linear multi-step sampler: "), 1u);
        EXPECT_EQ(log.count(c.line), 1u);
        EXPECT_EQ(log.count("lms"), c.warning ? 2u : 1u);
        if (c.warning != nullptr) {
            EXPECT_EQ(log.count(c.warning), 1u);
        }
        EXPECT_EQ(r.calls.size(), c.levels - 1);
    }
    // A value below 1 runs with the default.
    const std::vector<float>& x0 = multistep_ref("dpmpp2m_sde.x0");
    const RunResult zero         = run(VX_SAMPLE_METHOD_LMS, all, 0.0f, false, "lms_divisions=0", x0, {});
    const RunResult dflt         = run(VX_SAMPLE_METHOD_LMS, all, 0.0f, false, nullptr, x0, {});
    EXPECT_EQ(zero.out.values(), dflt.out.values());
}

} // namespace
