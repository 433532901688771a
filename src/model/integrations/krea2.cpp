// Krea2 family registration: its model version records and its builder.
#include "model/integrations/model_families.h"

bool build_krea2(const vx::model_builders::Context&, const TokenizerConfig&, vx::model_builders::CoreRunners&) {
    return family_runners_not_built("build_krea2", "Krea2");
}

const std::vector<ModelDefinition>& krea2_definitions() {
    static const std::vector<ModelDefinition> definitions = {
        model_version_definition(VERSION_KREA2, build_krea2),
    };
    return definitions;
}
