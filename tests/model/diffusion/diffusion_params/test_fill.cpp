// The inputs of a diffusion-network evaluation: the family record of every
// model version, filling the params from synthetic conditions, the step's
// one-element tensors, the pre-sampling condition check and the Qwen Image 2.1
// prefix numbers.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "model/diffusion/model_params.h"
#include "model/diffusion/model_params_fill.h"
#include "registry/model_registry.h"
#include "support/family_records.h"

namespace {

using vx::Tensor;

// The value fills the whole tensor, so reading the first element is enough to recognise it. The
// default shape of one element keeps the tensor non-empty, which matters because several fills
// treat an empty tensor as missing.
Tensor<float> ft(float value, std::vector<int64_t> shape = {1}) { return Tensor<float>::full(shape, value); }
// Two elements, so an id tensor made here counts as present in the condition check.
Tensor<int> it(int value) { return Tensor<int>::full({2}, value); }

// A condition with every member present and one with every member absent.
struct Conditions {
    VXCondition full;
    // Stays default constructed, so its tensors and lists are empty.
    VXCondition none;

    Conditions() {
        // Most checks compare addresses rather than values, so what matters here is that each
        // member is non-empty and is its own object.
        full.c_context           = ft(1, {8, 4, 1});
        full.c_global            = ft(2, {8});
        full.c_concat            = ft(3, {4, 4, 2, 1});
        full.aux_token_ids       = it(4);
        full.aux_token_weights   = ft(5);
        full.input_ids           = it(6);
        full.input_pos           = it(7);
        full.token_types         = it(8);
        full.extra_ids           = it(9);
        full.image_embeds        = {{3, ft(10)}};
        full.ref_latents         = {ft(11)};
        // Two entries, so that a record pointing at the first element can be told from one
        // pointing at the list: Wan takes extra_contexts[0] as its audio, while MiniMaxH3Extra
        // takes the address of the whole vector.
        full.extra_contexts      = {ft(12), ft(120)};
        full.reference_blocks    = {ReferenceBlock{0, 0, -1}};
        full.extra_hidden_states = {ft(14), ft(140)};
    }
};

} // namespace

TEST(DiffusionRecordNumber, EveryVersionId) {
    // Record number (support/family_records.h) per version id 0 to 60; SVD
    // (14) carries the UNet record.
    const int32_t expected[VERSION_COUNT] = {
        1,  1,  1,  1, 1,  1, 1,  1, 1,  1,  // 0-9
        1,  1,  1,  1, 1,  2, 3,  3, 3,  3,  // 10-19
        3,  7,  7,  7, 7,  0, 0,  0, 6,  13, // 20-29
        5,  3,  3,  9, 10, 8, 16, 0, 3,  0,  // 30-39
        0,  11, 3,  0, 0,  3, 0,  0, 12, 14, // 40-49
        0,  0,  15, 0, 0,  4, 2,  0, 3,  10, // 50-59
        10,                                  // 60
    };
    // The table is sized by VERSION_COUNT, so when a version is added without a new entry, its
    // expected number is zero-initialised. The test then fails if that version has a record, and
    // passes unnoticed if it has none.
    for (int id = 0; id < VERSION_COUNT; id++) {
        const ModelDefinition* definition = find_model_definition((VXVersion)id);
        // A fatal assertion, because the next check dereferences the definition.
        ASSERT_NE(definition, nullptr) << "version " << id;
        EXPECT_EQ(vx_test::family_record_number(definition->step_fill.extra_kind), expected[id]) << "version " << id;
    }
    // 61 is the first id past the table, and the others cover negative and extreme values. The
    // lookup has to answer null for them instead of indexing with the cast id.
    for (int id : {61, -1, 1000, INT_MIN}) {
        EXPECT_EQ(find_model_definition((VXVersion)id), nullptr) << id;
    }
}

