// Iris family registration: its model version records and its builder.
#include "model/integrations/model_families.h"

bool build_iris(const vx::model_builders::Context&, const TokenizerConfig&, vx::model_builders::CoreRunners&) {
    return family_runners_not_built("build_iris", "Iris");
}

const std::vector<ModelDefinition>& iris_definitions() {
    static const std::vector<ModelDefinition> definitions = {
        model_version_definition(VERSION_IRIS_3B, build_iris),
    };
    return definitions;
}
