// LTXAV family registration: its model version records and its builder.
#include "model/integrations/model_families.h"

bool build_ltxav(const vx::model_builders::Context&, const TokenizerConfig&, vx::model_builders::CoreRunners&) {
    return family_runners_not_built("build_ltxav", "LTXAV");
}

const std::vector<ModelDefinition>& ltxav_definitions() {
    static const std::vector<ModelDefinition> definitions = {
        model_version_definition(VERSION_LTXAV, build_ltxav),
    };
    return definitions;
}