// The extra member holds at most one family record, and get_extra returns it only when the
// requested type matches the stored one. Callers can therefore probe for a type and treat null as
// "not this family".
TEST(DiffusionParamsRecord, AccessorAnswersOnlyTheCurrentRecord) {
    DiffusionParams params;
    EXPECT_TRUE(params.extra.empty());
    EXPECT_EQ(params.get_extra<FluxExtra>(), nullptr);
    params.extra = FluxExtra{};
    // A record type is identified by the address of its own diffusion_extra_kind variable, so
    // comparing kinds is a pointer comparison.
    EXPECT_EQ(params.extra.kind(), &diffusion_extra_kind<FluxExtra>);
    ASSERT_NE(params.get_extra<FluxExtra>(), nullptr);
    EXPECT_EQ(params.get_extra<FluxExtra>()->pulid_id, nullptr);
    EXPECT_EQ(params.get_extra<FluxExtra>()->pulid_id_weight, 1.f);
    EXPECT_EQ(params.get_extra<UNetExtra>(), nullptr);
    // A writer amends the current record in place.
    Tensor<float> id                        = ft(1);
    params.get_extra<FluxExtra>()->pulid_id = &id;
    // Reading back through the const accessor shows that the mutable one returned the stored
    // record itself, not a temporary copy.
    EXPECT_EQ(std::as_const(params).get_extra<FluxExtra>()->pulid_id, &id);

    // A copy of the params holds its own copy of the record.
    DiffusionParams copy = params;
    ASSERT_NE(copy.get_extra<FluxExtra>(), nullptr);
    // The copy is shallow where the record holds pointers: both records point at the same id
    // tensor, while plain members such as the weight below are independent.
    EXPECT_EQ(copy.get_extra<FluxExtra>()->pulid_id, &id);
    copy.get_extra<FluxExtra>()->pulid_id_weight = 0.5f;
    EXPECT_EQ(params.get_extra<FluxExtra>()->pulid_id_weight, 1.f);
    // Assigning params or a record of another type replaces the record; reset leaves none.
    const Tensor<float> latent = ft(2);
    // The record stores the address of latent, not its contents, so the tensor has to outlive the
    // use of the record.
    copy.extra                 = ZImageExtra{&latent, 0.25f};
    params                     = copy;
    EXPECT_EQ(params.get_extra<FluxExtra>(), nullptr);
    ASSERT_NE(params.get_extra<ZImageExtra>(), nullptr);
    EXPECT_EQ(params.get_extra<ZImageExtra>()->control_latent, &latent);
    EXPECT_EQ(params.get_extra<ZImageExtra>()->control_strength, 0.25f);
    params.extra.reset();
    EXPECT_TRUE(params.extra.empty());
    EXPECT_EQ(params.get_extra<ZImageExtra>(), nullptr);
    // Resetting the record of params leaves the one in copy alone, since the assignment gave each
    // its own.
    EXPECT_NE(copy.get_extra<ZImageExtra>(), nullptr);
}

namespace {

// Everything one fill case reads, with every pass and step input present.
struct FillFixture {
    // pass and params hold raw addresses of members of this fixture. A copied fixture would still
    // point into the original, so each test builds its own and passes it by reference.
    Conditions conditions;
    // Five positions, indexed 0 to 4. The expected values below follow from it: position 1 is
    // 0.75, position 2 is 0.5, position 3 is 0.25, and position 5 no longer exists.
    std::vector<float> sigmas               = {1.0f, 0.75f, 0.5f, 0.25f, 0.0f};
    std::vector<Tensor<float>> request_refs = {ft(20)};
    std::vector<Tensor<float>> controls     = {ft(21), ft(22)};
    std::vector<int> skip                   = {7, 8};
    Tensor<float> ipa_cond = ft(23), ipa_uncond = ft(24), vace = ft(25), positions = ft(26), control = ft(27);
    Tensor<float> video_timesteps = ft(28);
    // The fourth extent, 5, is what the SVD case expects as its frame count. The zero contents
    // play no part.
    Tensor<float> x4              = ft(0, {4, 4, 4, 5});
    Tensor<float> timesteps       = ft(999);
    DiffusionPassInputs pass;
    // A member rather than a local of fill(), because the step owns prepared tensors such as
    // target_timestep and next_sigma, and the records are read through pointers after fill() has
    // returned.
    DiffusionStepInputs step;
    DiffusionParams params;

    FillFixture() {
        pass.sigmas             = &sigmas;
        pass.ref_latents        = &request_refs;
        pass.distilled_guidance = 3.5f;
        pass.control_strength   = 0.5f;
        pass.ipa_cond_tokens    = &ipa_cond;
        pass.ipa_uncond_tokens  = &ipa_uncond;
        pass.ipa_strength       = 0.6f;
        pass.control_video      = &vace;
        pass.control_video_strength = 0.7f;
        pass.audio_length       = 9;
        pass.fps                = 25.f;
        pass.video_positions    = &positions;
        pass.flow_shift         = 5.f;
        pass.control_latent     = &control;
        // x and timesteps are set once here. The fill is expected to leave them as they are and
        // write only the fields around them.
        params.x                = &x4;
        params.timesteps        = &timesteps;
    }

    // Fills for one version at one step; false when the step cannot be prepared.
    bool fill(VXVersion version, int step_number, bool positive = true, const std::vector<int>* skip_layers = nullptr) {
        // The version has to be set before the preparation, which decides from it whether the step
        // needs a target and can be refused.
        pass.version = version;
        std::string error;
        // On refusal the params are not filled and keep whatever they held before. The message is
        // dropped, since the test of refused steps calls the preparation directly.
        if (!prepare_diffusion_step(pass, step_number, &step, &error)) {
            return false;
        }
        // The preparation is not given these two inputs, so they are attached to the step by hand
        // before the fill reads them.
        step.controls        = &controls;
        step.video_timesteps = &video_timesteps;
        ConditionEvaluation evaluation;
        // Always the full condition. Tests that need another one build a ConditionEvaluation
        // themselves and reuse pass and step from an earlier call.
        evaluation.condition   = &conditions.full;
        evaluation.positive    = positive;
        evaluation.skip_layers = skip_layers;
        fill_diffusion_params(&params, pass, step, evaluation);
        return true;
    }
};

// NaN is unequal to every number, so a missing or empty tensor makes the comparison fail instead
// of crashing the test.
float value_of(const Tensor<float>* t) { return t == nullptr || t->empty() ? NAN : t->values()[0]; }

} // namespace

