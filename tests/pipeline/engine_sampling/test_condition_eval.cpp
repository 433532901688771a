// Condition evaluation with the spy runner: the family record each model
// version receives, the model timesteps per version and their processing,
// the shifted-timestep scalings, the batched positive-and-negative
// evaluation of the UNet versions and when it is not used, the prefix ids of
// Qwen Image 2.1, generation-extension hooks, the image pass's reference
// latents and the IP-Adapter token sets.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/tensor/tensor_ops.h"
#include "extensions/generation_extension.h"
#include "families/flux2/denoiser.h"
#include "families/ltxav/timesteps.h"
#include "pipeline/engine_sampling/sampling_fixture.h"
#include "registry/model_registry.h"
#include "support/capture.h"
#include "pipeline/diffusion_engine_internals.h"

using SefiImage::SefiFlowDenoiser;

namespace {

using sampling_test::even_sigmas;
using sampling_test::filled;
using sampling_test::Pass;
using sampling_test::SamplingTest;
using sampling_test::step_of;

// ASSERT macros return only from this helper, so a mismatch marks the test failed while the caller
// carries on. The empty and shape checks come first because the loop is bounded by a alone and
// indexes b with the same i.
void expect_near(const vx::Tensor<float>& a, const vx::Tensor<float>& b, float tolerance, const std::string& what) {
    ASSERT_FALSE(a.empty()) << what;
    ASSERT_EQ(a.shape(), b.shape()) << what;
    for (int64_t i = 0; i < a.numel(); i++) {
        ASSERT_NEAR(a.values()[i], b.values()[i], tolerance) << what << ", element " << i;
    }
}

// ---- family records ---------------------------------------------------------------------

TEST_F(SamplingTest, EachVersionReceivesItsFamilyRecord) {
    // tag is compared with the number vx_test::family_record_number gives for the parameters the
    // spy received. with_hint adds a control hint to the pass, which is why VERSION_Z_IMAGE is
    // listed twice: 16 with a hint, 0 without.
    struct Case {
        VXVersion version;
        int32_t tag;
        bool with_hint;
    };
    const Case cases[] = {
        {VERSION_SD1, 1, false},           {VERSION_SDXL, 1, false},          {VERSION_SVD, 1, false},
        {VERSION_SD3, 2, false},           {VERSION_MOSS_IMAGE, 2, false},    {VERSION_FLUX, 3, false},
        {VERSION_SEFI_IMAGE, 3, false},    {VERSION_CHROMA, 3, false},        {VERSION_FLUX3_IMAGE_KLEIN, 4, false},
        {VERSION_ANIMA, 5, false},         {VERSION_QWEN_IMAGE_2_1, 6, false}, {VERSION_WAN2, 7, false},
        {VERSION_WAN2_2_S2V, 7, false},    {VERSION_HIDREAM_O1, 8, false},    {VERSION_LTXAV, 9, false},
        {VERSION_ZODURUV_U3, 10, false},   {VERSION_R_E3_RAVAV, 10, false},   {VERSION_MINIT2I, 11, false},
        {VERSION_SENSENOVA_U1_5, 12, false}, {VERSION_HUNYUAN_VIDEO, 13, false}, {VERSION_LLADA_IMAGE, 14, false},
        {VERSION_MING_IMAGE, 15, false},   {VERSION_Z_IMAGE, 16, true},       {VERSION_Z_IMAGE, 0, false},
        {VERSION_QWEN_IMAGE, 0, false},    {VERSION_PIXART, 0, false},
    };
    for (const Case& c : cases) {
        spy->calls.clear();
        EngineInternals::runners(context).version = c.version;
        Pass p;
        p.sigmas = {1.0f, 0.5f, 0.0f};
        if (c.with_hint) {
            p.control_hint = filled({8, 8, 3, 1}, 0.5f);
        }
        ASSERT_FALSE(run(p).empty()) << vx_version_name(c.version);
        // Without this check an empty call list would let the loop below pass without testing
        // anything.
        ASSERT_FALSE(spy->calls.empty());
        for (const spy::Call& call : spy->calls) {
            EXPECT_EQ(call.extra_index, c.tag) << vx_version_name(c.version);
        }
    }
}

// ---- timesteps --------------------------------------------------------------------------

TEST_F(SamplingTest, ModelTimestepsTakeTheFormOfEachVersion) {
    // The denoiser's timestep of sigma 0.2 is 200.
    struct Case {
        VXVersion version;
        float timestep;
    };
    // The expected values take three forms besides the plain 200: reversed, 1000 - 200 = 800;
    // reversed and scaled to one, 800 / 1000 = 0.8; and sigma itself, 0.2.
    const Case cases[] = {
        {VERSION_SD3, 200.0f},        {VERSION_Z_IMAGE, 800.0f}, {VERSION_IDEOGRAM4, 800.0f},
        {VERSION_MING_IMAGE, 800.0f}, {VERSION_Z_IMAGE_L2P, 800.0f}, {VERSION_HIDREAM_O1, 0.8f},
        {VERSION_ANIMA, 0.2f},        {VERSION_BOOGU_IMAGE, 0.2f}, {VERSION_FLUX, 200.0f},
    };
    for (const Case& c : cases) {
        EngineInternals::runners(context).version = c.version;
        const std::vector<float> steps = context.prepare_sample_timesteps(0.2f, 0);
        ASSERT_EQ(steps.size(), 1u);
        EXPECT_NEAR(steps[0], c.timestep, 1e-4f) << vx_version_name(c.version);
    }

    // A shifted timestep scales the model's timestep, rounds and stays within 0 to 999.
    EngineInternals::runners(context).version = VERSION_Z_IMAGE;
    vx_test::LogCapture log;
    // 999 * 250 / 1000 = 249.75, which rounds to 250. The result is 250 and not 750, so the
    // reversal that the table above expects for this version is not applied to a shifted timestep.
    EXPECT_EQ(context.prepare_sample_timesteps(0.999f, 250), std::vector<float>{250.0f});
    EXPECT_EQ(log.count("shifting timestep from 999.00 to 250 (sigma: 0.9990)"), 1u);
    // 999 * 5000 / 1000 = 4995 is beyond the last timestep and is cut to 999.
    EXPECT_EQ(context.prepare_sample_timesteps(0.999f, 5000), std::vector<float>{999.0f});
    EXPECT_EQ(context.prepare_sample_timesteps(0.0f, 300), std::vector<float>{0.0f});

    // The network receives them.
    Pass p;
    p.sigmas = {1.0f, 0.2f, 0.0f};
    ASSERT_FALSE(run(p).empty());
    // The last evaluation is the step that starts at sigma 0.2, because the closing 0 of the
    // schedule is only a target. Its timestep 200 reaches the network reversed as 800.
    EXPECT_NEAR(spy->calls.back().timesteps.at(0), 800.0f, 1e-3f);
}

TEST_F(SamplingTest, ShiftedTimestepRecomputesSkipAndOutputScalings) {
    std::vector<float> alphas(TIMESTEPS);
    calculate_alphas_cumprod(alphas.data());
    auto v = std::make_shared<CompVisVDenoiser>();
    v->set_alphas_cumprod(alphas.data());
    EngineInternals::denoising(context).denoiser = v;

    const float c_in = 0.37f;
    // 11 and 12 are values no scaling would produce here, so finding them unchanged after the call
    // with shift 0 shows that nothing was written.
    float c_skip     = 11.0f;
    float c_out      = 12.0f;
    context.adjust_sample_step_scalings(0, {249.6f}, c_in, &c_skip, &c_out);
    EXPECT_EQ(c_skip, 11.0f);
    EXPECT_EQ(c_out, 12.0f);

    // The timestep 249.6 is rounded to 250 before the sigma lookup, so the expected scalings are
    // those of exactly 250.
    context.adjust_sample_step_scalings(250, {249.6f}, c_in, &c_skip, &c_out);
    const std::vector<float> at_250 = v->get_scalings(v->t_to_sigma(250.0f));
    // The network sees x * c_in, which equals x' * at_250[2] for x' = x * c_in / at_250[2]. The
    // skip term at_250[0] * x', written in terms of x, therefore needs the factor c_in * at_250[0]
    // / at_250[2]. The output scaling does not multiply x and is taken over as it is.
    EXPECT_FLOAT_EQ(c_skip, c_in * at_250[0] / at_250[2]);
    EXPECT_FLOAT_EQ(c_out, at_250[1]);
    EXPECT_NE(at_250[0], at_250[2]); // the ratio is not trivially 1
}

TEST_F(SamplingTest, WanTimestepsFollowTheFramesAndTheMask) {
    EngineInternals::runners(context).diffusion_model = runner;
    // The third dimension holds the seven frames. One frame of the mask has 2 * 2 = 4 elements and
    // the first dimensions vary fastest, so elements 0 to 3 are frame 0.
    const vx::Tensor<float> latent = filled({2, 2, 7, 3}, 0.0f);
    vx::Tensor<float> mask         = filled({2, 2, 7, 1}, 1.0f);
    for (int i = 0; i < 4; i++) {
        mask.values()[(size_t)i] = 0.0f; // the first frame is kept
    }
    const std::vector<float> t = {640.0f};
    // The kept frame has mask 0 and gets timestep 0; the six frames with mask 1 get the step's
    // 640.
    const std::vector<float> clean_first = {0, 640, 640, 640, 640, 640, 640};
    const std::vector<float> all_frames(7, 640.0f);

    spy->inputs = VideoInputs::FirstLatentFrame; // Wan2.2 TI2V-5B
    EXPECT_EQ(context.process_timesteps(t, latent, mask, 1), clean_first);
    EXPECT_EQ(context.process_timesteps(t, latent, vx::Tensor<float>(), 1), all_frames);
    // This mask covers five frames while the latent has seven, so it is ignored. It is filled with
    // zeros so that using it by mistake would show up as zero timesteps.
    EXPECT_EQ(context.process_timesteps(t, latent, filled({2, 2, 5, 1}, 0.0f), 1), all_frames);
    spy->inputs = VideoInputs::Speech; // Wan2.2 S2V-14B
    EXPECT_EQ(context.process_timesteps(t, latent, mask, 1), all_frames);
    spy->inputs = VideoInputs::TextOnly; // Wan2.1 T2V
    // With text-only input the list is not expanded per frame: the single timestep comes back even
    // though a mask is given.
    EXPECT_EQ(context.process_timesteps(t, latent, mask, 1), t);
}

TEST_F(SamplingTest, LtxavTimestepsArePerTokenUnderAMask) {
    const vx::Tensor<float> latent = filled({4, 3, 2, 128}, 0.0f);
    vx::Tensor<float> mask({4, 3, 2, 1});
    for (int64_t i = 0; i < mask.numel(); i++) {
        // Every token gets a different mask value from 0 to 23/24, so a wrong token order would be
        // noticed. With timestep 960 token i expects 40 * i, for example 240 for token 6.
        mask.values()[(size_t)i] = (float)i / 24.0f;
    }
    const std::vector<float> result = LTXAV::cell_timesteps({960.0f}, latent, mask);
    ASSERT_EQ(result.size(), 24u);
    for (size_t i = 0; i < 24; i++) {
        EXPECT_FLOAT_EQ(result[i], (float)i / 24.0f * 960.0f);
    }
    vx_test::LogCapture log;
    // The mask has three frames against the latent's two. The mismatch is logged and the single
    // input timestep is returned instead of a list per token.
    EXPECT_EQ(LTXAV::cell_timesteps({960.0f}, latent, filled({4, 3, 3, 1}, 1.0f)),
              std::vector<float>{960.0f});
    EXPECT_EQ(log.count("unexpected LTXAV denoise mask shape for timestep processing"), 1u);
    EXPECT_EQ(LTXAV::cell_timesteps({960.0f}, latent, vx::Tensor<float>()),
              std::vector<float>{960.0f});

    // In a pass the network gets the per-token list and the record the step's own timestep.
    EngineInternals::runners(context).version = VERSION_LTXAV;
    init            = latent;
    Pass p;
    // One step from sigma 0.96 gives the timestep 960 used above. The 24 entries the spy receives
    // are the 4 * 3 * 2 tokens; the 128 channels do not count.
    p.sigmas = {0.96f, 0.0f};
    p.mask   = mask;
    ASSERT_FALSE(run(p).empty());
    EXPECT_EQ(spy->calls.at(0).timesteps.size(), 24u);
}

TEST_F(SamplingTest, SefiTimestepsComeFromTheDualSchedule) {
    auto sefi        = std::make_shared<SefiFlowDenoiser>();
    EngineInternals::denoising(context).denoiser = sefi;
    // Called for its side effect: it fills primary_timesteps and secondary_timesteps, which
    // process_timesteps reads below. The returned sigmas are not needed.
    sefi->get_sigmas(4, 0, VX_SCHEDULER_COUNT, VERSION_SEFI_IMAGE, nullptr);
    const vx::Tensor<float> latent;
    // Steps count from 1, so step 2 reads index 1 of both tables, and the secondary timestep comes
    // before the primary one. Steps outside the tables are clamped: -1 takes the first entry and
    // 99 the last.
    EXPECT_EQ(context.process_timesteps({1.0f}, latent, latent, 2),
              (std::vector<float>{sefi->secondary_timesteps[1], sefi->primary_timesteps[1]}));
    EXPECT_EQ(context.process_timesteps({1.0f}, latent, latent, -1),
              (std::vector<float>{sefi->secondary_timesteps[0], sefi->primary_timesteps[0]}));
    EXPECT_EQ(context.process_timesteps({1.0f}, latent, latent, 99),
              (std::vector<float>{sefi->secondary_timesteps.back(), sefi->primary_timesteps.back()}));
    // Without tables (custom sigmas on a fresh denoiser) the step's own timestep stays.
    EngineInternals::denoising(context).denoiser = std::make_shared<SefiFlowDenoiser>();
    EXPECT_EQ(context.process_timesteps({1.0f}, latent, latent, 2), std::vector<float>{1.0f});
}

// ---- batched positive and negative evaluation -------------------------------------------------

class BatchedTest : public SamplingTest {
protected:
    // The base SetUp must run first, since it sets VERSION_SD3 and fills both contexts, which the
    // lines after it override. The gain of 0.3 makes the spy's output depend on the latent as well
    // as on the context. Each context has 4 * 3 = 12 elements, of which the spy reads the first of
    // each batch item: 1 for the positive and 0 for the negative condition.
    void SetUp() override {
        SamplingTest::SetUp();
        EngineInternals::runners(context).version = VERSION_SD1;
        spy->x_gain     = 0.3f;
        noise           = filled({4, 4, 2, 1}, 0.7f);
        for (size_t i = 0; i < 12; i++) { // distinct values per token
            cond.c_context.values()[i]   = 1.0f + 0.1f * (float)i;
            uncond.c_context.values()[i] = -0.05f * (float)i;
        }
    }

