// HiDream O1 family registration: its model version records and its builder.
#include "families/model_families.h"

#include <memory>

#include "conditioning/hidream_o1/hidream_o1_conditioner.h"
#include "core/execution/backend_manager.h"
#include "model/diffusion/hidream_o1/hidream_o1.h"

bool build_hidream_o1(const vx::model_builders::Context& context, const TokenizerConfig& tokenizers,
                      vx::model_builders::CoreRunners& runners) {
    runners.conditioner = std::make_shared<HiDreamO1::HiDreamO1Conditioner>(
        context.backends->runtime_backend(VX_BACKEND_MODULE_TE), *context.tensors, context.manager, tokenizers);
    runners.diffusion_model = std::make_shared<HiDreamO1::HiDreamO1Runner>(
        context.backends->runtime_backend(VX_BACKEND_MODULE_DIFFUSION), *context.tensors, "model", context.manager);
    return true;
}

const std::vector<ModelDefinition>& hidream_o1_definitions() {
    static const std::vector<ModelDefinition> definitions = {
        model_version_definition(VERSION_HIDREAM_O1, build_hidream_o1),
    };
    return definitions;
}
