// Flux.2 family registration: its model version records and its builder.
#include "model/integrations/model_families.h"

bool build_flux2(const vx::model_builders::Context&, const TokenizerConfig&, vx::model_builders::CoreRunners&) {
    return family_runners_not_built("build_flux2", "Flux.2");
}

const std::vector<ModelDefinition>& flux2_definitions() {
    // Reuses the flow shift hook defined in flux.cpp, which looks for the same guidance tensor
    // name. VERSION_SEFI_IMAGE is registered without hooks, so that lookup is not attached to it
    // as it is to the other two.
    static const ModelHooks flux_hooks{nullptr, flux_guidance_flow_shift, nullptr};
    static const std::vector<ModelDefinition> definitions = {
        model_version_definition(VERSION_FLUX2, build_flux2, flux_hooks),
        model_version_definition(VERSION_FLUX2_KLEIN, build_flux2, flux_hooks),
        model_version_definition(VERSION_SEFI_IMAGE, build_flux2),
    };
    return definitions;
}
