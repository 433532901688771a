// SenseNova U1.5 family registration: its model version records and its builder.
#include "model/integrations/model_families.h"

bool build_sensenova_u1(const vx::model_builders::Context&, const TokenizerConfig&, vx::model_builders::CoreRunners&) {
    return family_runners_not_built("build_sensenova_u1", "SenseNova U1.5");
}

const std::vector<ModelDefinition>& sensenova_u1_definitions() {
    static const std::vector<ModelDefinition> definitions = {
        model_version_definition(VERSION_SENSENOVA_U1_5, build_sensenova_u1),
    };
    return definitions;
}