    // Runs the default pass with batching switched off, as the reference for the batched runs. The
    // configuration is dropped afterwards, so later runs of the same test batch again. The ten
    // evaluations stay in spy->calls, and a test has to clear them before it counts its own.
    vx::Tensor<float> separate() {
        EngineInternals::runners(context).model_config =
            std::make_unique<VeltrixGGML::ModelConfig>(vx::ContextConfig{});
        EngineInternals::runners(context).model_config->batched_cfg = false;
        // The record holds pointers to the mask, hint and reference latents of the Pass. The
        // temporary lives until the end of this full expression, which covers the whole run.
        const vx::Tensor<float> out        = run(Pass());
        EngineInternals::runners(context).model_config.reset();
        return out;
    }

    // Counts the evaluations whose latent holds two batch items. The dimension check comes first
    // because the fourth extent is read only if it exists.
    size_t batched_calls() const {
        size_t n = 0;
        for (const spy::Call& call : spy->calls) {
            n += call.x_shape.size() == 4 && call.x_shape[3] == 2 ? 1 : 0;
        }
        return n;
    }
};

TEST_F(BatchedTest, OneBatchedRunPerStepGivesTheResultOfTwoRuns) {
    const vx::Tensor<float> reference = separate();
    EXPECT_EQ(spy->calls.size(), 10u);
    spy->calls.clear();
    const vx::Tensor<float> batched = run(Pass());
    EXPECT_EQ(spy->calls.size(), 5u);
    EXPECT_EQ(batched_calls(), 5u);
    for (const spy::Call& call : spy->calls) {
        EXPECT_EQ(call.extra_index, 1);
        // The frame count stays 1 although the latent has two batch items: the second item is the
        // other condition, not another frame.
        EXPECT_EQ(call.video_frames, 1);
        EXPECT_EQ(call.ref_latents, nullptr);
        EXPECT_NE(call.context, nullptr);
        // A batched evaluation gets a joined context, so its address is not that of the fixture's
        // tensor. Telling conditions apart by context address works only for separate runs.
        EXPECT_NE(call.context, &cond.c_context);
    }
    expect_near(batched, reference, 1e-5f, "batched against separate");
}

TEST_F(BatchedTest, OutputsThatAreNotTwoHalvesFallBackToSeparateRuns) {
    const vx::Tensor<float> reference = separate();
    spy->calls.clear();
    // The network answers the batch with one item only.
    spy->spoil = [](vx::Tensor<float>& out) {
        // Only outputs of the batched evaluation are cut to their first half; the separate runs
        // that follow have one item and pass through unchanged.
        if (out.dim() == 4 && out.shape()[3] == 2) {
            out = vx::ops::chunk(out, 2, 3)[0];
        }
    };
    const vx::Tensor<float> out = run(Pass());
    // Each of the five steps makes three evaluations: the discarded batch and then the two
    // separate runs. A bad batch in one step does not stop the next step from trying again.
    EXPECT_EQ(spy->calls.size(), 15u);
    expect_near(out, reference, 1e-6f, "after a discarded batch");

    // A failed batched run is logged and the step still completes.
    spy->calls.clear();
    spy->spoil  = nullptr;
    // The spy adds the call to its list before it invokes this hook, so calls[index] is the
    // evaluation about to run. Returning false makes compute return an empty tensor.
    spy->before = [this](size_t index) { return spy->calls[index].x_shape[3] != 2; };
    vx_test::LogCapture log;
    expect_near(run(Pass()), reference, 1e-6f, "after a failed batch");
    EXPECT_EQ(log.count("batched diffusion model compute failed"), 5u);
}

TEST_F(BatchedTest, ConditionsThatCannotShareABatchRunSeparately) {
    struct Case {
        const char* name;
        std::function<void()> setup;
        // The number of evaluations with two batch items over five steps: 0 when the conditions
        // cannot be joined, 5 when every step batches. Separate evaluations are not counted.
        size_t batched;
    };
    const Case cases[] = {
        {"contexts of different lengths",
         [this] {
             uncond.c_context = filled({4, 6, 1}, 0.0f);
         },
         0},
        {"positive without context", [this] { cond.c_context = vx::Tensor<float>(); }, 0},
        {"vectors of 1280 and 768",
         [this] {
             cond.c_global   = filled({1280}, 1.0f);
             uncond.c_global = filled({768}, 1.0f);
         },
         0},
        {"vectors of 1280 each",
         [this] {
             cond.c_global   = filled({1280}, 1.0f);
             uncond.c_global = filled({1280}, 2.0f);
         },
         5},
        {"IP-Adapter tokens",
         [this] {
             EngineInternals::conditioning(context).ipa_cond_tokens = filled({8, 4, 1}, 1.0f);
         },
         0},
        {"scale 1", [this] { guidance.txt_cfg = 1.0f; }, 0},
        {"a version above 13", [this] { EngineInternals::runners(context).version = VERSION_SVD; }, 0},
    };
    // SetUp assigns only c_context of the conditions, so vectors and IP-Adapter tokens of an
    // earlier case would leak into the next one unless they are cleared here. SetUp itself
    // restores the version and the guidance scale. Each setup function has to run after it, or its
    // changes would be overwritten.
    for (const Case& c : cases) {
        cond                      = VXCondition();
        uncond                    = VXCondition();
        EngineInternals::conditioning(context).ipa_cond_tokens = vx::Tensor<float>();
        SetUp();
        spy->calls.clear();
        c.setup();
        ASSERT_FALSE(run(Pass()).empty()) << c.name;
        EXPECT_EQ(batched_calls(), c.batched) << c.name;
        TearDown();
    }
}

TEST_F(BatchedTest, MotionModuleRunsEveryFrameSeparately) {
    EngineInternals::runners(context).model_config = std::make_unique<VeltrixGGML::ModelConfig>(vx::ContextConfig{});
    EngineInternals::runners(context).model_config->has_motion_module = true;
    // The last dimension, elsewhere the batch size, holds three frames here.
    init  = filled({4, 4, 2, 3}, 0.0f);
    noise = filled({4, 4, 2, 3}, 0.5f);
    ASSERT_FALSE(run(Pass()).empty());
    // Ten evaluations are five steps times two conditions. Each one covers all three frames, as
    // the frame count in its record shows.
    EXPECT_EQ(spy->calls.size(), 10u);
    for (const spy::Call& call : spy->calls) {
        EXPECT_EQ(call.video_frames, 3);
    }
}

TEST_F(BatchedTest, IpAdapterTokensOfThePositiveAndTheOtherPasses) {
    EngineInternals::conditioning(context).ipa_cond_tokens   = filled({8, 4, 1}, 1.0f);
    EngineInternals::conditioning(context).ipa_uncond_tokens = filled({8, 4, 1}, 0.0f);
    Pass p;
    p.with_img = true;
    ASSERT_FALSE(run(p).empty());
    // With tokens set the conditions are not batched, so each call keeps the address of its own
    // context. The positive run gets the positive tokens; the negative and the image run share the
    // others.
    for (const spy::Call& call : spy->calls) {
        const void* expected = call.context == &cond.c_context
                                   ? &EngineInternals::conditioning(context).ipa_cond_tokens
                                   : &EngineInternals::conditioning(context).ipa_uncond_tokens;
        EXPECT_EQ(call.ipa_tokens, expected);
    }
}

// ---- Qwen Image 2.1 prefix ids ------------------------------------------------------------

// A generation extension that puts its own condition in place of the positive
// one from a given step on and records the steps it saw before the network ran.
class SubstitutingExtension : public GenerationExtension {
public:
    VXCondition substitute;
    // Far beyond the steps of these passes, so nothing is replaced unless a test lowers it.
    int from_step = 1 << 30;
    bool enabled  = true;
    std::vector<int> diffusion_steps;

