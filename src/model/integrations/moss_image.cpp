// MOSS-Image family registration: its model version records and its builder.
#include "model/integrations/model_families.h"

bool build_moss_image(const vx::model_builders::Context&, const TokenizerConfig&, vx::model_builders::CoreRunners&) {
    return family_runners_not_built("build_moss_image", "MOSS-Image");
}

const std::vector<ModelDefinition>& moss_image_definitions() {
    static const std::vector<ModelDefinition> definitions = {
        model_version_definition(VERSION_MOSS_IMAGE, build_moss_image),
    };
    return definitions;
}
