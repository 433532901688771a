// Mage Flow family registration: its model version records and its builder.
#include "model/integrations/model_families.h"

bool build_mage_flow(const vx::model_builders::Context&, const TokenizerConfig&, vx::model_builders::CoreRunners&) {
    return family_runners_not_built("build_mage_flow", "Mage Flow");
}

const std::vector<ModelDefinition>& mage_flow_definitions() {
    static const std::vector<ModelDefinition> definitions = {
        model_version_definition(VERSION_MAGE_FLOW, build_mage_flow),
    };
    return definitions;
}
