// HiDream O1 family registration: its model version records and its builder.
#include "families/model_families.h"

#include <memory>

#include "conditioning/hidream_o1/hidream_o1_conditioner.h"
#include "families/hidream_o1/denoiser.h"
#include "core/execution/backend_manager.h"
#include "model/diffusion/hidream_o1/hidream_o1.h"
#include "model/diffusion/hidream_o1/hidream_o1_config.h"

// Both runners are given the same tensor set. The diffusion model is addressed under the plain
// prefix "model", the root that the detector's names start with as well.
bool build_hidream_o1(const vx::model_builders::Context& context, const TokenizerConfig& tokenizers,
                      vx::model_builders::CoreRunners& runners) {
    runners.conditioner = std::make_shared<HiDreamO1::HiDreamO1Conditioner>(
        context.backends->runtime_backend(VX_BACKEND_MODULE_TE), *context.tensors, context.manager, tokenizers);
    runners.diffusion_model = std::make_shared<HiDreamO1::HiDreamO1Runner>(
        context.backends->runtime_backend(VX_BACKEND_MODULE_DIFFUSION), *context.tensors, "model", context.manager);
    return true;
}

namespace {

// Either name alone is not enough: the patch projection and the first query projection of the
// language model must both be found.
bool detect_hidream_o1(const DetectionInput& in) {
    return in.entry_contains({"model.x_embedder.proj1.weight"}) &&
           in.has("model.language_model.layers.0.self_attn.q_proj.weight");
}

void fill_hidream_o1_extra(DiffusionParams* params, const DiffusionPassInputs&, const DiffusionStepInputs&,
                           const ConditionEvaluation& evaluation) {
    // The pointer is followed directly, so a condition has to be set before this hook runs. Of the
    // five inputs passed on, hidream_o1_missing_input insists on the first three; extra_ids and
    // image_embeds may be empty.
    const VXCondition& c = *evaluation.condition;
    params->extra        = HiDreamO1Extra{non_empty(c.input_ids), non_empty(c.input_pos), non_empty(c.token_types),
                                   non_empty(c.extra_ids), non_empty(c.image_embeds)};
}

// Names the first absent input in the order ids, positions, types, or returns null when all three
// are present. The texts are literals, so the caller must not free them. A new mandatory input
// needs a test here as well as a place in fill_hidream_o1_extra.
const char* hidream_o1_missing_input(const VXCondition& condition) {
    if (condition.input_ids.empty()) {
        return "prompt token ids";
    }
    if (condition.input_pos.empty()) {
        return "token positions";
    }
    if (condition.token_types.empty()) {
        return "token types";
    }
    return nullptr;
}

} // namespace

constexpr VersionDetection kHiDreamO1Detection{DetectionPass::Entry, 60, detect_hidream_o1};
// The null stands where other families put their prepare hook: nothing has to be derived from the
// sigma schedule before a step.
constexpr DiffusionStepFill kHiDreamO1StepFill{&diffusion_extra_kind<HiDreamO1Extra>, fill_hidream_o1_extra,
                                               nullptr, hidream_o1_missing_input};

// Built once on the first call and then shared by reference, so the records stay valid for later
// callers.
const std::vector<ModelDefinition>& hidream_o1_definitions() {
    static const std::vector<ModelDefinition> definitions = [] {
        ModelDefinition hidream_o1 = model_record(VERSION_HIDREAM_O1, "HiDream O1", build_hidream_o1);
        hidream_o1.traits.is_dit               = true;
        // Sampling works on pixels directly: one pixel per latent position, which is why
        // latent_channels and image_channels below are both 3.
        hidream_o1.traits.autoencoder_pixels_per_latent = 1;
        hidream_o1.default_prediction          = VX_PRED_SD3_FLOW;
        hidream_o1.default_flow_shift          = 3.0f;
        hidream_o1.default_sample_method       = VX_SAMPLE_METHOD_EULER;
        hidream_o1.default_scheduler           = VX_SCHEDULER_DISCRETE;
        hidream_o1.diffusion_model_down_factor = 1;
        hidream_o1.latent_channels             = 3;
        hidream_o1.image_channels              = 3;
        hidream_o1.detection = kHiDreamO1Detection;
        hidream_o1.step_fill = kHiDreamO1StepFill;
        hidream_o1.ignorable_tensors = {"lm_head.", "model.visual.deepstack_merger_list."};
        hidream_o1.traits.ref_image_latents = RefImageLatents::Never;
        hidream_o1.traits.timestep_input      = TimestepInput::UnitReversed;
        hidream_o1.denoising.start_noise_scale = HiDreamO1::start_noise_scale;
        // The conditioner lays out whole patches: requests are aligned up to them.
        hidream_o1.traits.size_multiple = HiDreamO1::PATCH_SIZE;
        // HiDreamO1::start_noise_scale returns eta unchanged, so this default makes sampling start
        // from noise scaled by 8. Changing it alters the strength of the starting noise.
        hidream_o1.default_eta          = 8.0f;

        return std::vector<ModelDefinition>{hidream_o1};
    }();
    return definitions;
}
