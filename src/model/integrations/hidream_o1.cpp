// HiDream O1 family registration: its model version records and its builder.
#include "model/integrations/model_families.h"

bool build_hidream_o1(const vx::model_builders::Context&, const TokenizerConfig&, vx::model_builders::CoreRunners&) {
    return family_runners_not_built("build_hidream_o1", "HiDream O1");
}

const std::vector<ModelDefinition>& hidream_o1_definitions() {
    static const std::vector<ModelDefinition> definitions = {
        model_version_definition(VERSION_HIDREAM_O1, build_hidream_o1),
    };
    return definitions;
}
