// Guidance: the option parsers, classifier-free guidance by hand, adaptive
// projected guidance against numpy over three calls
// (tests/fixtures/sampling/generate.py), and the skip-layer window.
#include "core/cpu/no_contract.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "runtime/guidance.h"
#include "runtime/sampling/sampling_fixture.h"
#include "support/capture.h"

namespace {

using vx::Tensor;
using namespace vx::guidance;
using vx_test::expect_close;
using vx_test::sampling_ref;

Tensor<float> vec(std::vector<float> v) { return Tensor<float>::from_vector(std::move(v)); }

std::vector<float> repeat(float v, size_t n) { return std::vector<float>(n, v); }

// The first argument is taken by value, so it is a private copy that can be extended and returned
// without touching the caller's vector.
std::vector<float> join(std::vector<float> a, const std::vector<float>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A refused spec yields an empty vector plus one error line. An accepted one yields one guidance
// value per step and logs nothing.
TEST(GuidanceSchedule, ParsesSegmentsOrNamesTheFault) {
    struct Case {
        const char* spec;
        std::vector<float> expected; // empty: refused
        const char* error;           // null: no message
    };
    // These strings hold just the fixed part of each message. Rows that also care about the quoted
    // text spell the message out in full.
    const char* bad_segment = "Invalid guidance schedule segment";
    const char* bad_value   = "Invalid guidance value in guidance schedule";
    const char* bad_count   = "Invalid count in guidance schedule";
    const char* not_pos     = "Guidance schedule count must be positive";
    // A trailing plus is accepted, but a leading or doubled one leaves an empty segment and is
    // refused. A space may come before a number (" 4.5x 2") but not after the value ("7 x5"). In
    // "-2x1+inf x1" the first segment is good, yet the result is empty: one bad segment discards
    // the whole schedule. 99999999999 does not fit a 32-bit count, while 2000000000 does and is
    // stopped by the length limit instead.
    const Case cases[] = {
        {"7x10+3.5x10", join(repeat(7.0f, 10), repeat(3.5f, 10)), nullptr},
        {"7x10+", repeat(7.0f, 10), nullptr},
        {"1e1x2", {10.0f, 10.0f}, nullptr},
        {" 4.5x 2", {4.5f, 4.5f}, nullptr},
        {"-2x1+inf x1", {}, bad_value},
        {"infx1+nanx1", {}, nullptr},  // checked below: accepted forms
        {"+7x2", {}, bad_segment},
        {"7x2++3x1", {}, bad_segment},
        {"7.5", {}, "Invalid guidance schedule segment: '7.5' (expected <guidance>x<count>)"},
        {"x5", {}, "Invalid guidance value in guidance schedule: ''"},
        {"7 x5", {}, "Invalid guidance value in guidance schedule: '7 '"},
        {"1e60x2", {}, bad_value},
        {"7x", {}, "Invalid count in guidance schedule: ''"},
        {"7x5.5", {}, "Invalid count in guidance schedule: '5.5'"},
        {"7x99999999999", {}, bad_count},
        {"7x0", {}, not_pos},
        {"7x-3", {}, not_pos},
        {"7x2000000000", {}, "Guidance schedule longer than"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.spec);
        // A new capture for each row keeps the line counts below from including messages of
        // earlier specs.
        vx_test::LogCapture log;
        const std::vector<float> got = parse_guidance_schedule_from_spec(c.spec);
        // NaN compares unequal to itself, so this row cannot go through the vector comparison
        // below. Its empty expected list is a placeholder, and the continue keeps it from being
        // read as a refusal.
        if (std::string(c.spec) == "infx1+nanx1") {
            ASSERT_EQ(got.size(), 2u);
            EXPECT_TRUE(std::isinf(got[0]) && got[0] > 0);
            EXPECT_TRUE(std::isnan(got[1]));
            EXPECT_TRUE(log.lines().empty());
            continue;
        }
        EXPECT_EQ(got, c.expected);
        if (c.error != nullptr) {
            // The two counts together demand that the expected message is the whole output, with
            // no second error reported for the same spec.
            EXPECT_EQ(log.count(c.error), 1u);
            EXPECT_EQ(log.lines().size(), 1u);
            EXPECT_EQ(log.lines()[0].level, VX_LOG_ERROR);
        } else {
            EXPECT_TRUE(log.lines().empty());
        }
    }
}

// A null argument, a missing key and an empty value all give an empty schedule without a message,
// so a caller cannot tell them apart from the result.
TEST(GuidanceSchedule, ReadsTheLastEntryOfTheExtraArguments) {
    vx_test::LogCapture log;
    EXPECT_EQ(parse_guidance_schedule(nullptr), std::vector<float>{});
    EXPECT_EQ(parse_guidance_schedule("apg_eta=0.5"), std::vector<float>{});
    EXPECT_EQ(parse_guidance_schedule("guidance_schedule="), std::vector<float>{});
    // Commas and semicolons both separate entries, and the space before the second key is skipped.
    // The later 2x2 replaces 5x1 instead of being appended to it, giving two values, not three.
    EXPECT_EQ(parse_guidance_schedule("guidance_schedule=5x1, guidance_schedule=2x2;gamma=1"),
              (std::vector<float>{2.0f, 2.0f}));
    // An empty last entry still counts as the last one, so it clears the schedule set before it.
    EXPECT_EQ(parse_guidance_schedule("guidance_schedule=2x2,guidance_schedule="), std::vector<float>{});
    EXPECT_TRUE(log.lines().empty());
}

TEST(GuidanceOptions, AdaptiveProjectedArguments) {
    struct Case {
        const char* extra;
        // The initialiser order is eta, momentum, norm threshold, threshold smoothing. The values
        // 1, 0, 0, 0 are what the parser returns when nothing is set.
        AdaptiveProjectedGuidanceParams expected;
        bool enabled;
        const char* warning;
    };
    // Guidance counts as enabled once eta differs from 1, momentum is nonzero or the threshold is
    // positive. Smoothing alone or a negative threshold leaves it off, though the parsed value is
    // still stored. An unreadable later entry keeps the earlier good one, so eta stays 0.2 after
    // "0.4x". Keys must match exactly, case included: APG_ETA and apg_eta2 are passed over without
    // a warning.
    const Case cases[] = {
        {nullptr, {1.0f, 0.0f, 0.0f, 0.0f}, false, nullptr},
        {"apg_norm_threshold_smoothing=0.5", {1.0f, 0.0f, 0.0f, 0.5f}, false, nullptr},
        {"apg_eta=0, apg_momentum=-0.5; apg_norm_threshold= 12 ,apg_norm_threshold_smoothing=1",
         {0.0f, -0.5f, 12.0f, 1.0f}, true, nullptr},
        {"apg_momentum=0.3", {1.0f, 0.3f, 0.0f, 0.0f}, true, nullptr},
        {"apg_norm_threshold=-2", {1.0f, 0.0f, -2.0f, 0.0f}, false, nullptr},
        {"apg_norm_threshold=4", {1.0f, 0.0f, 4.0f, 0.0f}, true, nullptr},
        {"apg_eta=0.2,apg_eta=0.4x", {0.2f, 0.0f, 0.0f, 0.0f}, true, "ignoring invalid APG extra sample arg 'apg_eta=0.4x'"},
        {"APG_ETA=0.2,apg_eta2=3", {1.0f, 0.0f, 0.0f, 0.0f}, false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.extra ? c.extra : "(null)");
        vx_test::LogCapture log;
        const AdaptiveProjectedGuidanceParams p = parse_adaptive_projected_guidance_args(c.extra);
        EXPECT_EQ(p.eta, c.expected.eta);
        EXPECT_EQ(p.momentum, c.expected.momentum);
        EXPECT_EQ(p.norm_threshold, c.expected.norm_threshold);
        EXPECT_EQ(p.norm_threshold_smoothing, c.expected.norm_threshold_smoothing);
        EXPECT_EQ(is_adaptive_projected_guidance_enabled(p), c.enabled);
        EXPECT_EQ(log.lines().size(), c.warning ? 1u : 0u);
        if (c.warning != nullptr) {
            EXPECT_EQ(log.count(c.warning), 1u);
        }
    }
}

TEST(GuidanceOptions, SkipLayerUncond) {
    struct Case {
        const char* extra;
        bool expected;
        bool warned;
    };
    // The last readable entry wins: "1" then "0" gives false, while "yes" then "maybe" stays true
    // and warns about the second.
    const Case cases[] = {
        {nullptr, false, false},       {"slg_uncond=true", true, false},
        {"slg_uncond=1;slg_uncond=0", false, false}, {"slg_uncond=yes,slg_uncond=maybe", true, true},
    };
    for (const Case& c : cases) {
        vx_test::LogCapture log;
        EXPECT_EQ(parse_skip_layer_guidance_uncond_arg(c.extra), c.expected) << (c.extra ? c.extra : "(null)");
        EXPECT_EQ(log.count("ignoring invalid SLG extra sample arg 'slg_uncond=maybe'"), c.warned ? 1u : 0u);
    }
}

// ---- classifier-free ---------------------------------------------------------------------------

TEST(ClassifierFreeGuidance, CombinesWhatIsPresent) {
    const Tensor<float> cond   = vec({2.0f, -1.0f});
    const Tensor<float> uncond = vec({1.0f, 1.0f});
    const Tensor<float> img    = vec({0.5f, 0.0f});
    // A default-constructed tensor has a valid address but no elements. It checks that absence is
    // judged by emptiness as well as by a null pointer.
    const Tensor<float> none;
    struct Case {
        const char* what;
        // Null means that the prediction was not made for this step.
        const Tensor<float>* uncond;
        const Tensor<float>* img;
        float scale; // the step's text scale
        std::vector<float> expected;
    };
    // image scale 2
    const Case cases[] = {
        {"both", &uncond, &img, 3.0f, {(0.5f + 0.5f * 2) + 1.0f * 3, (0.0f + 1.0f * 2) + -2.0f * 3}},
        {"both, text scale 5", &uncond, &img, 5.0f, {1.5f + 5.0f, 2.0f - 10.0f}},
        {"uncond", &uncond, nullptr, 3.0f, {1.0f + 3.0f, 1.0f - 6.0f}},
        {"empty image tensor is absent", &uncond, &none, 3.0f, {4.0f, -5.0f}},
        {"image only", nullptr, &img, 3.0f, {0.5f + 1.5f * 3, 0.0f - 3.0f}},
        {"neither", nullptr, nullptr, 7.0f, {2.0f, -1.0f}},
    };
    const ClassifierFreeGuidance cfg;
    for (const Case& c : cases) {
        GuidanceInput in;
        in.cond       = &cond;
        in.uncond     = c.uncond;
        in.img_uncond = c.img;
        // With both predictions the result is img + (uncond - img) * image scale + (cond - uncond)
        // * text scale; the first element is 0.5 + 0.5 * 2 + 1 * 3 = 4.5. With one of them it is
        // that base + (cond - base) * text scale, so the image-only row uses 3 and ignores the
        // image scale of 2. With neither, cond comes back unscaled. The inputs are exactly
        // representable in binary, which is why plain equality works.
        EXPECT_EQ(cfg.forward(in, {c.scale, 2.0f}).guided.values(), c.expected) << c.what;
    }
}

TEST(Guiders, MissingCondGivesEmptyOutput) {
    const Tensor<float> uncond = vec({1.0f});
    const Tensor<float> empty;
    const GuidanceScales scales{3.0f, 1.0f};
    const ClassifierFreeGuidance cfg;
    AdaptiveProjectedGuidance apg({0.5f, 0.2f, 1.0f, 0.0f});
    // The cast gives both list elements the same pointer type; a bare nullptr beside &empty would
    // leave the list type impossible to deduce.
    for (const Tensor<float>* cond : {(const Tensor<float>*)nullptr, &empty}) {
        GuidanceInput in;
        in.cond   = cond;
        in.uncond = &uncond;
        EXPECT_TRUE(cfg.forward(in, scales).guided.empty());
        EXPECT_TRUE(apg.forward(in, scales).guided.empty());
    }
    // Predictions that do not match are refused the same way.
    const Tensor<float> cond = vec({1.0f, 2.0f});
    // Two elements in cond against one in uncond.
    GuidanceInput mismatched;
    mismatched.cond   = &cond;
    mismatched.uncond = &uncond;
    EXPECT_TRUE(cfg.forward(mismatched, scales).guided.empty());
    EXPECT_TRUE(apg.forward(mismatched, scales).guided.empty());
}

// ---- adaptive projected ------------------------------------------------------------------------

TEST(AdaptiveProjectedGuidance, MatchesReferenceOverThreeCalls) {
    for (int k = 0; k < 4; ++k) {
        const std::string name = "apg_" + std::to_string(k);
        SCOPED_TRACE(name);
        // Layout of the eight values: text scale, image scale, the four guider parameters in
        // initialiser order, then two flags telling whether uncond and img_uncond are supplied.
        const auto& p = sampling_ref(name + ".params");
        ASSERT_EQ(p.size(), 8u);
        // One guider serves all three calls because momentum builds up inside it. Constructing it
        // in the inner loop would lose that state, and the later references would no longer match.
        AdaptiveProjectedGuidance apg({p[2], p[3], p[4], p[5]});
        for (int j = 0; j < 3; ++j) {
            const std::string call = "." + std::to_string(j);
            const Tensor<float> cond   = vec(sampling_ref(name + ".cond" + call));
            const Tensor<float> uncond = vec(sampling_ref(name + ".uncond" + call));
            const Tensor<float> img    = vec(sampling_ref(name + ".img_uncond" + call));
            GuidanceInput in;
            in.step       = j + 1;
            in.cond       = &cond;
            in.uncond     = p[6] != 0.0f ? &uncond : nullptr;
            in.img_uncond = p[7] != 0.0f ? &img : nullptr;
            // The second call's step takes text scale 6 in place of the run's.
            const GuiderOutput out = apg.forward(in, {j == 1 ? 6.0f : p[0], p[1]});
            expect_close(out.guided.values(), sampling_ref(name + ".guided" + call), name + call);
        }
    }
}

TEST(AdaptiveProjectedGuidance, ExactCasesAndMomentumRestart) {
    const Tensor<float> cond   = vec({0.3f, -1.7f, 2.2f});
    const Tensor<float> uncond = vec({0.1f, 0.4f, -0.6f});
    GuidanceInput in;
    in.cond   = &cond;
    in.uncond = &uncond;
    // Scale 1 without an image-unconditional prediction: cond itself, bit for bit.
    EXPECT_EQ(AdaptiveProjectedGuidance({0.3f, 0.5f, 2.0f, 0.0f}).forward(in, {1.0f, 1.0f}).guided.values(),
              cond.values());
    // A zero direction under a norm threshold stays zero: guided = cond.
    GuidanceInput same = in;
    // The difference is now zero in each element, so its norm is 0 as well. Dividing the threshold
    // by that norm without a guard could bring in a NaN, which would fail the comparison.
    same.uncond        = &cond;
    EXPECT_EQ(AdaptiveProjectedGuidance({1.0f, 0.0f, 5.0f, 0.5f}).forward(same, {4.0f, 1.0f}).guided.values(),
              cond.values());

    // A new latent shape starts the momentum over: the call after the change
    // equals the first call of a fresh guider.
    const AdaptiveProjectedGuidanceParams params{0.5f, 0.6f, 0.0f, 0.0f};
    const GuidanceScales scales{3.0f, 1.0f};
    AdaptiveProjectedGuidance used(params);
    // These two calls are made for their side effect: they fill the momentum with three-element
    // history before the four-element input arrives.
    used.forward(in, scales);
    used.forward(in, scales);
    const Tensor<float> wide_cond   = vec({1.0f, 2.0f, 3.0f, 4.0f});
    const Tensor<float> wide_uncond = vec({0.5f, 0.5f, 0.5f, 0.5f});
    GuidanceInput wide;
    wide.cond   = &wide_cond;
    wide.uncond = &wide_uncond;
    AdaptiveProjectedGuidance fresh(params);
    // Each forward call advances the guider's momentum, so the result is saved once and reused
    // instead of being computed again. The order of the next two checks matters too: the first
    // call after the shape change must equal this value, and the second, with identical input,
    // must not.
    const std::vector<float> first = fresh.forward(wide, scales).guided.values();
    EXPECT_EQ(used.forward(wide, scales).guided.values(), first);
    EXPECT_NE(used.forward(wide, scales).guided.values(), first) << "momentum carries over within one shape";
}

// ---- skip-layer ----------------------------------------------------------------------------------

TEST(SkipLayerGuidance, StepWindow) {
    struct Case {
        std::vector<int32_t> layers;
        float start, end;
        uint64_t sigma_count;
        std::vector<int> enabled; // steps in -2..25 that are enabled
    };
    // Both bounds are exclusive, and the end is its fraction times the sigma count, cut to an
    // integer. For 0.2 of 21 that is 4.2, cut to 4, so step 3 is the last one enabled. For -0.2 to
    // 0.2 of 10 the bounds are -2 and 2, which leaves -1, 0 and 1. An empty layer list or a sigma
    // count of 0 enables nothing.
    const Case cases[] = {
        {{7, 8, 9}, 0.01f, 0.2f, 21, {1, 2, 3}},
        {{7}, 0.0f, 1.0f, 5, {1, 2, 3, 4}},
        {{7}, -0.2f, 0.2f, 10, {-1, 0, 1}},
        {{}, 0.0f, 1.0f, 21, {}},
        {{7}, 0.0f, 1.0f, 0, {}},
    };
    for (const Case& c : cases) {
        SkipLayerGuidance slg(c.layers, 3.0f, c.start, c.end);
        std::vector<int> enabled;
        // The range runs past both ends of the windows, so a step wrongly enabled below or above
        // one shows up in the list.
        for (int step = -2; step <= 25; ++step) {
            GuidanceInput in;
            in.step        = step;
            in.sigma_count = c.sigma_count;
            if (slg.is_enabled_for_step(in)) {
                enabled.push_back(step);
            }
        }
        EXPECT_EQ(enabled, c.enabled) << c.start << ".." << c.end << " of " << c.sigma_count;
    }
}

TEST(SkipLayerGuidance, AddsTheSkippedLayersDifference) {
    const Tensor<float> cond = vec({1.0f, 2.0f});
    // Counts runs of the skipped-layer pass. The lambda captures it by reference, so copies of the
    // input made below add to the same counter.
    int evaluations          = 0;
    GuidanceInput in;
    in.step            = 2;
    in.sigma_count     = 11;
    in.cond            = &cond;
    in.skip_layer_eval = [&evaluations] {
        ++evaluations;
        return vec({0.5f, 3.0f});
    };
    // Builds a new incoming estimate for each call, so no result can leak into the next check.
    auto with_guided = [] {
        GuiderOutput out;
        out.guided = vec({10.0f, 20.0f});
        return out;
    };

    // The window ends at 0.5 * 11 = 5.5, cut to 5, so step 2 lies inside. The guider adds (cond -
    // skipped) * scale to the incoming estimate: 10 + (1 - 0.5) * 2 = 11 and 20 + (2 - 3) * 2 =
    // 18. It also hands the skipped prediction back in skip_layer.
    const GuiderOutput out = SkipLayerGuidance({4}, 2.0f, 0.0f, 0.5f).forward(in, with_guided());
    EXPECT_EQ(out.guided.values(), (std::vector<float>{10.0f + 0.5f * 2, 20.0f - 1.0f * 2}));
    EXPECT_EQ(out.skip_layer.values(), (std::vector<float>{0.5f, 3.0f}));
    EXPECT_EQ(evaluations, 1);

    // Off (scale 0, outside the window, no evaluator): untouched, no evaluation.
    GuidanceInput late = in;
    // Step 6 is past the window's end of 5.
    late.step          = 6;
    GuidanceInput no_eval = in;
    no_eval.skip_layer_eval = nullptr;
    EXPECT_EQ(SkipLayerGuidance({4}, 0.0f, 0.0f, 0.5f).forward(in, with_guided()).guided.values()[0], 10.0f);
    EXPECT_EQ(SkipLayerGuidance({4}, 2.0f, 0.0f, 0.5f).forward(late, with_guided()).guided.values()[0], 10.0f);
    EXPECT_EQ(SkipLayerGuidance({4}, 2.0f, 0.0f, 0.5f).forward(no_eval, with_guided()).guided.values()[0], 10.0f);
    // Still 1 from the first forward: a guider that is off must not spend an extra evaluation.
    EXPECT_EQ(evaluations, 1);

    // Failures: an empty incoming estimate, a missing cond, an empty skipped pass.
    GuidanceInput no_cond = in;
    no_cond.cond          = nullptr;
    GuidanceInput empty_eval = in;
    empty_eval.skip_layer_eval = [] { return Tensor<float>(); };
    const SkipLayerGuidance slg({4}, 2.0f, 0.0f, 0.5f);
    // Unlike the off cases, which pass the estimate through, a failure empties the guided output,
    // so the caller can tell the two apart.
    EXPECT_TRUE(slg.forward(in, GuiderOutput{}).guided.empty());
    EXPECT_TRUE(slg.forward(no_cond, with_guided()).guided.empty());
    EXPECT_TRUE(slg.forward(empty_eval, with_guided()).guided.empty());
}

} // namespace