    ModelComponent component() const override { return ModelComponent::PhotoMaker; }
    bool is_enabled() const override { return enabled; }
    bool init(const GenerationExtensionInitContext&) override { return true; }
    void reset_runtime_condition() override {}
    bool prepare_condition(GenerationExtensionConditionContext&) override { return true; }
    // Returns a reference to one of two existing objects, never a copy, which lets the tests
    // recognise the chosen condition by the address of its context.
    const VXCondition& before_condition(int step, const VXCondition& condition) const override {
        return step >= from_step ? substitute : condition;
    }
    void before_diffusion(DiffusionParams&, int step) const override {
        // The hook is const in the interface, but the tests create the object as non-const, so
        // writing through the cast is well defined.
        const_cast<SubstitutingExtension*>(this)->diffusion_steps.push_back(step);
    }
};

TEST_F(SamplingTest, QwenPrefixIdsNumberTheConditionsOfEachPass) {
    EngineInternals::runners(context).version = VERSION_QWEN_IMAGE_2_1;
    // The second pass expects the same ids as the first, so the numbering starts again at 1 for
    // each pass.
    for (int pass = 0; pass < 2; pass++) {
        spy->calls.clear();
        ASSERT_FALSE(run(Pass()).empty());
        for (const spy::Call& call : spy->calls) {
            EXPECT_EQ(call.prefix_id, call.context == &cond.c_context ? 1u : 2u) << "pass " << pass;
        }
    }
    // An enabled generation extension turns prefix caching off.
    auto extension = std::make_shared<SubstitutingExtension>();
    // from_step keeps its default, so this extension replaces nothing; being enabled is enough to
    // bring every id to 0.
    EngineInternals::runners(context).extensions.push_back(extension);
    spy->calls.clear();
    ASSERT_FALSE(run(Pass()).empty());
    for (const spy::Call& call : spy->calls) {
        EXPECT_EQ(call.prefix_id, 0u);
    }
}

TEST_F(SamplingTest, ExtensionsReplaceThePositiveConditionAndSeeEveryRun) {
    auto extension                  = std::make_shared<SubstitutingExtension>();
    extension->from_step            = 3;
    extension->substitute.c_context = filled({4, 3, 1}, 5.0f);
    // Only the original condition has a c_concat. The check below expects this tensor at all five
    // steps, so replacing the condition swaps the context but not the concatenated latent.
    cond.c_concat                   = filled({4, 4, 1, 1}, 0.0f);
    EngineInternals::runners(context).extensions.push_back(extension);
    ASSERT_FALSE(run(Pass()).empty());
    for (const spy::Call& call : spy->calls) {
        // For example timestep 600 gives (1 - 0.6) * 5 + 1 = 3, the first step with the
        // substitute.
        const int step = step_of(call, 5);
        if (call.context == &uncond.c_context) {
            continue;
        }
        EXPECT_EQ(call.context, step >= 3 ? &extension->substitute.c_context : &cond.c_context) << step;
        EXPECT_EQ(call.c_concat, &cond.c_concat) << step;
    }
    // The hook runs once per evaluation, not once per step: two conditions in each of five steps.
    EXPECT_EQ(extension->diffusion_steps, (std::vector<int>{1, 1, 2, 2, 3, 3, 4, 4, 5, 5}));
}

// ---- reference latents of the image pass ----------------------------------------------------

TEST_F(SamplingTest, ImagePassOfSomeVersionsRunsWithoutReferenceLatents) {
    for (const VXVersion version : {VERSION_FLUX, VERSION_SD3}) {
        spy->calls.clear();
        EngineInternals::runners(context).version = version;
        // Named rather than temporary because the loop below reads the recorded reference list
        // through its pointer after run has returned.
        Pass p;
        p.with_img    = true;
        p.ref_latents = {filled({4, 4, 2}, 1.0f)};
        ASSERT_FALSE(run(p).empty());
        for (const spy::Call& call : spy->calls) {
            // The pointer is set even when the image pass goes without reference latents; that
            // case is an empty list, so the size can be read below.
            ASSERT_NE(call.ref_latents, nullptr);
            const auto* refs = static_cast<const std::vector<vx::Tensor<float>>*>(call.ref_latents);
            const bool image = call.context == &img_cond.c_context;
            // Only the image run of VERSION_FLUX expects an empty list. Its other runs, and all
            // runs of VERSION_SD3, keep the one reference latent.
            EXPECT_EQ(refs->size(), image && version == VERSION_FLUX ? 0u : 1u) << vx_version_name(version);
        }
    }
}

} // namespace
