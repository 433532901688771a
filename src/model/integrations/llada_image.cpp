// LLaDA-Image family registration: its model version records and its builder.
#include "model/integrations/model_families.h"

bool build_llada_image(const vx::model_builders::Context&, const TokenizerConfig&, vx::model_builders::CoreRunners&) {
    return family_runners_not_built("build_llada_image", "LLaDA-Image");
}

const std::vector<ModelDefinition>& llada_image_definitions() {
    static const std::vector<ModelDefinition> definitions = {
        model_version_definition(VERSION_LLADA_IMAGE, build_llada_image),
    };
    return definitions;
}
