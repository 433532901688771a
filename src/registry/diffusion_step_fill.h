// How a model version's diffusion-network evaluations are filled for one
// sampling step: which family record they carry and the family's hooks that
// fill it. The family sets them on its records (src/families/<family>.cpp);
// model/diffusion/model_params_fill.h and model_batched_cfg.h call them, and
// declare the types the hooks take.
#pragma once

#include <string>
#include <vector>

#include "core/tensor/tensor.h"

struct BatchedCfgInputs;
struct ConditionEvaluation;
struct DiffusionExtraKind;
struct DiffusionParams;
struct DiffusionPassInputs;
struct DiffusionStepInputs;
struct VXCondition;

// Stores one evaluation's family record in params->extra (none when the
// inputs give the network nothing of its own); the common fields of *params
// are already filled.
using FillDiffusionExtraFn = void (*)(DiffusionParams* params, const DiffusionPassInputs& pass,
                                      const DiffusionStepInputs& step, const ConditionEvaluation& evaluation);
// Sets the one-element step tensors the family's record points at (beyond the
// step number and the guidance); false with *error when the step cannot be
// evaluated.
using PrepareDiffusionStepFn = bool (*)(const DiffusionPassInputs& pass, DiffusionStepInputs* step,
                                        std::string* error);
// What the condition lacks that the version's runner requires ("text
// features"), or null when it lacks nothing.
using MissingConditionInputFn = const char* (*)(const VXCondition& condition);
// Stores the family record of one evaluation of the positive and the negative
// condition joined into a batch of two (positive first) in batched->params.extra;
// batched->controls holds the joined ControlNet residuals.
using FillBatchedExtraFn = void (*)(BatchedCfgInputs* batched, const DiffusionPassInputs& pass);

// The timesteps its network takes under a denoise mask: one per latent cell
// of `latent` (the step's own list `timesteps` goes beside them).
using CellTimestepsFn = std::vector<float> (*)(const std::vector<float>& timesteps, const vx::Tensor<float>& latent,
                                               const vx::Tensor<float>& denoise_mask);
// Hands a PuLID identity embedding [D, T, 1] (non-owning, outlives the
// evaluation) and its weight to the family record in params->extra; leaves
// any other record untouched.
using TakeIdEmbeddingFn = void (*)(DiffusionParams* params, const vx::Tensor<float>* id_embedding, float weight);

struct DiffusionStepFill {
    // The kind of family record its evaluations carry
    // (diffusion_extra_kind<Record> of model/diffusion/model_params.h); null: none.
    const DiffusionExtraKind* extra_kind  = nullptr;
    FillDiffusionExtraFn fill_extra       = nullptr; // null: no family record
    PrepareDiffusionStepFn prepare_step   = nullptr; // null: no step tensors of its own
    MissingConditionInputFn missing_input = nullptr; // null: requires nothing beyond the common fields
    FillBatchedExtraFn fill_batched_extra = nullptr; // null: both conditions are never evaluated as one batch
    CellTimestepsFn cell_timesteps        = nullptr; // null: the step's timesteps under a mask too
    // The PuLID extension hands its identity embedding to each evaluation
    // through it; null: the network takes none (a request with one is refused).
    TakeIdEmbeddingFn take_id_embedding = nullptr;
};
