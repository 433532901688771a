// Ernie Image family registration: its model version records and its builder.
#include "model/integrations/model_families.h"

bool build_ernie_image(const vx::model_builders::Context&, const TokenizerConfig&, vx::model_builders::CoreRunners&) {
    return family_runners_not_built("build_ernie_image", "Ernie Image");
}

const std::vector<ModelDefinition>& ernie_image_definitions() {
    static const std::vector<ModelDefinition> definitions = {
        model_version_definition(VERSION_ERNIE_IMAGE, build_ernie_image),
    };
    return definitions;
}
