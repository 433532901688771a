/*
 * Runs the positive and negative evaluations of classifier-free guidance as one batch of two.
 * prepare_batched_cfg first rules out versions and inputs that cannot be batched, then joins each
 * pair of tensors into storage owned by the output record and points the copied params at it. The
 * network's result then goes through split_batched_cfg_output. Positive comes first in every join,
 * and the split relies on that order.
 */
#include "model/diffusion/model_batched_cfg.h"

#include "core/tensor/tensor_ops.h"
#include "ggml.h"
#include "registry/model_registry.h"

namespace {

// Whether a tensor holds a batch of one: a 1-D tensor carries no batch
// dimension, a longer one has it last.
bool single_batch(const vx::Tensor<float>& t) { return t.dim() == 1 || (t.dim() >= 2 && t.shape().back() == 1); }

// Joins one member of both sides into *out: both absent leaves it empty;
// false when only one side has it or the two cannot form a batch of two.
bool join_member(const vx::Tensor<float>& a, const vx::Tensor<float>& b, vx::Tensor<float>* out) {
    *out = vx::Tensor<float>();
    // Absence on both sides is a success with an empty result; callers that need a tensor must
    // test for that themselves.
    if (a.empty() && b.empty()) {
        return true;
    }
    // An input present on one side only passes or fails here by its shape alone; the join below
    // then rejects the empty partner.
    if (!single_batch(a) || !single_batch(b)) {
        return false;
    }
    *out = batch_two_condition_tensors(a, b);
    return !out->empty();
}

// Turns an empty tensor into null, the form in which the params express an absent input.
const vx::Tensor<float>* present(const vx::Tensor<float>& t) { return t.empty() ? nullptr : &t; }

bool has_tokens(const vx::Tensor<float>* tokens) { return tokens != nullptr && !tokens->empty(); }

} // namespace

vx::Tensor<float> batch_two_condition_tensors(const vx::Tensor<float>& a, const vx::Tensor<float>& b) {
    if (a.empty() || b.empty() || a.dim() != b.dim()) {
        return {};
    }
    const size_t rank = (size_t)a.dim();
    // Stops before the last dimension, the one being joined: two [768, 77, 1] tensors give [768,
    // 77, 2], but [768, 77, 1] with [768, 154, 1] gives an empty result.
    for (size_t d = 0; d + 1 < rank; d++) {
        if (a.shape()[d] != b.shape()[d]) {
            return {};
        }
    }
    // The loop above compares nothing for rank 1, so the lengths are checked here. Concatenation
    // lays b after a, and the reshape makes them rows 0 and 1 of [n, 2].
    if (rank == 1) {
        if (a.numel() != b.numel()) {
            return {};
        }
        return vx::ops::concat(a, b, 0).reshape({a.numel(), 2});
    }
    return vx::ops::concat(a, b, rank - 1);
}

bool prepare_batched_cfg(const DiffusionParams& step_params, const DiffusionPassInputs& pass,
                         const BatchedCfgSide& positive, const BatchedCfgSide& negative, BatchedCfgInputs* out) {
    GGML_ASSERT(out != nullptr);
    GGML_ASSERT(positive.condition != nullptr && negative.condition != nullptr);
    // The motion module is left out: one frame per half is only right for still images.
    const ModelDefinition* definition = find_model_definition(pass.version);
    // These cases are refused before *out is touched. Later refusals can leave it partly filled,
    // so its contents count only when the function returns true.
    if (definition == nullptr || definition->step_fill.fill_batched_extra == nullptr || pass.has_motion_module ||
        has_tokens(pass.ipa_cond_tokens) || has_tokens(pass.ipa_uncond_tokens)) {
        return false;
    }
    if (step_params.x == nullptr || step_params.x->empty() || step_params.x->dim() < 2 ||
        !single_batch(*step_params.x)) {
        return false;
    }
    const VXCondition& p = *positive.condition;
    const VXCondition& n = *negative.condition;
    // A side's own c_concat replaces the one in its condition, even when it is empty, because only
    // the pointer is tested.
    if (!join_member(p.c_context, n.c_context, &out->context) || !join_member(p.c_global, n.c_global, &out->y) ||
        !join_member(positive.c_concat != nullptr ? *positive.c_concat : p.c_concat,
                     negative.c_concat != nullptr ? *negative.c_concat : n.c_concat, &out->c_concat)) {
        return false;
    }
    static const std::vector<vx::Tensor<float>> no_controls;
    const std::vector<vx::Tensor<float>>& pc = positive.controls != nullptr ? *positive.controls : no_controls;
    const std::vector<vx::Tensor<float>>& nc = negative.controls != nullptr ? *negative.controls : no_controls;
    if (pc.size() != nc.size()) {
        return false;
    }
    out->controls.assign(pc.size(), vx::Tensor<float>());
    for (size_t i = 0; i < pc.size(); i++) {
        // A pair of empty residuals joins successfully into an empty tensor, so that case is
        // refused separately.
        if (!join_member(pc[i], nc[i], &out->controls[i]) || out->controls[i].empty()) {
            return false;
        }
    }
    // Both halves start from the same latent; only the conditioning differs between them.
    out->x = vx::ops::concat(*step_params.x, *step_params.x, (size_t)step_params.x->dim() - 1);

    // The copy comes first, since it would overwrite the pointers set below. Fields not replaced,
    // such as timesteps, still point at the step's data, which must stay alive while these params
    // are in use.
    out->params             = step_params;
    out->params.x           = &out->x;
    out->params.context     = present(out->context);
    out->params.c_concat    = present(out->c_concat);
    out->params.y           = present(out->y);
    out->params.ref_latents = nullptr;
    // Called last, when the joined tensors and the params are in place for it to use.
    definition->step_fill.fill_batched_extra(out, pass);
    return true;
}

bool split_batched_cfg_output(const vx::Tensor<float>& output, vx::Tensor<float>* positive,
                              vx::Tensor<float>* negative) {
    GGML_ASSERT(positive != nullptr && negative != nullptr);
    // Emptiness is tested first because back() needs at least one dimension. An output [64, 64, 4,
    // 2] splits into two tensors of [64, 64, 4, 1].
    if (output.empty() || output.shape().back() % 2 != 0) {
        return false;
    }
    std::vector<vx::Tensor<float>> halves = vx::ops::chunk(output, 2, (size_t)output.dim() - 1);
    *positive                             = std::move(halves[0]);
    *negative                             = std::move(halves[1]);
    return true;
}
