// Fibo-2.0 family registration: its model version records and its builder.
#include "model/integrations/model_families.h"

bool build_fibo2(const vx::model_builders::Context&, const TokenizerConfig&, vx::model_builders::CoreRunners&) {
    return family_runners_not_built("build_fibo2", "Fibo-2.0");
}

const std::vector<ModelDefinition>& fibo2_definitions() {
    static const std::vector<ModelDefinition> definitions = {
        model_version_definition(VERSION_FIBO2, build_fibo2),
    };
    return definitions;
}
