// The sampling loop and the Euler family against the numpy re-implementation
// (tests/fixtures/sampling/generate.py) with recorded noise on an analytic
// model function; the noise-source choice, stopping on an empty evaluation,
// and the SeFi dual schedule on whole and cut schedules.
#include "core/cpu/no_contract.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "families/flux2/denoiser.h"
#include "runtime/denoiser_samplers.h"
#include "runtime/sampling/sampling_fixture.h"
#include "support/capture.h"

using SefiImage::SefiFlowDenoiser;

namespace {

using vx::Tensor;
using vx_test::expect_close;
using vx_test::ReplayRNG;
using vx_test::sampling_ref;

// 5 * 4 * 3 * 1 = 60 values; the draw counts written as multiples of 60 below rest on this size.
const vx::TensorShape kSamplersLatent = {5, 4, 3, 1};
// The third extent is the channel count: the SeFi dual schedule accepts 144 there and refuses the
// 128 of a later case.
const vx::TensorShape kSefiLatent = {2, 2, 144, 1};

struct SamplersCall {
    float sigma;
    int step;
};

// den = x c + target (1 - c), c = 1 / (1 + sigma^2); records every call.
struct SamplersAnalyticModel {
    // Read by the flat index of the latent, so it needs at least as many values as the latent has
    // whenever the model is evaluated in full.
    std::vector<float> target;
    // In call order, the failing call included; the tests read it after the run.
    std::vector<SamplersCall> calls;
    // The default -1 never matches, as the count it is compared with starts at 1.
    int fail_at      = -1; // 1-based call that comes back empty
    // Has an effect only on the call chosen by fail_at.
    bool short_guide = false; // the failing call returns one element too few instead

