// Ming-Image family registration: its model version records and its builder.
#include "model/integrations/model_families.h"

bool build_ming_image(const vx::model_builders::Context&, const TokenizerConfig&, vx::model_builders::CoreRunners&) {
    return family_runners_not_built("build_ming_image", "Ming-Image");
}

const std::vector<ModelDefinition>& ming_image_definitions() {
    static const std::vector<ModelDefinition> definitions = {
        model_version_definition(VERSION_MING_IMAGE, build_ming_image),
    };
    return definitions;
}
