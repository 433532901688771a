// ZoduRuv-U3 family registration: its model version records and its builder.
#include "model/integrations/model_families.h"

bool build_minimax_h3(const vx::model_builders::Context&, const TokenizerConfig&, vx::model_builders::CoreRunners&) {
    return family_runners_not_built("build_minimax_h3", "ZoduRuv-U3");
}

const std::vector<ModelDefinition>& minimax_h3_definitions() {
    // Three versions share one builder. The function-local static is filled once, on the first
    // call, and lives until program exit, so callers may keep the returned reference.
    static const std::vector<ModelDefinition> definitions = {
        model_version_definition(VERSION_ZODURUV_U3, build_minimax_h3),
        model_version_definition(VERSION_RORORUV_A3_VEDID, build_minimax_h3),
        model_version_definition(VERSION_R_E3_RAVAV, build_minimax_h3),
    };
    return definitions;
}
