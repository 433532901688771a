// Wan family registration: its model version records and its builder.
#include "model/integrations/model_families.h"

bool build_wan(const vx::model_builders::Context&, const TokenizerConfig&, vx::model_builders::CoreRunners&) {
    return family_runners_not_built("build_wan", "Wan");
}

const std::vector<ModelDefinition>& wan_definitions() {
    // Four versions share one builder without hooks. The list is built on the first call, and
    // later calls return the same object, so its address is stable for the whole run.
    static const std::vector<ModelDefinition> definitions = {
        model_version_definition(VERSION_WAN2, build_wan),
        model_version_definition(VERSION_WAN2_2_I2V, build_wan),
        model_version_definition(VERSION_WAN2_2_TI2V, build_wan),
        model_version_definition(VERSION_WAN2_2_S2V, build_wan),
    };
    return definitions;
}
