// Sigma lists of every schedule at 1, 2, 7 and 30 steps against a numpy/scipy
// re-implementation (tests/fixtures/denoiser/generate.py), the timesteps the
// discrete schedules walk, the small step counts, the GITS and AYS tables and
// their resampling, extra arguments, and the schedules that must refuse or
// thin out instead of handing a sampler a list it cannot walk.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/graph/graph_helpers/helper_graph.h"
#include "families/flux/denoiser.h"
#include "families/flux2/denoiser.h"
#include "families/flux3/denoiser.h"
#include "families/ming_image/denoiser.h"
#include "families/minimax_h3/denoiser.h"
#include "families/minit2i/denoiser.h"
#include "families/sensenova_u1/denoiser.h"
#include "registry/gits_sigma_tables.h"
#include "runtime/denoiser/denoiser_fixture.h"
#include "runtime/denoiser_schedulers.h"
#include "support/capture.h"

using Flux::FluxFlowDenoiser;
using Flux3::Flux3FlowDenoiser;
using MingImage::MingImageFlowDenoiser;
using MiniMaxH3::MiniMaxH3ImageDenoiser;
using MiniT2I::MiniT2IFlowDenoiser;
using SefiImage::SefiFlowDenoiser;
using SenseNovaU1::SenseNovaU1FlowDenoiser;

