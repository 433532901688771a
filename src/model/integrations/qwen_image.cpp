// Qwen Image family registration: its model version records and its builder.
#include "model/integrations/model_families.h"

bool build_qwen_image(const vx::model_builders::Context&, const TokenizerConfig&, vx::model_builders::CoreRunners&) {
    return family_runners_not_built("build_qwen_image", "Qwen Image");
}

const std::vector<ModelDefinition>& qwen_image_definitions() {
    // All three versions go through the same builder and carry no hooks. The vector is constructed
    // on the first call only, and the reference handed out stays valid for the rest of the
    // program.
    static const std::vector<ModelDefinition> definitions = {
        model_version_definition(VERSION_QWEN_IMAGE, build_qwen_image),
        model_version_definition(VERSION_QWEN_IMAGE_LAYERED, build_qwen_image),
        model_version_definition(VERSION_QWEN_IMAGE_2_1, build_qwen_image),
    };
    return definitions;
}
