/*
 * Hands an identity embedding to an existing FluxExtra; only the pointer is stored, so the tensor
 * must outlive its use.
 */
#include "families/flux/id_embedding.h"

#include "model/diffusion/flux/flux_extra.h"

namespace Flux {

void take_id_embedding(DiffusionParams* params, const vx::Tensor<float>* id_embedding, float weight) {
    if (FluxExtra* flux = params->get_extra<FluxExtra>()) {
        flux->pulid_id        = id_embedding;
        flux->pulid_id_weight = weight;
    }
}

} // namespace Flux
