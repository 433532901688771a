// The Flux base version's PuLID input: the identity embedding reaches its
// network's PuLID blocks through its evaluations' FluxExtra.
#pragma once

#include "core/tensor/tensor.h"
#include "model/diffusion/model_params.h"

namespace Flux {

// Points the FluxExtra in params->extra at the embedding [D, T, 1] and sets
// its weight (TakeIdEmbeddingFn); any other record is left as it is.
void take_id_embedding(DiffusionParams* params, const vx::Tensor<float>* id_embedding, float weight);

} // namespace Flux
