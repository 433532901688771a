// Flux.3 family registration: its model version records and its builder.
#include "model/integrations/model_families.h"

bool build_flux3(const vx::model_builders::Context&, const TokenizerConfig&, vx::model_builders::CoreRunners&) {
    return family_runners_not_built("build_flux3", "Flux.3");
}

const std::vector<ModelDefinition>& flux3_definitions() {
    static const std::vector<ModelDefinition> definitions = {
        model_version_definition(VERSION_FLUX3_IMAGE_KLEIN, build_flux3),
    };
    return definitions;
}
