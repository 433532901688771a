/*
 * Turns a pass, a step and a condition into the pointers that one network evaluation reads,
 * leaving version-specific parts to hooks in the registry. The step is prepared before the params
 * are filled, since family records may point into it. Prefix numbers come last, because their keys
 * are made of the filled pointers.
 */
#include "model/diffusion/model_params_fill.h"

#include "core/log.h"
#include "ggml.h"
#include "registry/model_registry.h"

bool prepare_diffusion_step(const DiffusionPassInputs& pass, int step, DiffusionStepInputs* out, std::string* error) {
    GGML_ASSERT(out != nullptr);
    out->step            = step;
    out->guidance        = one_element(pass.distilled_guidance);
    // Cleared on each call, so a reused *out cannot carry a sigma over from an earlier step when
    // no hook sets one.
    out->target_timestep = vx::Tensor<float>();
    out->next_sigma      = vx::Tensor<float>();
    const ModelDefinition* definition = find_model_definition(pass.version);
    if (definition == nullptr || definition->step_fill.prepare_step == nullptr) {
        return true;
    }
    return definition->step_fill.prepare_step(pass, out, error);
}

void fill_diffusion_params(DiffusionParams* params, const DiffusionPassInputs& pass, const DiffusionStepInputs& step,
                           const ConditionEvaluation& evaluation) {
    GGML_ASSERT(params != nullptr);
    GGML_ASSERT(evaluation.condition != nullptr);
    const VXCondition& c = *evaluation.condition;
    params->context      = non_empty(c.c_context);
    // An override that is given but empty yields null; it does not fall back to the condition's
    // tensor.
    params->c_concat     = non_empty(evaluation.c_concat != nullptr ? *evaluation.c_concat : c.c_concat);
    params->y            = non_empty(c.c_global);
    // The override wins even when its list is empty; only a null pointer lets the next source in.
    if (evaluation.ref_latents != nullptr) {
        params->ref_latents = evaluation.ref_latents;
    } else if (!c.ref_latents.empty()) {
        params->ref_latents = &c.ref_latents;
    } else {
        params->ref_latents = pass.ref_latents;
    }
    const ModelDefinition* definition = find_model_definition(pass.version);
    if (definition == nullptr || definition->step_fill.fill_extra == nullptr) {
        // Without the reset, reused params would keep the record of an earlier fill.
        params->extra.reset();
        return;
    }
    definition->step_fill.fill_extra(params, pass, step, evaluation);
    // The hook stores its version's record, or none.
    GGML_ASSERT(params->extra.empty() || params->extra.kind() == definition->step_fill.extra_kind);
}

std::string diffusion_condition_error(VXVersion version, const VXCondition& condition) {
    const ModelDefinition* definition = find_model_definition(version);
    if (definition == nullptr) {
        return vx_format("unknown model version %d", (int)version);
    }
    const MissingConditionInputFn missing_input = definition->step_fill.missing_input;
    const char* missing                         = missing_input != nullptr ? missing_input(condition) : nullptr;
    if (missing == nullptr) {
        return "";
    }
    return vx_format("%s: the condition has no %s", definition->name, missing);
}

uint64_t PrefixCacheKeys::assign(DiffusionParams* params) {
    GGML_ASSERT(params != nullptr);
    const void* tokens = nullptr;
    uint64_t* slot     = params->extra.prefix_cache_slot(&tokens);
    if (slot == nullptr) {
        return 0;
    }
    // Keys compare addresses, not contents, so the inputs must stay in place until clear().
    const Key key{params->context, tokens, params->ref_image_params.pass_to_dit ? params->ref_latents : nullptr};
    // Keys A, B, A get the numbers 1, 2, 1, which leaves 0 to mean no prefix.
    size_t position = 0;
    while (position < keys_.size() && !(keys_[position] == key)) {
        position++;
    }
    if (position == keys_.size()) {
        keys_.push_back(key);
    }
    *slot = (uint64_t)position + 1;
    return *slot;
}
