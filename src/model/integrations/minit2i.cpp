// MiniT2I family registration: its model version records and its builder.
#include "model/integrations/model_families.h"

bool build_minit2i(const vx::model_builders::Context&, const TokenizerConfig&, vx::model_builders::CoreRunners&) {
    return family_runners_not_built("build_minit2i", "MiniT2I");
}

const std::vector<ModelDefinition>& minit2i_definitions() {
    static const std::vector<ModelDefinition> definitions = {
        model_version_definition(VERSION_MINIT2I, build_minit2i),
    };
    return definitions;
}
