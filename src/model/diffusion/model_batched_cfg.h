// Batched positive-and-negative evaluation, for the versions whose record
// has a batched record (its step fill's fill_batched_extra: the image UNets):
// both conditions joined along the batch dimension for one network run, and
// the output split back into its two halves.
#pragma once

#include <vector>

#include "core/records/condition_records.h"
#include "core/tensor/tensor.h"
#include "model/diffusion/model_params.h"
#include "model/diffusion/model_params_fill.h"

// a and b joined along their last dimension when neither is empty, their ranks
// agree and every other extent agrees; two 1-D tensors of equal length n are
// stacked into [n, 2]. Empty when they cannot be joined.
vx::Tensor<float> batch_two_condition_tensors(const vx::Tensor<float>& a, const vx::Tensor<float>& b);

// The joined tensors of one batched evaluation and the params that point at
// them; it stays where it is while the params are in use.
struct BatchedCfgInputs {
    vx::Tensor<float> x;
    vx::Tensor<float> context;
    vx::Tensor<float> c_concat;
    vx::Tensor<float> y;
    std::vector<vx::Tensor<float>> controls;
    DiffusionParams params;

    BatchedCfgInputs()                                   = default;
    BatchedCfgInputs(const BatchedCfgInputs&)            = delete;
    BatchedCfgInputs& operator=(const BatchedCfgInputs&) = delete;
};

// One evaluation's condition, its concatenation input (null: the condition's
// own) and its ControlNet residuals (null: none).
struct BatchedCfgSide {
    const VXCondition* condition                   = nullptr;
    const vx::Tensor<float>* c_concat              = nullptr;
    const std::vector<vx::Tensor<float>>* controls = nullptr;
};

// Fills *out from the step's params (x, timesteps and the reference-image
// settings) with both evaluations joined: x twice along its last dimension,
// context, c_concat and y pairwise (null when both are absent), the residual
// lists element by element, no reference latents, and the family record
// the version's fill_batched_extra stores. False, without a message, when the
// two cannot run as one batch of the same results: a version without
// fill_batched_extra, a motion module or IP-Adapter tokens, an input whose
// batch is not 1, a member present on one side only or not joinable, or
// residual lists of different lengths.
bool prepare_batched_cfg(const DiffusionParams& step_params, const DiffusionPassInputs& pass,
                         const BatchedCfgSide& positive, const BatchedCfgSide& negative, BatchedCfgInputs* out);

// The two halves of a batched output along its last dimension: positive
// first. False when the output is empty or its last extent is odd.
bool split_batched_cfg_output(const vx::Tensor<float>& output, vx::Tensor<float>* positive,
                              vx::Tensor<float>* negative);