TEST(DiffusionParamsFill, CommonFieldsFromTheCondition) {
    FillFixture f;
    // This version carries no family record, so only the common fields are under test.
    ASSERT_TRUE(f.fill(VERSION_QWEN_IMAGE, 1));
    EXPECT_EQ(f.params.x, &f.x4);
    EXPECT_EQ(f.params.timesteps, &f.timesteps);
    EXPECT_EQ(f.params.context, &f.conditions.full.c_context);
    EXPECT_EQ(f.params.c_concat, &f.conditions.full.c_concat);
    EXPECT_EQ(f.params.y, &f.conditions.full.c_global);
    EXPECT_EQ(f.params.ref_latents, &f.conditions.full.ref_latents); // the condition's own refs win
    EXPECT_TRUE(f.params.extra.empty());

    // An empty condition leaves every pointer null and falls back to the request's refs.
    ConditionEvaluation evaluation;
    // No caller overrides are set here, so the reference latents come from the last source in
    // line. The order is the evaluation's list, then the condition's, then the request's.
    evaluation.condition = &f.conditions.none;
    fill_diffusion_params(&f.params, f.pass, f.step, evaluation);
    EXPECT_EQ(f.params.context, nullptr);
    EXPECT_EQ(f.params.c_concat, nullptr);
    EXPECT_EQ(f.params.y, nullptr);
    EXPECT_EQ(f.params.ref_latents, &f.request_refs);

    // The caller's concat and reference list replace the condition's; an
    // empty caller list (the image-negative evaluation) stays an empty list.
    Tensor<float> concat = ft(30);
    const std::vector<Tensor<float>> no_refs;
    evaluation.condition   = &f.conditions.full;
    evaluation.c_concat    = &concat;
    // For the reference list a non-null pointer decides, even when the vector is empty. This is
    // how an evaluation can run with no references although both the condition and the request
    // have some.
    evaluation.ref_latents = &no_refs;
    fill_diffusion_params(&f.params, f.pass, f.step, evaluation);
    EXPECT_EQ(f.params.c_concat, &concat);
    EXPECT_EQ(f.params.ref_latents, &no_refs);
    // An empty caller concat counts as absent.
    const Tensor<float> empty_concat;
    // The condition still has its own concat, yet the result is null: an empty caller concat
    // suppresses the condition's tensor rather than falling back to it. This differs from a null
    // c_concat, which does fall back.
    evaluation.c_concat = &empty_concat;
    fill_diffusion_params(&f.params, f.pass, f.step, evaluation);
    EXPECT_EQ(f.params.c_concat, nullptr);
}

