// Longcat-Image family registration: its model version records and its builder.
#include "model/integrations/model_families.h"

bool build_longcat(const vx::model_builders::Context&, const TokenizerConfig&, vx::model_builders::CoreRunners&) {
    return family_runners_not_built("build_longcat", "Longcat-Image");
}

const std::vector<ModelDefinition>& longcat_definitions() {
    static const std::vector<ModelDefinition> definitions = {
        model_version_definition(VERSION_LONGCAT_IMAGE, build_longcat),
    };
    return definitions;
}
