// Hunyuan Video family registration: its model version records and its builder.
#include "model/integrations/model_families.h"

bool build_hunyuan_video(const vx::model_builders::Context&, const TokenizerConfig&, vx::model_builders::CoreRunners&) {
    return family_runners_not_built("build_hunyuan_video", "Hunyuan Video");
}

const std::vector<ModelDefinition>& hunyuan_video_definitions() {
    static const std::vector<ModelDefinition> definitions = {
        model_version_definition(VERSION_HUNYUAN_VIDEO, build_hunyuan_video),
    };
    return definitions;
}
