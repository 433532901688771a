// Lens family registration: its model version records and its builder.
#include "model/integrations/model_families.h"

bool build_lens(const vx::model_builders::Context&, const TokenizerConfig&, vx::model_builders::CoreRunners&) {
    return family_runners_not_built("build_lens", "Lens");
}

const std::vector<ModelDefinition>& lens_definitions() {
    static const std::vector<ModelDefinition> definitions = {
        model_version_definition(VERSION_LENS, build_lens),
    };
    return definitions;
}
