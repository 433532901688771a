// Z-Image family registration: its model version records and its builder.
#include "model/integrations/model_families.h"

bool build_z_image(const vx::model_builders::Context&, const TokenizerConfig&, vx::model_builders::CoreRunners&) {
    return family_runners_not_built("build_z_image", "Z-Image");
}

const std::vector<ModelDefinition>& z_image_definitions() {
    static const std::vector<ModelDefinition> definitions = {
        model_version_definition(VERSION_Z_IMAGE, build_z_image),
    };
    return definitions;
}
