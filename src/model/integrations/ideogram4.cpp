// Ideogram 4 family registration: its model version records and its builder.
#include "model/integrations/model_families.h"

bool build_ideogram4(const vx::model_builders::Context&, const TokenizerConfig&, vx::model_builders::CoreRunners&) {
    return family_runners_not_built("build_ideogram4", "Ideogram 4");
}

const std::vector<ModelDefinition>& ideogram4_definitions() {
    static const std::vector<ModelDefinition> definitions = {
        model_version_definition(VERSION_IDEOGRAM4, build_ideogram4),
    };
    return definitions;
}
