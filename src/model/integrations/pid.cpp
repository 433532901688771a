// PiD family registration: its model version records and its builder.
#include "model/integrations/model_families.h"

bool build_pid(const vx::model_builders::Context&, const TokenizerConfig&, vx::model_builders::CoreRunners&) {
    return family_runners_not_built("build_pid", "PiD");
}

const std::vector<ModelDefinition>& pid_definitions() {
    static const std::vector<ModelDefinition> definitions = {
        model_version_definition(VERSION_PID, build_pid),
    };
    return definitions;
}
