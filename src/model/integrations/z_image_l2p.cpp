// Z-Image L2P family registration: its model version records and its builder.
#include "model/integrations/model_families.h"

bool build_z_image_l2p(const vx::model_builders::Context&, const TokenizerConfig&, vx::model_builders::CoreRunners&) {
    return family_runners_not_built("build_z_image_l2p", "Z-Image L2P");
}

const std::vector<ModelDefinition>& z_image_l2p_definitions() {
    static const std::vector<ModelDefinition> definitions = {
        model_version_definition(VERSION_Z_IMAGE_L2P, build_z_image_l2p),
    };
    return definitions;
}
