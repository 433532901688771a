// LingBot Video family registration: its model version records and its builder.
#include "model/integrations/model_families.h"

bool build_lingbot_video(const vx::model_builders::Context&, const TokenizerConfig&, vx::model_builders::CoreRunners&) {
    return family_runners_not_built("build_lingbot_video", "LingBot Video");
}

const std::vector<ModelDefinition>& lingbot_video_definitions() {
    static const std::vector<ModelDefinition> definitions = {
        model_version_definition(VERSION_LINGBOT_VIDEO, build_lingbot_video),
    };
    return definitions;
}
