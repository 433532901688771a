// The PuLID extension: a request's identity embedding and weight for the
// PuLID blocks of the networks whose records take one (step_fill.take_id_embedding).
#pragma once

#include "core/tensor/tensor.h"
#include "extensions/generation_extension.h"
#include "registry/diffusion_step_fill.h"

class PuLIDExtension : public GenerationExtension {
public:
    ModelComponent component() const override;
    bool is_enabled() const override;
    // Enabled when the context names a PuLID weights file; keeps the hook of
    // the context's version that takes the embedding (none: it is never handed on).
    bool init(const GenerationExtensionInitContext& context) override;
    void reset_runtime_condition() override;
    // Loads the request's identity embedding (when enabled) and keeps its
    // weight; always false (a missing embedding only leaves PuLID out).
    bool prepare_condition(GenerationExtensionConditionContext& context) override;
    // Hands the embedding and weight to the evaluation through that hook.
    void before_diffusion(DiffusionParams& params, int step) const override;

    const vx::Tensor<float>& id_embedding() const { return id_embedding_; }
    float id_weight() const { return id_weight_; }

private:
    bool enabled_ = false;
    TakeIdEmbeddingFn take_id_embedding_ = nullptr;
    vx::Tensor<float> id_embedding_; // [D, T, 1]
    float id_weight_ = 1.0f;
};

// The "pulid_id" tensor of a GGUF file as [ne0, ne1, 1]; empty (with a
// warning) when the file, the tensor, its shape or its type does not fit.
vx::Tensor<float> load_pulid_id_embedding(const char* path);