namespace {

// The arrays are read on the first call only. They sit in a function-local static, so they outlive
// every test and the returned reference stays valid for the rest of the run.
const std::vector<float>& reference(const std::string& name) {
    static const auto arrays = vx_test::read_reference_arrays(VX_TEST_FIXTURES_DIR "/denoiser/refs.bin");
    return vx_test::reference_array(arrays, name);
}

using MakeDenoiser = std::function<std::shared_ptr<Denoiser>()>;

// One row of the reference comparison. Rows are aggregate-initialised, so a row that stops early
// takes VERSION_SD1 and a token count of 0; field order therefore matters when a field is added.
struct ScheduleCase {
    const char* name; // reference array prefix
    // A factory rather than a ready object: get_sigmas can write into the denoiser, as Ming's
    // default_shift and Sefi's alpha show below, so each list is built from a new one.
    MakeDenoiser make;
    vx_scheduler_t scheduler;
    VXVersion version = VERSION_SD1;
    int image_seq_len = 0;
};

// Plain functions, so their names can stand in the case tables beside lambdas. Each call
// constructs a new denoiser; the two flow variants are both built with a shift of 3.
std::shared_ptr<Denoiser> eps() { return scaled_linear_denoiser(); }
std::shared_ptr<Denoiser> sd3_flow() { return std::make_shared<DiscreteFlowDenoiser>(3.0f); }
std::shared_ptr<Denoiser> flux_flow() { return std::make_shared<FluxFlowDenoiser>(3.0f); }

TEST(SigmaSchedules, MatchReferenceAtEveryStepCount) {
    // The name is the key of the expected list. The sefi, sensenova_u1 and minit2i rows are keyed
    // by denoiser although they pass the karras or beta id, so they pin what the denoiser returns
    // under that id, not a generic karras or beta list. Rows sharing a scheduler, such as ays_sdxl
    // and ays_svd or flux and flux_qwen21, differ only by version.
    const std::vector<ScheduleCase> cases = {
        {"discrete", eps, VX_SCHEDULER_DISCRETE},
        {"karras", eps, VX_SCHEDULER_KARRAS},
        {"exponential", eps, VX_SCHEDULER_EXPONENTIAL},
        {"ays_sdxl", eps, VX_SCHEDULER_AYS, VERSION_SDXL},
        {"ays_svd", eps, VX_SCHEDULER_AYS, VERSION_SVD},
        {"sgm_uniform", eps, VX_SCHEDULER_SGM_UNIFORM},
        {"simple", eps, VX_SCHEDULER_SIMPLE},
        {"smoothstep", eps, VX_SCHEDULER_SMOOTHSTEP},
        {"kl_optimal", eps, VX_SCHEDULER_KL_OPTIMAL},
        {"lcm", eps, VX_SCHEDULER_LCM},
        {"bong_tangent", eps, VX_SCHEDULER_BONG_TANGENT},
        {"beta", eps, VX_SCHEDULER_BETA},
        {"discrete_flow", sd3_flow, VX_SCHEDULER_DISCRETE},
        {"smoothstep_flow", sd3_flow, VX_SCHEDULER_SMOOTHSTEP},
        {"ltx2", flux_flow, VX_SCHEDULER_LTX2, VERSION_LTXAV, 4096},
        {"logit_normal", flux_flow, VX_SCHEDULER_LOGIT_NORMAL, VERSION_FLUX, 4096},
        {"flux2", flux_flow, VX_SCHEDULER_FLUX2, VERSION_FLUX2, 4096},
        {"flux", flux_flow, VX_SCHEDULER_FLUX, VERSION_FLUX, 4096},
        {"flux_qwen21", flux_flow, VX_SCHEDULER_FLUX, VERSION_QWEN_IMAGE_2_1, 4096},
        {"llada_image", flux_flow, VX_SCHEDULER_LLADA_IMAGE, VERSION_LLADA_IMAGE},
        {"flux3", [] { return std::make_shared<Flux3FlowDenoiser>(3.0f); }, VX_SCHEDULER_DISCRETE},
        {"minimax_h3", [] { return std::make_shared<MiniMaxH3ImageDenoiser>(); }, VX_SCHEDULER_DISCRETE},
        {"ming", [] { return std::make_shared<MingImageFlowDenoiser>(); }, VX_SCHEDULER_DISCRETE, VERSION_MING_IMAGE,
         4096},
        {"sefi", [] { return std::make_shared<SefiFlowDenoiser>(); }, VX_SCHEDULER_KARRAS},
        {"sensenova_u1", [] { return std::make_shared<SenseNovaU1FlowDenoiser>(3.0f); }, VX_SCHEDULER_BETA},
        {"minit2i", [] { return std::make_shared<MiniT2IFlowDenoiser>(); }, VX_SCHEDULER_KARRAS},
    };
    for (const ScheduleCase& c : cases) {
        for (uint32_t n : {1u, 2u, 7u, 30u}) {
            // Reference keys join prefix and step count, so karras at 7 steps is looked up as
            // "karras.7". A new row needs four arrays in the fixture, one for each count in this
            // loop.
            const std::string name = std::string(c.name) + "." + std::to_string(n);
            expect_sigmas_near(c.make()->get_sigmas(n, c.image_seq_len, c.scheduler, c.version, nullptr),
                               reference(name), name);
        }
    }
}

TEST(SigmaSchedules, SefiSecondaryStreamMatchesReference) {
    // One object serves all four step counts, so each call has to replace the lists of the
    // previous one. If it appended, the second pass at n = 2 would already find too many values.
    SefiFlowDenoiser sefi;
    for (uint32_t n : {1u, 2u, 7u, 30u}) {
        // The returned list is dropped on purpose: this test reads the members that get_sigmas
        // fills on the way, the secondary sigmas and the primary timesteps.
        sefi.get_sigmas(n, 0, VX_SCHEDULER_DISCRETE, VERSION_SEFI_IMAGE, nullptr);
        const std::string name = "sefi_secondary." + std::to_string(n);
        expect_sigmas_near(sefi.secondary_sigmas, reference(name), name);
        // Stops the test before the next line indexes the vector. At n = 1 there are two entries,
        // so index 1 exists for every count used here.
        ASSERT_EQ(sefi.primary_timesteps.size(), n + 1);
        // Primary timesteps are the primary sigmas on a scale of 1000, so a sigma of 0.5 would be
        // stored as timestep 500.
        EXPECT_FLOAT_EQ(sefi.primary_timesteps[1] / 1000.0f, sefi.primary_sigmas[1]);
    }
}

// With t_to_sigma the identity, a timestep schedule returns its timesteps.
TEST(SigmaSchedules, TimestepSchedulesWalkTheirTimesteps) {
    struct Case {
        const char* name;
        std::shared_ptr<SigmaScheduler> scheduler;
        uint32_t n;
        std::vector<float> timesteps;
    };
    // Discrete at 4 steps spreads four timesteps over 999 to 0 inclusive, in strides of 333, and
    // then appends the final 0, which is why 0 stands twice. Simple and sgm_uniform at 3 steps use
    // the same stride but reach 0 only as the final value. The lcm gaps are 240, 260 and 240, so
    // it is not an even division. The smoothstep midpoint is 499.5, expected as the whole timestep
    // 500.
    const std::vector<Case> cases = {
        {"discrete", std::make_shared<DiscreteScheduler>(), 4, {999, 666, 333, 0, 0}},
        {"discrete one step", std::make_shared<DiscreteScheduler>(), 1, {999, 0}},
        {"simple", std::make_shared<SimpleScheduler>(), 3, {999, 666, 333, 0}},
        {"lcm", std::make_shared<LCMScheduler>(), 4, {999, 759, 499, 259, 0}},
        {"smoothstep", std::make_shared<SmoothStepScheduler>(), 2, {999, 500, 0}},
        {"sgm_uniform", std::make_shared<SGMUniformScheduler>(), 3, {999, 666, 333, 0}},
    };
    for (const Case& c : cases) {
        // The range 0.1 to 10 is passed only because the signature asks for it. The expected
        // values reach 999, far outside it, so a timestep schedule that began to clamp to the
        // range would fail every row.
        const std::vector<float> t = c.scheduler->get_sigmas(c.n, 0.1f, 10.0f, [](float v) { return v; });
        expect_sigmas_near(t, c.timesteps, c.name);
    }
}

TEST(SigmaSchedules, SmallStepCounts) {
    struct Case {
        const char* name;
        MakeDenoiser make;
        vx_scheduler_t scheduler;
        uint32_t n;
        std::vector<float> expected; // NAN: the denoiser's sigma_max
    };
    // NaN can mark the slot because no valid expected sigma is NaN. It never compares equal to
    // itself, so the replacement below has to test it with isnan.
    const float max               = NAN;
    // Zero steps have no common result: some schedules return an empty list, some only the final 0
    // and some only the starting 1. A caller must not count on n + 1 entries or read the first
    // element without checking. With one step, the karras, exponential and kl_optimal rows go from
    // sigma_max straight to 0.
    const std::vector<Case> cases = {
        {"karras 0", eps, VX_SCHEDULER_KARRAS, 0, {0}},
        {"karras 1", eps, VX_SCHEDULER_KARRAS, 1, {max, 0}},
        {"exponential 0", eps, VX_SCHEDULER_EXPONENTIAL, 0, {0}},
        {"exponential 1", eps, VX_SCHEDULER_EXPONENTIAL, 1, {max, 0}},
        {"kl_optimal 1", eps, VX_SCHEDULER_KL_OPTIMAL, 1, {max, 0}},
        {"discrete 0", eps, VX_SCHEDULER_DISCRETE, 0, {}},
        {"simple 0", eps, VX_SCHEDULER_SIMPLE, 0, {}},
        {"lcm 0", eps, VX_SCHEDULER_LCM, 0, {0}},
        {"beta 0", eps, VX_SCHEDULER_BETA, 0, {}},
        {"flux 0", flux_flow, VX_SCHEDULER_FLUX, 0, {1}},
        {"flux2 0", flux_flow, VX_SCHEDULER_FLUX2, 0, {1}},
        {"ltx2 0", flux_flow, VX_SCHEDULER_LTX2, 0, {0}},
        {"logit_normal 0", flux_flow, VX_SCHEDULER_LOGIT_NORMAL, 0, {0}},
        {"llada_image 0", flux_flow, VX_SCHEDULER_LLADA_IMAGE, 0, {1}},
        {"flux3 own 0", [] { return std::make_shared<Flux3FlowDenoiser>(); }, VX_SCHEDULER_DISCRETE, 0, {}},
        {"sefi 0", [] { return std::make_shared<SefiFlowDenoiser>(); }, VX_SCHEDULER_DISCRETE, 0, {1}},
        {"sensenova 0", [] { return std::make_shared<SenseNovaU1FlowDenoiser>(3.0f); }, VX_SCHEDULER_DISCRETE, 0, {0}},
        {"minit2i 0", [] { return std::make_shared<MiniT2IFlowDenoiser>(); }, VX_SCHEDULER_DISCRETE, 0, {0}},
    };
    for (const Case& c : cases) {
        auto denoiser               = c.make();
        // A copy, because the table is const and the marker stands for a value that is known only
        // once this row's denoiser has been built.
        std::vector<float> expected = c.expected;
        for (float& v : expected) {
            v = std::isnan(v) ? denoiser->sigma_max() : v;
        }
        expect_sigmas_near(denoiser->get_sigmas(c.n, 4096, c.scheduler, VERSION_SD1, nullptr), expected, c.name);
    }
}

// MiniMax H3 and Ming-Image reach sigma 0: the range schedules must still
// give finite, strictly descending lists from sigma 1 (the exponential one
// would take the logarithm of 0).
TEST(SigmaSchedules, RangeSchedulesOverARangeFromZero) {
    const std::vector<MakeDenoiser> makes = {[] { return std::make_shared<MiniMaxH3ImageDenoiser>(); },
                                             [] { return std::make_shared<MingImageFlowDenoiser>(); }};
    for (const MakeDenoiser& make : makes) {
        // These schedules interpolate between sigma_min and sigma_max, so a lower end of 0 reaches
        // their arithmetic directly, unlike the schedules that walk timesteps.
        for (vx_scheduler_t scheduler :
             {VX_SCHEDULER_KARRAS, VX_SCHEDULER_EXPONENTIAL, VX_SCHEDULER_KL_OPTIMAL, VX_SCHEDULER_BONG_TANGENT}) {
            const std::vector<float> sigmas = make()->get_sigmas(8, 4096, scheduler, VERSION_MING_IMAGE, nullptr);
            // Eight steps must give exactly nine values, so nothing may be thinned out here. The
            // assertion also guards the read of the first element against an empty list.
            ASSERT_EQ(sigmas.size(), 9u) << scheduler;
            EXPECT_NEAR(sigmas[0], 1.0f, 1e-5f) << scheduler;
            // Strict descent also rules out a list that reaches 0 at the low end of the range and
            // then appends a second 0.
            EXPECT_TRUE(strictly_descending(sigmas)) << scheduler;
        }
    }
}

TEST(SigmaSchedules, BongTangentOneStepIsTheMidpoint) {
    auto denoiser   = eps();
    // The middle of the sigma range, not its top: for a range of 0.03 to 14.61 the single step
    // starts at 7.32. This sets the schedule apart from karras and kl_optimal, whose single step
    // starts at sigma_max.
    const float mid = denoiser->sigma_min() + 0.5f * (denoiser->sigma_max() - denoiser->sigma_min());
    expect_sigmas_near(denoiser->get_sigmas(1, 0, VX_SCHEDULER_BONG_TANGENT, VERSION_SD1, nullptr), {mid, 0}, "bong");
}

// With one step the last non-zero sigma is also the first. Stretching it onto the terminal would
// start sampling at 0.02 instead of 1.
TEST(SigmaSchedules, FluxOneStepIgnoresShiftTerminal) {
    // Qwen Image 2.1 sets a shift terminal of 0.02; one step stays [1, 0].
    expect_sigmas_near(flux_flow()->get_sigmas(1, 4096, VX_SCHEDULER_FLUX, VERSION_QWEN_IMAGE_2_1, nullptr), {1, 0},
                       "flux");
}

TEST(SigmaSchedules, Ltx2StretchEndsAtTheClampedTerminal) {
    struct Case {
        const char* extra;
        float terminal;
    };
    // Without arguments the terminal is 0.1. A value in range such as 0.3 is taken as given, while
    // 1.5 is not rejected but limited to 0.99, so no warning test covers it below.
    for (const Case& c : {Case{nullptr, 0.1f}, Case{"terminal=0.3", 0.3f}, Case{"terminal=1.5", 0.99f}}) {
        const std::vector<float> sigmas = flux_flow()->get_sigmas(10, 0, VX_SCHEDULER_LTX2, VERSION_LTXAV, c.extra);
        ASSERT_EQ(sigmas.size(), 11u);
        // With 10 steps, index 9 is the last value before the closing 0 and the one the stretch
        // lands on the terminal. The null check picks a label because streaming a null char
        // pointer is not allowed.
        EXPECT_NEAR(sigmas[9], c.terminal, 1e-5f) << (c.extra ? c.extra : "default");
        EXPECT_EQ(sigmas[10], 0.0f);
    }
    // The counter-check: with stretching off, the same entry has to miss 0.1 by more than 0.01.
    // Otherwise the default case above could pass by coincidence.
    const std::vector<float> unstretched =
        flux_flow()->get_sigmas(10, 0, VX_SCHEDULER_LTX2, VERSION_LTXAV, "stretch=false");
    EXPECT_GT(std::fabs(unstretched[9] - 0.1f), 0.01f);
}

TEST(SigmaSchedules, LogitNormalStartsAtItsUpperBound) {
    LogitNormalScheduler scheduler;
    // configure has to run before get_sigmas, since it sets the bound that the list starts from.
    scheduler.configure("logsnr_max=10", 0);
    // No timestep conversion is supplied, so this schedule has to work out its sigmas without
    // calling one.
    const std::vector<float> sigmas = scheduler.get_sigmas(5, 0, 1, nullptr);
    // The upper bound is halved and put through a sigmoid: 10 gives 1 / (1 + exp(-5)), about
    // 0.9933. The list therefore starts a little below 1, not at it.
    EXPECT_NEAR(sigmas[0], 1.0f / (1.0f + std::exp(-5.0f)), 1e-6f);
    EXPECT_EQ(sigmas[5], 0.0f);
}

TEST(SigmaSchedules, BetaDropsRepeatedTimesteps) {
    // A beta distribution with both parameters at 0.1 piles its mass at the two ends, so many of
    // the 100 steps fall on the same timestep. Repeats are dropped, the list ends up shorter than
    // 101, and a caller has to take the real step count from its size.
    const std::vector<float> sigmas = eps()->get_sigmas(100, 0, VX_SCHEDULER_BETA, VERSION_SD1, "alpha=0.1, beta=0.1");
    EXPECT_LT(sigmas.size(), 101u);
    EXPECT_TRUE(strictly_descending(sigmas));
}

// A value that does not parse, is not finite or breaks its bound is warned
// about and the default stays.
TEST(SigmaSchedules, InvalidExtraArgumentsKeepTheDefaults) {
    struct Case {
        vx_scheduler_t scheduler;
        const char* extra;
        const char* warning;
    };
    // The rows cover the separate ways to be refused: below or on a bound (-1, 0), not finite
    // (nan, inf), not a number (abc), a number with trailing text (0.2x), and a switch that is
    // neither true nor false (maybe, 2).
    const std::vector<Case> cases = {
        {VX_SCHEDULER_BETA, "alpha=-1", "ignoring invalid beta scheduler arg 'alpha=-1'"},
        {VX_SCHEDULER_BETA, "beta=0", "ignoring invalid beta scheduler arg 'beta=0'"},
        {VX_SCHEDULER_BETA, "alpha=nan", "ignoring invalid beta scheduler arg 'alpha=nan'"},
        {VX_SCHEDULER_LTX2, "stretch=maybe", "ignoring invalid ltx2 scheduler arg 'stretch=maybe'"},
        {VX_SCHEDULER_LTX2, "terminal=0.2x", "ignoring invalid ltx2 scheduler arg 'terminal=0.2x'"},
        {VX_SCHEDULER_LOGIT_NORMAL, "mu=inf", "ignoring invalid logit-normal scheduler arg 'mu=inf'"},
        {VX_SCHEDULER_FLUX, "max_shift=abc", "ignoring invalid flux scheduler arg 'max_shift=abc'"},
        {VX_SCHEDULER_LLADA_IMAGE, "uniform=2", "ignoring invalid llada_image scheduler arg 'uniform=2'"},
    };
    for (const Case& c : cases) {
        // Beta is run on the timestep-based denoiser and the other schedules on the flow one, as
        // in the reference table.
        auto denoiser                  = c.scheduler == VX_SCHEDULER_BETA ? eps() : flux_flow();
        // The baseline is computed before the log capture starts, so the warning count below
        // belongs to the second call alone.
        const std::vector<float> plain = denoiser->get_sigmas(12, 2048, c.scheduler, VERSION_FLUX, nullptr);
        vx_test::LogCapture log;
        // An unknown key follows the bad one. The list must still equal the baseline, and the
        // warning must quote only the bad pair. The joined string is a temporary that lives until
        // the call has returned.
        const std::vector<float> sigmas =
            denoiser->get_sigmas(12, 2048, c.scheduler, VERSION_FLUX, (std::string(c.extra) + ", other=1").c_str());
        // Exact equality is right here, because falling back to the defaults means running the
        // same arithmetic on the same inputs.
        EXPECT_EQ(sigmas, plain) << c.extra;
        EXPECT_EQ(log.count(c.warning), 1u) << c.extra;
    }
}

TEST(SigmaSchedules, ValidExtraArgumentsChangeTheList) {
    struct Case {
        vx_scheduler_t scheduler;
        const char* extra;
    };
    for (const Case& c : {Case{VX_SCHEDULER_BETA, "alpha=2"}, Case{VX_SCHEDULER_LOGIT_NORMAL, "mu=0.5"},
                          Case{VX_SCHEDULER_LOGIT_NORMAL, "resolution_aware=false"}, Case{VX_SCHEDULER_FLUX, "base_shift=1"},
                          Case{VX_SCHEDULER_LLADA_IMAGE, "uniform=true"}, Case{VX_SCHEDULER_LTX2, "max_shift=3"}}) {
        auto denoiser = c.scheduler == VX_SCHEDULER_BETA ? eps() : flux_flow();
        // Both lists come from one denoiser, and C++ does not fix which call runs first. The check
        // thus also relies on these arguments not outliving their call, unlike the Sefi arguments
        // tested further down.
        EXPECT_NE(denoiser->get_sigmas(12, 2048, c.scheduler, VERSION_FLUX, c.extra),
                  denoiser->get_sigmas(12, 2048, c.scheduler, VERSION_FLUX, nullptr))
            << c.extra;
    }
}

TEST(SigmaSchedules, UnknownSchedulerFallsBackToDiscrete) {
    auto denoiser = eps();
    vx_test::LogCapture log;
    // The COUNT id selects no schedule, so it takes the default branch. Both calls run under the
    // capture, yet the "(default)" line must appear once: asking for the discrete id by name does
    // not log it.
    EXPECT_EQ(denoiser->get_sigmas(7, 0, VX_SCHEDULER_COUNT, VERSION_SD1, nullptr),
              denoiser->get_sigmas(7, 0, VX_SCHEDULER_DISCRETE, VERSION_SD1, nullptr));
    EXPECT_EQ(log.count("get_sigmas with discrete scheduler (default)"), 1u);
}

// ---- GITS and AYS --------------------------------------------------------------------------

// GITS up to 20 steps and AYS at 10 steps return their stored list with the
// last value replaced by 0.
TEST(TableSchedules, StoredListsAreReturnedAsTheyStand) {
    struct Case {
        const char* name;
        vx_scheduler_t scheduler;
        VXVersion version;
        uint32_t n;
        std::vector<std::pair<size_t, float>> values; // index, value
    };
    // The 2-step GITS list is stored as three values ending in 0.029167529, and the call returns
    // it with 0 in that place. 20 is the largest count served from storage. The SSD1B row expects
    // the SDXL levels.
    const std::vector<Case> cases = {
        {"gits 2", VX_SCHEDULER_GITS, VERSION_SD1, 2, {{0, 14.614641f}, {1, 0.803307f}, {2, 0}}},
        {"gits 20", VX_SCHEDULER_GITS, VERSION_SD1, 20, {{0, 14.614641f}, {1, 7.4900165f}, {19, 0.098245323f}, {20, 0}}},
        {"ays sdxl",
         VX_SCHEDULER_AYS,
         VERSION_SDXL_SSD1B,
         10,
         {{0, 14.614641f}, {1, 6.3184485f}, {9, 0.11141882f}, {10, 0}}},
    };
    for (const Case& c : cases) {
        const std::vector<float> sigmas = eps()->get_sigmas(c.n, 0, c.scheduler, c.version, nullptr);
        // Guards the indexing below, whose highest index is n itself.
        ASSERT_EQ(sigmas.size(), c.n + 1) << c.name;
        for (const auto& [index, value] : c.values) {
            // Compared exactly, since stored values are handed over without any arithmetic that
            // could round them.
            EXPECT_EQ(sigmas[index], value) << c.name << " [" << index << "]";
        }
    }
}

TEST(GitsSchedule, ResamplesTheTwentyStepListPastIt) {
    // 21 is the first count without a stored list, so it tests the switch from lookup to
    // resampling; 30 tests a count well past it.
    for (uint32_t n : {21u, 30u}) {
        const std::string name          = "gits." + std::to_string(n);
        const std::vector<float> sigmas = eps()->get_sigmas(n, 0, VX_SCHEDULER_GITS, VERSION_SD1, nullptr);
        expect_sigmas_near(sigmas, reference(name), name);
        EXPECT_TRUE(strictly_descending(sigmas)) << name;
    }
}

TEST(GitsSchedule, RefusesWhatItCannotServe) {
    struct Case {
        const char* name;
        MakeDenoiser make;
        uint32_t n;
        const char* error; // null: refused without a message
    };
    // GITS levels start at 14.6, which has no meaning for a denoiser whose sigmas stay within 0 to
    // 1, so those are refused at stored and resampled counts alike (2, 10 and 25). The last row is
    // a denoiser built without its sigma table; it also yields an empty list, but logs nothing.
    const std::vector<Case> cases = {
        {"no steps", eps, 0, "at least 2 steps"},
        {"one step", eps, 1, "at least 2 steps"},
        {"sd3 flow", sd3_flow, 10, "[0, 1]"},
        {"flux flow", flux_flow, 25, "[0, 1]"},
        {"ming", [] { return std::make_shared<MingImageFlowDenoiser>(); }, 10, "[0, 1]"},
        {"minimax h3", [] { return std::make_shared<MiniMaxH3ImageDenoiser>(); }, 2, "[0, 1]"},
        {"no sigma range", [] { return std::make_shared<CompVisDenoiser>(); }, 10, nullptr},
    };
    for (const Case& c : cases) {
        vx_test::LogCapture log;
        EXPECT_TRUE(c.make()->get_sigmas(c.n, 4096, VX_SCHEDULER_GITS, VERSION_FLUX, nullptr).empty()) << c.name;
        size_t errors = 0;
        for (const vx_test::LogLine& line : log.lines()) {
            // Adds 1 for each matching line. With a null expected text every error line counts, so
            // that row demands that no error at all is logged.
            errors +=
                line.level == VX_LOG_ERROR && (c.error == nullptr || line.text.find(c.error) != std::string::npos);
        }
        EXPECT_EQ(errors, c.error ? 1u : 0u) << c.name;
    }
}

TEST(GitsSchedule, TablesHoldOneDescendingListPerStepCount) {
    // One list for each count from 2 to 20 steps, found at index steps - 2.
    ASSERT_EQ(gits_sigma_tables.size(), 19u);
    for (size_t k = 0; k < gits_sigma_tables.size(); ++k) {
        const std::vector<float>& list = gits_sigma_tables[k];
        // Index k serves k + 2 steps and a list holds one value more than its steps: k = 0 has 3
        // values, k = 18 has 21. A list added or removed in the middle would shift every later
        // count.
        ASSERT_EQ(list.size(), k + 3) << k;
        EXPECT_EQ(list.front(), 14.614641f) << k;
        EXPECT_EQ(list.back(), 0.029167529f) << k;
        EXPECT_TRUE(strictly_descending(list)) << k;
    }
}

TEST(AysSchedule, VersionsChooseTheirLevels) {
    struct Case {
        VXVersion version;
        float second; // the second value of the 10-step list; 0: all zeros
        vx_log_level_t level;
        const char* line;
    };
    // SDXS takes the SD1.5 levels. SD2 takes the same ones but is told so by a warning. An
    // unsupported version logs an error and still returns 11 zeros, where GITS would return an
    // empty list, so a caller cannot detect this refusal by checking for emptiness.
    const std::vector<Case> cases = {
        {VERSION_SDXS_512_DS, 6.474576f, VX_LOG_INFO, "AYS_SCHEDULER using SD1.5 noise levels"},
        {VERSION_SD2, 6.474576f, VX_LOG_WARN, "AYS_SCHEDULER not designed for SD2.X models"},
        {VERSION_SVD, 54.5f, VX_LOG_INFO, "AYS_SCHEDULER using SVD noise levels"},
        {VERSION_FLUX, 0.0f, VX_LOG_ERROR, "Version not compatible with AYS_SCHEDULER scheduler"},
    };
    for (const Case& c : cases) {
        vx_test::LogCapture log;
        const std::vector<float> sigmas = eps()->get_sigmas(10, 0, VX_SCHEDULER_AYS, c.version, nullptr);
        ASSERT_EQ(sigmas.size(), 11u) << c.line;
        EXPECT_EQ(sigmas[1], c.second) << c.line;
        bool logged = false;
        for (const vx_test::LogLine& line : log.lines()) {
            // Level and text must match on the same line; the right words logged at another level
            // do not count.
            logged |= line.level == c.level && line.text.find(c.line) != std::string::npos;
        }
        EXPECT_TRUE(logged) << c.line;
    }
}

TEST(AysSchedule, ResamplingKeepsTheEndsAndDescends) {
    const std::vector<float> five = eps()->get_sigmas(5, 0, VX_SCHEDULER_AYS, VERSION_SD1, nullptr);
    ASSERT_EQ(five.size(), 6u);
    // A tolerance is needed here because resampling passes the values through a logarithm and
    // back. The final 0 is set afterwards and can be compared exactly.
    EXPECT_NEAR(five[0], 14.614641f, 1e-4f);
    EXPECT_EQ(five[5], 0.0f);
    EXPECT_TRUE(strictly_descending(five));
    // Resampling to the list's own length reproduces it.
    const std::vector<float> levels = {14.614641f, 6.474576f,  3.8636746f,  2.6946151f,  1.8841921f,  1.3943805f,
                                       0.9642584f, 0.6523686f, 0.39774564f, 0.15152326f, 0.029167159f};
    // Asking for 11 points from 11 puts every sample on an existing level, so only the rounding of
    // the logarithm and its inverse may show.
    expect_sigmas_near(log_linear_interpolation(levels, 11), levels, "identity resampling");
}

// ---- schedules that must not repeat a sigma ------------------------------------------------

TEST(SmoothStepSchedule, NeverRepeatsASigma) {
    struct Case {
        const char* name;
        MakeDenoiser make;
    };
    const std::vector<Case> cases = {
        {"eps", eps},
        {"sd3 flow", sd3_flow},
        {"flux flow", flux_flow},
        {"minimax h3 (sigma 0 at t 0)", [] { return std::make_shared<MiniMaxH3ImageDenoiser>(); }},
    };
    for (const Case& c : cases) {
        // The curve 3x^2 - 2x^3 over 999 timesteps is flattest at its ends. At 77 steps the move
        // next to an end is about 0.501 and rounds to 1; at 78 it is about 0.488 and rounds to 0,
        // which would repeat a timestep. The two counts sit on either side of that edge.
        for (uint32_t n : {77u, 78u, 100u, 1000u}) {
            const std::vector<float> sigmas = c.make()->get_sigmas(n, 0, VX_SCHEDULER_SMOOTHSTEP, VERSION_SD1, nullptr);
            EXPECT_TRUE(strictly_descending(sigmas)) << c.name << " " << n;
            EXPECT_LE(sigmas.size(), n + 1) << c.name << " " << n;
            // Thinning may shorten the list but has to leave more than half the requested steps;
            // at 1000 steps that is at least 501 values.
            EXPECT_GT(sigmas.size(), n / 2) << c.name << " " << n;
            EXPECT_EQ(sigmas.back(), 0.0f) << c.name << " " << n;
        }
    }
}

// ---- the denoisers' own lists ---------------------------------------------------------------

TEST(DenoiserSchedules, MingSetsItsDefaultShiftFromTheTokenCount) {
    struct Case {
        int image_seq_len;
        float default_shift;
    };
    // The token count is divided by 4 first. 1024 gives 256, the foot of the line, with exponent
    // 0.5. 16380 gives 4095 and an exponent of about 1.15, a shift near 3.16. From 4096, that is
    // 16384 tokens, the exponent is 1.35 and the shift about 3.86, so the value jumps there and
    // then stays level, as 40000 shows.
    for (const Case& c : {Case{16384, std::exp(1.35f)}, Case{1024, std::exp(0.5f)}, Case{40000, std::exp(1.35f)},
                          Case{16380, std::exp(0.5f + (4095.0f - 256.0f) * 0.65f / 3840.0f)}}) {
        MingImageFlowDenoiser ming;
        // Only the side effect matters here. The karras id shows that the shift is set for other
        // schedules too, not just for Ming's own list.
        ming.get_sigmas(4, c.image_seq_len, VX_SCHEDULER_KARRAS, VERSION_MING_IMAGE, nullptr);
        EXPECT_NEAR(ming.default_shift, c.default_shift, 1e-5f) << c.image_seq_len;
    }
    // A finite shift overrides it.
    MingImageFlowDenoiser ming(1.0f);
    // A shift of 1 leaves the even spacing of 1, 2/3, 1/3, 0 unchanged, although 16384 tokens
    // would otherwise bring a shift of about 3.86. The list reaches 0 by itself and then gets the
    // closing 0, so it ends in two zeros.
    expect_sigmas_near(ming.get_sigmas(4, 16384, VX_SCHEDULER_DISCRETE, VERSION_MING_IMAGE, nullptr),
                       {1.0f, 2.0f / 3.0f, 1.0f / 3.0f, 0.0f, 0.0f}, "ming shift 1");
}

TEST(DenoiserSchedules, SefiDualSchedule) {
    SefiFlowDenoiser sefi;
    // An offset of 0 between the two streams makes their lists identical. Both then run from 1 to
    // 0.001, so the stored primary list does not end in 0.
    sefi.get_sigmas(8, 0, VX_SCHEDULER_DISCRETE, VERSION_SEFI_IMAGE, "sefi_delta_t=0");
    EXPECT_EQ(sefi.primary_sigmas, sefi.secondary_sigmas);
    EXPECT_EQ(sefi.primary_sigmas.front(), 1.0f);
    EXPECT_EQ(sefi.primary_sigmas.back(), 0.001f);

    // A value once given stays for later calls that do not name it.
    SefiFlowDenoiser sticky;
    // Has to run before sefi_alpha is given, because afterwards this object no longer yields the
    // default list.
    const std::vector<float> plain = sticky.get_sigmas(8, 0, VX_SCHEDULER_DISCRETE, VERSION_SEFI_IMAGE, nullptr);
    sticky.get_sigmas(8, 0, VX_SCHEDULER_DISCRETE, VERSION_SEFI_IMAGE, "sefi_alpha=2");
    EXPECT_EQ(sticky.alpha, 2.0f);
    const std::vector<float> later = sticky.get_sigmas(8, 0, VX_SCHEDULER_DISCRETE, VERSION_SEFI_IMAGE, nullptr);
    EXPECT_NE(later, plain);
    SefiFlowDenoiser fresh;
    EXPECT_EQ(later, fresh.get_sigmas(8, 0, VX_SCHEDULER_DISCRETE, VERSION_SEFI_IMAGE, "sefi_alpha=2"));

    vx_test::LogCapture log;
    fresh.get_sigmas(8, 0, VX_SCHEDULER_DISCRETE, VERSION_SEFI_IMAGE, "sefi_alpha=x");
    EXPECT_EQ(log.count("ignoring invalid sefi scheduler arg 'sefi_alpha=x'"), 1u);
    // The alpha of 2 comes from the comparison call above. A bad value keeps what the object
    // currently holds and does not return it to the constructor's default.
    EXPECT_EQ(fresh.alpha, 2.0f);
}

TEST(DenoiserSchedules, OwnListsOnlyForTheDiscreteId) {
    // Flux.3, MiniMax H3 and Ming-Image build their own list for id 0 and
    // dispatch every other id like any denoiser.
    const std::vector<MakeDenoiser> makes = {[] { return std::make_shared<Flux3FlowDenoiser>(2.0f); },
                                             [] { return std::make_shared<MiniMaxH3ImageDenoiser>(); },
                                             [] { return std::make_shared<MingImageFlowDenoiser>(2.0f); }};
    for (const MakeDenoiser& make : makes) {
        auto denoiser = make();
        // The expected list comes from the scheduler itself, fed with the denoiser's own range and
        // conversion. Ming gets an explicit shift, so its conversion does not depend on whether
        // get_sigmas has already derived one from the 1024 tokens.
        EXPECT_EQ(denoiser->get_sigmas(6, 1024, VX_SCHEDULER_SGM_UNIFORM, VERSION_FLUX, nullptr),
                  SGMUniformScheduler().get_sigmas(6, denoiser->sigma_min(), denoiser->sigma_max(),
                                                   [&](float t) { return denoiser->t_to_sigma(t); }));
    }
}

} // namespace