TEST(DiffusionParamsFill, FamilyRecordsFromSyntheticConditions) {
    using Check = std::function<void(const FillFixture&, const DiffusionParams&)>;
    // One fill and what it should produce. The step may be negative for a sub-step, index is the
    // record number expected after the fill, and check receives the fixture so that it can compare
    // addresses with the sources.
    struct Case {
        const char* name;
        VXVersion version;
        int step;
        bool positive;
        int32_t index;
        Check check;
    };
    const Case cases[] = {
        {"unet positive", VERSION_SDXL, 1, true, 1,
         [](const FillFixture& f, const DiffusionParams& p) {
             // The checks dereference the record without a null test. That relies on the loop
             // below asserting the record number before it calls them.
             const UNetExtra* e = p.get_extra<UNetExtra>();
             // The input does have a fourth extent of 5, but without a motion module it is not
             // read as a frame count for this version.
             EXPECT_EQ(e->num_video_frames, -1); // no motion module
             EXPECT_EQ(e->controls, &f.controls);
             EXPECT_EQ(e->control_strength, 0.5f);
             EXPECT_EQ(e->ip_adapter_tokens, &f.ipa_cond);
             EXPECT_EQ(e->ip_adapter_strength, 0.6f);
         }},
        {"unet negative", VERSION_SD1, 1, false, 1,
         [](const FillFixture& f, const DiffusionParams& p) {
             // The same pass offers both token tensors, and the positive flag of the evaluation
             // alone selects between them.
             EXPECT_EQ(p.get_extra<UNetExtra>()->ip_adapter_tokens, &f.ipa_uncond);
         }},
        {"svd frames from the input", VERSION_SVD, 1, true, 1,
         [](const FillFixture&, const DiffusionParams& p) {
             EXPECT_EQ(p.get_extra<UNetExtra>()->num_video_frames, 5);
         }},
        {"sd3 skip layers", VERSION_SD3, 1, true, 2,
         [](const FillFixture& f, const DiffusionParams& p) {
             EXPECT_EQ(p.get_extra<SkipLayerExtra>()->skip_layers, &f.skip);
         }},
        {"flux", VERSION_CHROMA, 1, true, 3,
         [](const FillFixture& f, const DiffusionParams& p) {
             const FluxExtra* e = p.get_extra<FluxExtra>();
             // The scalar 3.5 of the pass reaches the network as a one-element tensor, hence the
             // read through value_of.
             EXPECT_EQ(value_of(e->guidance), 3.5f);
             EXPECT_EQ(e->skip_layers, &f.skip);
             // The fill has no source for the two PuLID members in this fixture, so they keep the
             // defaults of a new FluxExtra.
             EXPECT_EQ(e->pulid_id, nullptr);
             EXPECT_EQ(e->pulid_id_weight, 1.f);
         }},
        {"flux.3 step 1", VERSION_FLUX3_IMAGE_KLEIN, 1, true, 4,
         [](const FillFixture&, const DiffusionParams& p) {
             // The target of step 1 is the schedule at position 1.
             EXPECT_EQ(value_of(p.get_extra<Flux3Extra>()->target_timestep), 0.75f);
         }},
        {"flux.3 sub-step -3", VERSION_FLUX3_IMAGE_KLEIN, -3, true, 4,
         [](const FillFixture&, const DiffusionParams& p) {
             // A negative step is looked up by its magnitude: -3 reads position 3, which is 0.25.
             EXPECT_EQ(value_of(p.get_extra<Flux3Extra>()->target_timestep), 0.25f);
         }},
        {"anima", VERSION_ANIMA, 1, true, 5,
         [](const FillFixture& f, const DiffusionParams& p) {
             EXPECT_EQ(p.get_extra<AnimaExtra>()->target_input_ids, &f.conditions.full.aux_token_ids);
             EXPECT_EQ(p.get_extra<AnimaExtra>()->target_weights, &f.conditions.full.aux_token_weights);
         }},
        {"qwen image 2.1", VERSION_QWEN_IMAGE_2_1, 1, true, 6,
         [](const FillFixture& f, const DiffusionParams& p) {
             // The ids come from the condition's token_types, not from its member called
             // input_ids.
             EXPECT_EQ(p.get_extra<QwenImage21Extra>()->input_ids, &f.conditions.full.token_types);
             // Zero means not yet numbered. The fill does not assign a number;
             // PrefixCacheKeys::assign does so afterwards.
             EXPECT_EQ(p.get_extra<QwenImage21Extra>()->prefix_cache_id, 0u);
         }},
        {"wan", VERSION_WAN2_2_S2V, 1, true, 7,
         [](const FillFixture& f, const DiffusionParams& p) {
             const WanExtra* e = p.get_extra<WanExtra>();
             EXPECT_EQ(e->vace_context, &f.vace);
             EXPECT_EQ(e->vace_strength, 0.7f);
             EXPECT_EQ(e->audio_embed, &f.conditions.full.extra_contexts[0]);
         }},
        {"hidream o1", VERSION_HIDREAM_O1, 1, true, 8,
         [](const FillFixture& f, const DiffusionParams& p) {
             const HiDreamO1Extra* e = p.get_extra<HiDreamO1Extra>();
             EXPECT_EQ(e->input_ids, &f.conditions.full.input_ids);
             EXPECT_EQ(e->input_pos, &f.conditions.full.input_pos);
             EXPECT_EQ(e->token_types, &f.conditions.full.token_types);
             // The mask is taken from extra_ids, the one HiDream id tensor that the condition
             // check lets be empty.
             EXPECT_EQ(e->output_mask, &f.conditions.full.extra_ids);
             EXPECT_EQ(e->image_embeds, &f.conditions.full.image_embeds);
         }},
        {"ltxav", VERSION_LTXAV, 1, true, 9,
         [](const FillFixture& f, const DiffusionParams& p) {
             const LTXAVExtra* e = p.get_extra<LTXAVExtra>();
             EXPECT_EQ(e->audio_latent, nullptr);
             EXPECT_EQ(e->video_timesteps, &f.video_timesteps);
             EXPECT_EQ(e->audio_length, 9);
             EXPECT_EQ(e->fps, 25.f);
             EXPECT_EQ(e->video_positions, &f.positions);
         }},
        {"zoduruv-u3 video", VERSION_ZODURUV_U3, 2, true, 10,
         [](const FillFixture& f, const DiffusionParams& p) {
             const MiniMaxH3Extra* e = p.get_extra<MiniMaxH3Extra>();
             // The two integer inputs are easy to swap: a is token_types and b is input_pos.
             EXPECT_EQ(e->int_input_a, &f.conditions.full.token_types);
             EXPECT_EQ(e->int_input_b, &f.conditions.full.input_pos);
             EXPECT_EQ(e->conditions, &f.conditions.full.extra_contexts);
             EXPECT_EQ(e->reference_blocks, &f.conditions.full.reference_blocks);
             EXPECT_EQ(e->audio_length, 9);
             EXPECT_EQ(e->sampling_shift, 5.f);
             EXPECT_EQ(e->model_shift, 3.f);
             // Step 2 reads position 2, so this record indexes the schedule with the step itself,
             // unlike the Hunyuan Video record, which looks one position further.
             EXPECT_EQ(e->sigma_next, 0.5f);
         }},
        {"zoduruv-u3 step 0", VERSION_ZODURUV_U3, 0, true, 10,
         [](const FillFixture&, const DiffusionParams& p) {
             // Position 0 exists in the schedule but is its start, not the target of a step. The
             // member is a plain float, so NaN stands for "none", and it needs isnan because NaN
             // does not equal itself.
             EXPECT_TRUE(std::isnan(p.get_extra<MiniMaxH3Extra>()->sigma_next));
         }},
        {"zoduruv-u3 past the schedule", VERSION_ZODURUV_U3, -5, true, 10,
         [](const FillFixture&, const DiffusionParams& p) {
             // The magnitude 5 is one past the last index, 4, so there is no value to read.
             EXPECT_TRUE(std::isnan(p.get_extra<MiniMaxH3Extra>()->sigma_next));
         }},
        {"r-e3-ravav", VERSION_R_E3_RAVAV, 1, true, 10,
         [](const FillFixture&, const DiffusionParams& p) {
             // The pass says 9, but this version does not take its audio length from there. It
             // shares the record type with the two neighbouring versions and differs in this
             // length and in the model shift.
             EXPECT_EQ(p.get_extra<MiniMaxH3Extra>()->audio_length, 2);
             EXPECT_EQ(p.get_extra<MiniMaxH3Extra>()->model_shift, 1.f);
         }},
        {"rororuv-a3-vedid", VERSION_RORORUV_A3_VEDID, 1, true, 10,
         [](const FillFixture&, const DiffusionParams& p) {
             EXPECT_EQ(p.get_extra<MiniMaxH3Extra>()->audio_length, 0);
             EXPECT_EQ(p.get_extra<MiniMaxH3Extra>()->model_shift, 3.f);
         }},
        {"minit2i", VERSION_MINIT2I, 1, true, 11,
         [](const FillFixture& f, const DiffusionParams& p) {
             // The mask is the condition's c_global, the tensor that the common fields also expose
             // as y.
             EXPECT_EQ(p.get_extra<MiniT2IExtra>()->mask, &f.conditions.full.c_global);
         }},
        {"sensenova", VERSION_SENSENOVA_U1_5, 1, true, 12,
         [](const FillFixture& f, const DiffusionParams& p) {
             EXPECT_EQ(p.get_extra<SenseNovaU1Extra>()->input_ids, &f.conditions.full.input_ids);
         }},
        {"hunyuan video", VERSION_HUNYUAN_VIDEO, 1, true, 13,
         [](const FillFixture& f, const DiffusionParams& p) {
             const HunyuanVideoExtra* e = p.get_extra<HunyuanVideoExtra>();
             EXPECT_EQ(value_of(e->guidance), 3.5f);
             EXPECT_EQ(e->byt5_features, &f.conditions.full.extra_hidden_states[0]);
             EXPECT_EQ(e->image_embed, &f.conditions.full.c_global);
             // Step 1 yields position 2, the sigma after the step's own 0.75.
             EXPECT_EQ(value_of(e->next_sigma), 0.5f);
         }},
        {"hunyuan video at the last position", VERSION_HUNYUAN_VIDEO, 4, true, 13,
         [](const FillFixture&, const DiffusionParams& p) {
             // Step 4 would need position 5, which the schedule does not have. Here the absence is
             // a null pointer, not a tensor holding NaN.
             EXPECT_EQ(p.get_extra<HunyuanVideoExtra>()->next_sigma, nullptr);
         }},
        {"llada-image", VERSION_LLADA_IMAGE, 1, true, 14,
         [](const FillFixture& f, const DiffusionParams& p) {
             EXPECT_EQ(p.get_extra<LLaDAImageExtra>()->sigvq_features, &f.conditions.full.extra_hidden_states[0]);
         }},
        {"ming-image", VERSION_MING_IMAGE, 1, true, 15,
         [](const FillFixture& f, const DiffusionParams& p) {
             EXPECT_EQ(p.get_extra<MingImageExtra>()->query, &f.conditions.full.extra_hidden_states[0]);
         }},
        {"z-image with control", VERSION_Z_IMAGE, 1, true, 16,
         [](const FillFixture& f, const DiffusionParams& p) {
             EXPECT_EQ(p.get_extra<ZImageExtra>()->control_latent, &f.control);
             EXPECT_EQ(p.get_extra<ZImageExtra>()->control_strength, 0.5f);
         }},
        {"version without a record", VERSION_IDEOGRAM4, 1, true, 0, [](const FillFixture&, const DiffusionParams&) {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new fixture for each case, so that no pointer or prepared tensor carries over from the
        // case before.
        FillFixture f;
        // A record left from an evaluation of another family is always replaced.
        f.params.extra = WanExtra{};
        ASSERT_TRUE(f.fill(c.version, c.step, c.positive, &f.skip));
        // Fatal, so that a missing or wrong record stops here and the check never dereferences
        // null.
        ASSERT_EQ(vx_test::family_record_number(f.params), c.index);
        c.check(f, f.params);
    }
}

// Every version's fill stores the record its registry record names (Z-Image's
// with the fixture's control latent), whatever record the params held before.
TEST(DiffusionParamsFill, EveryVersionStoresItsNamedRecord) {
    for (int id = 0; id < VERSION_COUNT; id++) {
        FillFixture f;
        f.params.extra = WanExtra{};
        // Step 1 lies inside the schedule, so the versions that need a target timestep can be
        // prepared too.
        ASSERT_TRUE(f.fill((VXVersion)id, 1)) << "version " << id;
        EXPECT_EQ(f.params.extra.kind(), find_model_definition((VXVersion)id)->step_fill.extra_kind)
            << "version " << id;
    }
}

TEST(DiffusionParamsFill, AbsentSourcesGiveNullsAndDefaults) {
    FillFixture f;
    f.pass.ipa_cond_tokens = nullptr;
    const Tensor<float> no_tokens;
    // The positive side has a null pointer and the negative side a pointer to an empty tensor, so
    // the loop below covers both forms of absence.
    f.pass.ipa_uncond_tokens = &no_tokens;
    f.pass.control_video     = nullptr;
    f.pass.control_latent    = nullptr;
    // A non-finite flow shift stands for "not given", which makes the record use its own default.
    f.pass.flow_shift        = std::numeric_limits<float>::infinity();
    f.conditions.full        = VXCondition(); // every member empty

    // IP-Adapter tokens absent or empty: null and strength 1.
    for (bool positive : {true, false}) {
        ASSERT_TRUE(f.fill(VERSION_SD1, 1, positive));
        EXPECT_EQ(f.params.get_extra<UNetExtra>()->ip_adapter_tokens, nullptr);
        // The pass still asks for 0.6, but a strength without tokens is not carried over.
        EXPECT_EQ(f.params.get_extra<UNetExtra>()->ip_adapter_strength, 1.f);
    }
    const std::vector<int> no_layers;
    ASSERT_TRUE(f.fill(VERSION_MOSS_IMAGE, 1, false, &no_layers));
    // A non-null but empty layer list ends up the same as no list.
    EXPECT_EQ(f.params.get_extra<SkipLayerExtra>()->skip_layers, nullptr);
    ASSERT_TRUE(f.fill(VERSION_WAN2, 1));
    EXPECT_EQ(f.params.get_extra<WanExtra>()->vace_context, nullptr);
    // The audio is normally the first element of extra_contexts, so an empty list has to give null
    // before anything indexes it.
    EXPECT_EQ(f.params.get_extra<WanExtra>()->audio_embed, nullptr);
    ASSERT_TRUE(f.fill(VERSION_HIDREAM_O1, 1));
    EXPECT_EQ(f.params.get_extra<HiDreamO1Extra>()->input_ids, nullptr);
    EXPECT_EQ(f.params.get_extra<HiDreamO1Extra>()->image_embeds, nullptr);
    ASSERT_TRUE(f.fill(VERSION_ZODURUV_U3, 1));
    EXPECT_EQ(f.params.get_extra<MiniMaxH3Extra>()->conditions, nullptr);
    EXPECT_EQ(f.params.get_extra<MiniMaxH3Extra>()->reference_blocks, nullptr);
    EXPECT_EQ(f.params.get_extra<MiniMaxH3Extra>()->sampling_shift, 12.f); // no finite flow shift
    ASSERT_TRUE(f.fill(VERSION_HUNYUAN_VIDEO, 1));
    EXPECT_EQ(f.params.get_extra<HunyuanVideoExtra>()->byt5_features, nullptr);
    // Qwen Image 2.1 points at the token tensor even when it is empty.
    ASSERT_TRUE(f.fill(VERSION_QWEN_IMAGE_2_1, 1));
    EXPECT_EQ(f.params.get_extra<QwenImage21Extra>()->input_ids, &f.conditions.full.token_types);
    // Z-Image without a control latent carries no record.
    ASSERT_TRUE(f.fill(VERSION_Z_IMAGE, 1));
    // The registry names a record for this version, so readers of the params must accept its
    // absence and not conclude from the version that it is there.
    EXPECT_TRUE(f.params.extra.empty());
}

TEST(DiffusionParamsFill, VideoFrameCount) {
    struct Case {
        VXVersion version;
        bool motion_module;
        std::vector<int64_t> x_shape;
        int32_t frames;
    };
    // A frame count needs a source (the motion module, or SVD itself), a fourth dimension, and an
    // extent above 1. With shape 4, 4, 4, 16 and a motion module the result is 16; if one of these
    // is missing it is -1.
    const Case cases[] = {
        {VERSION_SD1, true, {4, 4, 4, 16}, 16},  // motion module: the fourth extent
        {VERSION_SD1, false, {4, 4, 4, 16}, -1}, // no motion module
        {VERSION_SD1, true, {4, 4, 4, 1}, -1},   // a single frame
        {VERSION_SD1, true, {4, 4, 4}, -1},      // no fourth dimension
        {VERSION_SVD, false, {4, 4, 8, 14}, 14}, // SVD takes the frames from its input
        {VERSION_SVD, false, {4, 4, 8, 1}, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << c.version << " motion " << c.motion_module << " rank " << c.x_shape.size());
        FillFixture f;
        // Replaces the fixture's own input. The params keep only its address, so x has to live
        // until the checks of this round are done.
        Tensor<float> x(c.x_shape);
        f.params.x               = &x;
        f.pass.has_motion_module = c.motion_module;
        ASSERT_TRUE(f.fill(c.version, 1));
        ASSERT_NE(f.params.get_extra<UNetExtra>(), nullptr);
        EXPECT_EQ(f.params.get_extra<UNetExtra>()->num_video_frames, c.frames);
    }
}

TEST(DiffusionParamsFill, Flux3StepOutsideTheScheduleIsRefused) {
    DiffusionPassInputs pass;
    const std::vector<float> sigmas = {1.f, 0.5f, 0.f};
    pass.version                    = VERSION_FLUX3_IMAGE_KLEIN;
    pass.sigmas                     = &sigmas;
    DiffusionStepInputs step;
    std::string error;
    // With three sigmas, steps 1 and 2 have a target. Step 0 is the start, 3 and -3 both reach
    // index 3, one past the end, and INT_MIN has no positive counterpart in int, so taking its
    // magnitude must not overflow.
    for (int s : {0, 3, -3, INT_MIN}) {
        // Cleared each round, so that a message left from the previous step cannot satisfy the
        // search.
        error.clear();
        EXPECT_FALSE(prepare_diffusion_step(pass, s, &step, &error)) << s;
        EXPECT_NE(error.find("Flux.3 Image Klein: step"), std::string::npos) << error;
    }
    // Without a schedule even a step that was valid before is refused.
    pass.sigmas = nullptr;
    EXPECT_FALSE(prepare_diffusion_step(pass, 1, &step, &error));
    // Other versions take no target and cannot fail.
    pass.version = VERSION_FLUX;
    // The schedule is still null and the step is 0, both of which Flux.3 refuses, so success here
    // depends on the version alone.
    EXPECT_TRUE(prepare_diffusion_step(pass, 0, &step, &error));
    EXPECT_TRUE(step.target_timestep.empty());
    EXPECT_TRUE(step.next_sigma.empty());
}

TEST(DiffusionParamsFill, ReusedRecordTakesTheLaterCondition) {
    FillFixture f;
    VXCondition negative;
    // Only the text features are set. Any other pointer still set after the second fill would be
    // left over from the first condition.
    negative.c_context = ft(40, {8, 4, 1});
    ASSERT_TRUE(f.fill(VERSION_HIDREAM_O1, 1));
    ConditionEvaluation evaluation;
    evaluation.condition = &negative;
    evaluation.positive  = false;
    fill_diffusion_params(&f.params, f.pass, f.step, evaluation);
    EXPECT_EQ(f.params.context, &negative.c_context);
    EXPECT_EQ(f.params.y, nullptr);
    EXPECT_EQ(f.params.c_concat, nullptr);
    // Both fills use the same record type, so a check of the kind could not reveal stale members.
    // The pointer itself has to be null again.
    EXPECT_EQ(f.params.get_extra<HiDreamO1Extra>()->input_ids, nullptr);
}

TEST(DiffusionConditionCheck, RequiredInputsAreCheckedBeforeSampling) {
    const Conditions conditions;
    struct Case {
        VXVersion version;
        // Removes what the case is about from a copy of the full condition. The lambdas capture
        // nothing, which lets them convert to a plain function pointer.
        void (*strip)(VXCondition&);
        const char* error; // "" when the condition can be evaluated
    };
    // Whether a member is required depends on the family: an empty c_global is an error for
    // MiniT2I, where it is the mask, but is accepted for SD3.
    const Case cases[] = {
        {VERSION_HIDREAM_O1, [](VXCondition&) {}, ""},
        {VERSION_HIDREAM_O1, [](VXCondition& c) { c.input_ids = {}; },
         "HiDream O1: the condition has no prompt token ids"},
        {VERSION_HIDREAM_O1, [](VXCondition& c) { c.input_pos = {}; },
         "HiDream O1: the condition has no token positions"},
        {VERSION_HIDREAM_O1, [](VXCondition& c) { c.token_types = {}; },
         "HiDream O1: the condition has no token types"},
        {VERSION_HIDREAM_O1, [](VXCondition& c) { c.extra_ids = {}; }, ""},
        {VERSION_MINIT2I, [](VXCondition& c) { c.c_global = {}; }, "MiniT2I: the condition has no text padding mask"},
        {VERSION_MINIT2I, [](VXCondition& c) { c.c_context = {}; }, "MiniT2I: the condition has no text features"},
        {VERSION_SENSENOVA_U1_5, [](VXCondition& c) { c.input_ids = {}; },
         "SenseNova U1.5: the condition has no prompt token ids"},
        {VERSION_ZODURUV_U3, [](VXCondition& c) { c.c_context = {}; },
         "ZoduRuv-U3: the condition has no text features"},
        {VERSION_RORORUV_A3_VEDID, [](VXCondition& c) { c.c_context = {}; },
         "RoroRuv-A3-Vedid: the condition has no text features"},
        {VERSION_HUNYUAN_VIDEO, [](VXCondition& c) { c.c_context = {}; },
         "Hunyuan Video: the condition has no text features"},
        {VERSION_SD3, [](VXCondition& c) { c.c_context = {}; }, "SD3.x: the condition has no text features"},
        {VERSION_SD3, [](VXCondition& c) { c.c_global = {}; }, ""},
        {VERSION_SVD, [](VXCondition& c) { c = VXCondition(); }, ""}, // the UNet record never needs the condition
        {VERSION_FLUX, [](VXCondition& c) { c = VXCondition(); }, ""},
        {VERSION_COUNT, [](VXCondition&) {}, "unknown model version 61"},
        {(VXVersion)-1, [](VXCondition&) {}, "unknown model version -1"},
    };
    for (const Case& c : cases) {
        // A fresh copy per case, because strip modifies it and the shared conditions are const.
        VXCondition condition = conditions.full;
        c.strip(condition);
        EXPECT_EQ(diffusion_condition_error(c.version, condition), c.error) << "version " << c.version;
    }
}

TEST(DiffusionPrefixCache, NumbersDistinctConditionsOfAPass) {
    FillFixture f;
    // Equal in content to the positive condition but a separate object. It still gets its own
    // number below, so the keys tell conditions apart by identity and not by comparing values.
    VXCondition negative = f.conditions.full;
    PrefixCacheKeys keys;
    // The three nulls leave out the caller's concat, reference list and skip layers, so both
    // evaluations use what their condition holds.
    ConditionEvaluation positive_eval{&f.conditions.full, nullptr, nullptr, nullptr, true};
    ConditionEvaluation negative_eval{&negative, nullptr, nullptr, nullptr, false};
    // Set by hand, because this test calls the fill directly and never prepares a step.
    f.pass.version = VERSION_QWEN_IMAGE_2_1;
    for (int step = 1; step <= 3; step++) {
        fill_diffusion_params(&f.params, f.pass, f.step, positive_eval);
        // Each fill writes a new record without a number, so assign has to run after every fill.
        // The keys remember the conditions, which is why the number stays 1 for the positive one
        // across all three steps.
        EXPECT_EQ(keys.assign(&f.params), 1u);
        EXPECT_EQ(f.params.get_extra<QwenImage21Extra>()->prefix_cache_id, 1u);
        fill_diffusion_params(&f.params, f.pass, f.step, negative_eval);
        EXPECT_EQ(keys.assign(&f.params), 2u);
    }
    // Other reference latents make another prefix while they reach the network...
    const std::vector<Tensor<float>> other_refs = {ft(50)};
    positive_eval.ref_latents                   = &other_refs;
    fill_diffusion_params(&f.params, f.pass, f.step, positive_eval);
    EXPECT_EQ(keys.assign(&f.params), 3u);
    // ...and none while they do not.
    f.params.ref_image_params.pass_to_dit = false;
    fill_diffusion_params(&f.params, f.pass, f.step, positive_eval);
    // A prefix without references matches none of the three seen so far, so it is new and gets 4.
    EXPECT_EQ(keys.assign(&f.params), 4u);
    fill_diffusion_params(&f.params, f.pass, f.step, ConditionEvaluation{&f.conditions.full});
    // This evaluation uses the condition's own references instead of other_refs, yet the number
    // stays 4, because the lists are not part of the key while the switch is off.
    EXPECT_EQ(keys.assign(&f.params), 4u);
    // A new pass numbers from 1 again; other records get no number.
    keys.clear();
    // The params are unchanged since they were numbered 4. Only the cleared keys make them first
    // again.
    EXPECT_EQ(keys.assign(&f.params), 1u);
    f.params.extra = FluxExtra{};
    // Zero is the same value that an unnumbered record holds, so it never collides with an
    // assigned number, which starts at 1.
    EXPECT_EQ(keys.assign(&f.params), 0u);
}
