// Flux family registration: its model version records and its builder.
#include "model/integrations/model_families.h"

#include "core/util.h"

bool build_flux(const vx::model_builders::Context&, const TokenizerConfig&, vx::model_builders::CoreRunners&) {
    return family_runners_not_built("build_flux", "Flux");
}

// Returns 1.15 when some tensor name starts with the guidance embedder's weight name, otherwise
// 1.0, which is also the result for an empty map. The test looks at names alone, so the weight's
// shape and type play no part.
float flux_guidance_flow_shift(const OrderedMap<std::string, TensorStorage>& tensors) {
    for (const auto& entry : tensors) {
        if (starts_with(entry.first, "model.diffusion_model.guidance_in.in_layer.weight")) {
            return 1.15f;
        }
    }
    return 1.0f;
}

const std::vector<ModelDefinition>& flux_definitions() {
    // The slots are positional: prediction detection, flow shift, VAE configuration. Only the
    // second is filled here, and all seven versions below share it.
    static const ModelHooks flux_hooks{nullptr, flux_guidance_flow_shift, nullptr};
    static const std::vector<ModelDefinition> definitions = {
        model_version_definition(VERSION_FLUX, build_flux, flux_hooks),
        model_version_definition(VERSION_FLUX_FILL, build_flux, flux_hooks),
        model_version_definition(VERSION_FLUX_CONTROLS, build_flux, flux_hooks),
        model_version_definition(VERSION_FLEX_2, build_flux, flux_hooks),
        model_version_definition(VERSION_CHROMA_RADIANCE, build_flux, flux_hooks),
        model_version_definition(VERSION_CHROMA, build_flux, flux_hooks),
        model_version_definition(VERSION_OVIS_IMAGE, build_flux, flux_hooks),
    };
    return definitions;
}