    // The returned function holds a pointer to this object, not a copy, so the model has to stay
    // alive and in place until the run ends. That is also how the calls made by the sampler become
    // visible to the test.
    SampleModelFunction function() {
        return [this](const Tensor<float>& x, float sigma, int step) {
            // Recorded before the failure test, so the list size is the 1-based number of the
            // current call: with fail_at = 3 the third call fails and the list ends with 3
            // entries.
            calls.push_back({sigma, step});
            vx::guidance::GuiderOutput out;
            if ((int)calls.size() == fail_at) {
                if (short_guide) {
                    // For the 60-value latent this is a flat tensor of 59 values: not empty, yet
                    // unusable as an estimate, which exercises the size check rather than the
                    // emptiness check.
                    out.guided = Tensor<float>({x.numel() - 1});
                }
                return out;
            }
            // The weight moves from the target to the input as the noise falls: sigma 3 gives c =
            // 0.1, sigma 1 gives 0.5, and sigma 0 gives 1, which returns x unchanged.
            const float c = 1.0f / (1.0f + sigma * sigma);
            out.guided    = Tensor<float>(x.shape());
            for (int64_t i = 0; i < x.numel(); ++i) {
                out.guided.values()[i] = x.values()[i] * c + target[i] * (1.0f - c);
            }
            return out;
        };
    }
};

// Compares the recorded calls with the reference's call_sigma and call_step arrays, so a method
// that lands on the right result through different evaluations still fails.
void expect_calls(const SamplersAnalyticModel& model, const std::string& name) {
    const auto& sigmas = sampling_ref(name + ".call_sigma");
    const auto& steps  = sampling_ref(name + ".call_step");
    // Guards the indexing below. A failed ASSERT leaves only this helper; the calling test goes
    // on.
    ASSERT_EQ(model.calls.size(), steps.size()) << name << ": model calls";
    for (size_t i = 0; i < steps.size(); ++i) {
        EXPECT_EQ(model.calls[i].step, (int)steps[i]) << name << " call " << i;
        // The tolerance is absolute up to level 1 and relative above it: 1e-6 at sigma 0.5, 9e-6
        // at sigma 9.
        EXPECT_NEAR(model.calls[i].sigma, sigmas[i], 1e-6 * std::max(1.0f, sigmas[i])) << name << " call " << i;
    }
}

// Each name selects a group of reference arrays: parameters, start latent, levels, noise, expected
// output and expected calls. A new case needs the whole group in the fixture as well as its name
// here.
TEST(SamplingMethods, MatchReferenceWithRecordedNoise) {
    for (const std::string name : {"euler_repeat", "euler_flow", "euler_a", "euler_a_half", "euler_a_eta0",
                                   "euler_a_flow", "euler_a_flow_partial", "ddim_trailing", "heun_repeat",
                                   "heun_flow", "dpm2", "dpm2_flow"}) {
        SCOPED_TRACE(name);
        // Three floats: the method's enum value, eta, and a flow flag for which any nonzero value
        // means true.
        const auto& params = sampling_ref(name + ".params");
        ASSERT_EQ(params.size(), 3u);
        SamplersAnalyticModel model{sampling_ref("target")};
        auto rng = std::make_shared<ReplayRNG>(sampling_ref(name + ".noise"));
        Tensor<float> out =
            sample_k_diffusion((vx_sample_method_t)params[0], model.function(),
                               Tensor<float>(kSamplersLatent, sampling_ref(name + ".x0")), sampling_ref(name + ".sigmas"), rng,
                               params[1], params[2] != 0.0f, nullptr, nullptr);
        ASSERT_EQ(out.shape(), kSamplersLatent);
        expect_close(out.values(), sampling_ref(name + ".out"), name);
        expect_calls(model, name);
        // Matching values alone would not show a recording longer than what the run consumes; an
        // empty remainder ties the number of draws to the reference too.
        EXPECT_EQ(rng->remaining(), 0u) << "every recorded draw is used";
    }
}

// Flow mode takes an eta above 1 as 1; "ddim_trailing" is "euler_a".
TEST(SamplingMethods, AncestralVariantsThatCoincide) {
    const std::vector<float> flow = {1.0f, 0.7f, 0.4f, 0.0f};
    const std::vector<float> eps  = {9.0f, 3.0f, 1.0f, 0.0f};
    // sigmas is a reference, so the level vectors above have to outlive the table. The third pair
    // shows that a negative eta acts as 0.
    struct Pair {
        vx_sample_method_t a_method;
        float a_eta;
        vx_sample_method_t b_method;
        float b_eta;
        bool is_flow;
        const std::vector<float>& sigmas;
    };
    const Pair pairs[] = {
        {VX_SAMPLE_METHOD_EULER_A, 2.0f, VX_SAMPLE_METHOD_EULER_A, 1.0f, true, flow},
        {VX_SAMPLE_METHOD_DDIM_TRAILING, 0.7f, VX_SAMPLE_METHOD_EULER_A, 0.7f, false, eps},
        {VX_SAMPLE_METHOD_EULER_A, -1.0f, VX_SAMPLE_METHOD_EULER_A, 0.0f, false, eps},
    };
    // 600 values, well above one latent's worth for each of the three steps (180).
    const std::vector<float> noise(10 * 60, 0.5f);
    for (const Pair& p : pairs) {
        std::vector<float> results[2];
        size_t drawn[2];
        for (int k = 0; k < 2; ++k) {
            SamplersAnalyticModel model{sampling_ref("target")};
            // Each side gets a fresh generator over its own copy of the noise, so both start at
            // the first value.
            auto rng   = std::make_shared<ReplayRNG>(std::vector<float>(noise));
            results[k] = sample_k_diffusion(k == 0 ? p.a_method : p.b_method, model.function(),
                                            Tensor<float>(kSamplersLatent, sampling_ref("euler_a.x0")), p.sigmas, rng,
                                            k == 0 ? p.a_eta : p.b_eta, p.is_flow, nullptr, nullptr)
                             .values();
            drawn[k] = rng->drawn();
        }
        // Exact equality, with no tolerance: the two settings are expected to go through the same
        // arithmetic. The draw counts are compared separately because constant noise would hide a
        // difference in how much was taken.
        EXPECT_EQ(results[0], results[1]) << p.a_eta << " vs " << p.b_eta;
        EXPECT_EQ(drawn[0], drawn[1]);
    }
}

// An empty estimate, or one that does not match the latent, ends the run.
TEST(SamplingLoop, EmptyEvaluationStopsEveryMethod) {
    // Six levels make five steps, so a third call falls inside the run for every method listed: at
    // the third step with one evaluation per step, at the start of the second step with two.
    const std::vector<float> sigmas = {9.0f, 5.0f, 3.0f, 2.0f, 1.0f, 0.0f};
    for (bool short_guide : {false, true}) {
        for (vx_sample_method_t method : {VX_SAMPLE_METHOD_EULER, VX_SAMPLE_METHOD_EULER_A, VX_SAMPLE_METHOD_HEUN,
                                       VX_SAMPLE_METHOD_DPM2, VX_SAMPLE_METHOD_DDIM_TRAILING}) {
            SamplersAnalyticModel model{sampling_ref("target")};
            model.fail_at     = 3;
            model.short_guide = short_guide;
            auto rng          = std::make_shared<ReplayRNG>(std::vector<float>(10 * 60, 0.1f));
            Tensor<float> out = sample_k_diffusion(method, model.function(), Tensor<float>::full(kSamplersLatent, 1.0f),
                                                   sigmas, rng, 1.0f, false, nullptr, nullptr);
            EXPECT_TRUE(out.empty()) << method;
            // The count includes the failing call itself, so 3 means that the run stopped right
            // there.
            EXPECT_EQ(model.calls.size(), 3u) << method << ": no call after the empty one";
        }
    }
}

// Two outcomes to keep apart: a schedule without a step succeeds and returns the start latent,
// while a method value that is not handled returns an empty tensor. Neither evaluates the model.
TEST(SamplingLoop, TooFewSigmasAndOutOfRangeMethods) {
    const Tensor<float> start = Tensor<float>::full(kSamplersLatent, 2.5f);
    for (const std::vector<float>& sigmas : {std::vector<float>{}, std::vector<float>{3.0f}}) {
        for (vx_sample_method_t method : {VX_SAMPLE_METHOD_EULER, VX_SAMPLE_METHOD_EULER_A, VX_SAMPLE_METHOD_HEUN,
                                       VX_SAMPLE_METHOD_DPM2, VX_SAMPLE_METHOD_DDIM_TRAILING}) {
            SamplersAnalyticModel model{sampling_ref("target")};
            // The generator holds no values, as a run without steps has no use for noise.
            Tensor<float> out = sample_k_diffusion(method, model.function(), start, sigmas,
                                                   std::make_shared<ReplayRNG>(std::vector<float>{}), 1.0f, false,
                                                   nullptr, nullptr);
            EXPECT_EQ(out.values(), start.values()) << method;
            EXPECT_TRUE(model.calls.empty());
        }
    }
    // The levels here would make two steps, so the empty result comes from the method value and
    // not from the schedule.
    for (int method : {21, 40}) {
        SamplersAnalyticModel model{sampling_ref("target")};
        Tensor<float> out = sample_k_diffusion((vx_sample_method_t)method, model.function(), start, {2.0f, 1.0f, 0.0f},
                                               std::make_shared<ReplayRNG>(std::vector<float>{}), 1.0f, false,
                                               nullptr, nullptr);
        EXPECT_TRUE(out.empty()) << method;
        EXPECT_TRUE(model.calls.empty());
    }
}

// Which noise source a run gets shows in what it draws from the sampler
// generator: a Brownian tree takes two values to seed itself, independent
// noise a latent's worth per noisy step.
TEST(SamplingLoop, NoiseSamplerChoice) {
    struct Case {
        vx_sample_method_t method;
        const char* extra;
        std::vector<float> sigmas;
        size_t drawn;
        const char* sampler_line; // the noise-sampler info line; null: none
        const char* warning;      // null: none
    };
    // Three steps, of which the last goes to 0 and adds no noise. That leaves two noisy steps,
    // hence 2 * 60 draws for independent noise.
    const std::vector<float> three = {4.0f, 2.0f, 1.0f, 0.0f};
    const char* tree_cpu           = "setting noise sampler to Brownian tree (cpu RNG)";
    // Among repeated keys the last one wins, so the row ending in noise_sampler=iid draws 120
    // values and logs no tree. A rejected value keeps the default: 'gpu' falls back to the cpu
    // tree, 'pink' to independent noise. The SDE_BT method uses the tree by default without
    // announcing it, but on {1, 0, 0}, with a single positive level, it reports iid and draws
    // nothing.
    const Case cases[] = {
        {VX_SAMPLE_METHOD_EULER_A, nullptr, three, 2 * 60, nullptr, nullptr},
        {VX_SAMPLE_METHOD_EULER_A, "", three, 2 * 60, nullptr, nullptr},
        {VX_SAMPLE_METHOD_EULER_A, "noise_sampler=brownian_tree", three, 2, tree_cpu, nullptr},
        {VX_SAMPLE_METHOD_EULER_A, "noise_sampler=brownian_tree; brownian_tree_rng=sampler_rng", three, 2,
         "setting noise sampler to Brownian tree (sampler_rng RNG)", nullptr},
        {VX_SAMPLE_METHOD_EULER_A, "brownian_tree_rng=std_default,noise_sampler=brownian_tree,noise_sampler=iid", three,
         2 * 60, nullptr, nullptr},
        {VX_SAMPLE_METHOD_EULER_A, "noise_sampler=brownian_tree,brownian_tree_rng=gpu", three, 2, tree_cpu,
         "ignoring invalid brownian_tree_rng value 'gpu'; expected cpu, cuda, std_default or sampler_rng"},
        {VX_SAMPLE_METHOD_EULER_A, "noise_sampler=pink", three, 2 * 60, nullptr,
         "unknown noise_sampler value 'pink'; using default"},
        {VX_SAMPLE_METHOD_DPMPP2M_SDE_BT, nullptr, {1.0f, 0.0f, 0.0f}, 0,
         "setting noise sampler to independent and identically distributed (iid)", nullptr},
        {VX_SAMPLE_METHOD_DPMPP2M_SDE_BT, nullptr, three, 2, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.extra ? c.extra : "(null)");
        vx_test::LogCapture log;
        SamplersAnalyticModel model{sampling_ref("target")};
        // Far more values than any row consumes, so drawn() reflects the choice of source and not
        // the length of the recording.
        auto rng = std::make_shared<ReplayRNG>(std::vector<float>(20000, 0.25f));
        sample_k_diffusion(c.method, model.function(), Tensor<float>::full(kSamplersLatent, 1.0f), c.sigmas, rng, 1.0f, false,
                           c.extra, nullptr);
        EXPECT_EQ(rng->drawn(), c.drawn);
        // Matches the common prefix of the info lines, so a second, different announcement would
        // be caught as well; the check below then pins the exact text.
        EXPECT_EQ(log.count("setting noise sampler"), c.sampler_line ? 1u : 0u);
        if (c.sampler_line != nullptr) {
            EXPECT_EQ(log.count(c.sampler_line), 1u);
        }
        if (c.warning != nullptr) {
            EXPECT_EQ(log.count(c.warning), 1u);
        }
    }
}

// 'oops' has no equals sign, while 'gamma=2' has the key=value form. Euler draws no noise, so an
// empty generator is enough.
TEST(SamplingLoop, MalformedItemWarnedOnce) {
    vx_test::LogCapture log;
    SamplersAnalyticModel model{sampling_ref("target")};
    sample_k_diffusion(VX_SAMPLE_METHOD_EULER, model.function(), Tensor<float>::full(kSamplersLatent, 1.0f), {2.0f, 0.0f},
                       std::make_shared<ReplayRNG>(std::vector<float>{}), 1.0f, false, "oops, gamma=2", nullptr);
    EXPECT_EQ(log.count("ignoring malformed extra sample arg 'oops'"), 1u);
}

// ---- SeFi dual schedule ------------------------------------------------------------------------

std::shared_ptr<SefiFlowDenoiser> sefi_denoiser(const std::vector<float>& params, std::vector<float>* sigmas) {
    // The reference parameters are, in order: number of steps, number of leading levels to cut,
    // then the third and the second constructor argument. Mind the swapped order of the last two.
    auto denoiser = std::make_shared<SefiFlowDenoiser>(3.0f, params[3], params[2]);
    *sigmas       = denoiser->get_sigmas((uint32_t)params[0], 4096, VX_SCHEDULER_DISCRETE, VERSION_COUNT, nullptr);
    // Drops the first params[1] levels from the caller's copy only. The denoiser was asked for the
    // whole schedule, so what remains is a tail of it that the run can locate: cutting 2 of 5
    // levels leaves the last 3.
    sigmas->erase(sigmas->begin(), sigmas->begin() + (std::ptrdiff_t)params[1]);
    return denoiser;
}

TEST(SefiDualSchedule, WholeAndCutSchedulesMatchReference) {
    for (const std::string name : {"sefi_full", "sefi_cut", "sefi_alpha"}) {
        SCOPED_TRACE(name);
        std::vector<float> sigmas;
        // The schedule has to be built on the very denoiser that is passed to the sampler, since
        // the run is matched against what that object holds.
        auto denoiser = sefi_denoiser(sampling_ref(name + ".params"), &sigmas);
        SamplersAnalyticModel model{sampling_ref("sefi_target")};
        // Created after the schedule is built, so messages from that stage cannot count against
        // the empty log expected below.
        vx_test::LogCapture log;
        // An ancestral method with eta 1 would normally need noise; the null generator shows that
        // the dual schedule takes none. The bogus noise_sampler value would produce a warning if
        // it were parsed.
        Tensor<float> out = sample_k_diffusion(VX_SAMPLE_METHOD_EULER_A, model.function(),
                                               Tensor<float>(kSefiLatent, sampling_ref(name + ".x0")), sigmas,
                                               nullptr, 1.0f, true, "noise_sampler=bogus", denoiser);
        EXPECT_TRUE(log.lines().empty()) << "the method's arguments are not read";
        ASSERT_EQ(out.shape(), kSefiLatent);
        expect_close(out.values(), sampling_ref(name + ".out"), name);
        expect_calls(model, name);
    }
}

// Levels that are not a run of the denoiser's schedule (custom sigmas, or no
// schedule built at all), or a latent without the 144 channels, end the run
// with an error instead of handing back the start latent.
TEST(SefiDualSchedule, RefusesWhatItCannotFollow) {
    // Empty sigmas stand for the denoiser's own built schedule. The 128-channel row relies on
    // this: its levels are valid, so the channel count alone causes the refusal.
    struct Case {
        const char* what;
        std::vector<float> sigmas;
        bool build_schedule;
        vx::TensorShape shape;
        const char* error;
    };
    const Case cases[] = {
        {"custom sigmas", {1.0f, 0.5f, 0.0f}, true, kSefiLatent, "not a run of the denoiser's schedule"},
        {"no schedule built", {1.0f, 0.5f, 0.0f}, false, kSefiLatent, "not a run of the denoiser's schedule"},
        {"128 channels", {}, true, {2, 2, 128, 1}, "144 channels"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto denoiser = std::make_shared<SefiFlowDenoiser>();
        std::vector<float> sigmas = c.sigmas;
        if (c.build_schedule) {
            // Called for its effect on the denoiser as well as for the levels: the custom row
            // keeps its own sigmas but still has a schedule to be compared with.
            const std::vector<float> built = denoiser->get_sigmas(4, 4096, VX_SCHEDULER_DISCRETE, VERSION_COUNT, nullptr);
            if (sigmas.empty()) {
                sigmas = built;
            }
        }
        vx_test::LogCapture log;
        SamplersAnalyticModel model{sampling_ref("sefi_target")};
        Tensor<float> out = sample_k_diffusion(VX_SAMPLE_METHOD_EULER, model.function(), Tensor<float>::full(c.shape, 1.0f),
                                               sigmas, nullptr, 0.0f, true, nullptr, denoiser);
        EXPECT_TRUE(out.empty());
        EXPECT_TRUE(model.calls.empty());
        // The text is a fragment of the error, and it has to appear exactly once. It also tells
        // the two refusals apart, since both give an empty result.
        EXPECT_EQ(log.count(c.error), 1u);
    }
    // One level makes no step: the latent comes back as it was.
    auto denoiser = std::make_shared<SefiFlowDenoiser>();
    // This denoiser has no schedule built and 0.7 belongs to none, yet the latent is returned:
    // having no step to take comes before the schedule match.
    SamplersAnalyticModel model{sampling_ref("sefi_target")};
    const Tensor<float> start = Tensor<float>::full(kSefiLatent, 0.5f);
    EXPECT_EQ(sample_k_diffusion(VX_SAMPLE_METHOD_EULER, model.function(), start, {0.7f}, nullptr, 0.0f, true, nullptr,
                                 denoiser)
                  .values(),
              start.values());
}

} // namespace
