// Boogu Image family registration: its model version records and its builder.
#include "model/integrations/model_families.h"

bool build_boogu_image(const vx::model_builders::Context&, const TokenizerConfig&, vx::model_builders::CoreRunners&) {
    return family_runners_not_built("build_boogu_image", "Boogu Image");
}

const std::vector<ModelDefinition>& boogu_image_definitions() {
    static const std::vector<ModelDefinition> definitions = {
        model_version_definition(VERSION_BOOGU_IMAGE, build_boogu_image),
    };
    return definitions;
}
