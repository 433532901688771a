// SD3.x family registration: its model version records and its builder.
#include "model/integrations/model_families.h"

bool build_sd3(const vx::model_builders::Context&, const TokenizerConfig&, vx::model_builders::CoreRunners&) {
    return family_runners_not_built("build_sd3", "SD3.x");
}

const std::vector<ModelDefinition>& sd3_definitions() {
    static const std::vector<ModelDefinition> definitions = {
        model_version_definition(VERSION_SD3, build_sd3),
    };
    return definitions;
}
