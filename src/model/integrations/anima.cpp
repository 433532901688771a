// Anima family registration: its model version records and its builder.
#include "model/integrations/model_families.h"

bool build_anima(const vx::model_builders::Context&, const TokenizerConfig&, vx::model_builders::CoreRunners&) {
    return family_runners_not_built("build_anima", "Anima");
}

const std::vector<ModelDefinition>& anima_definitions() {
    static const std::vector<ModelDefinition> definitions = {
        model_version_definition(VERSION_ANIMA, build_anima),
    };
    return definitions;
}
