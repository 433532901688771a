// Fibo-2.0 family registration: its model version record and its builder.
#include "families/model_families.h"

#include <memory>

#include "conditioning/fibo2/fibo2_conditioner.h"
#include "core/execution/backend_manager.h"
#include "model/diffusion/fibo2/fibo2.h"

bool build_fibo2(const vx::model_builders::Context& context, const TokenizerConfig& tokenizers,
                 vx::model_builders::CoreRunners& runners) {
    runners.conditioner = std::make_shared<Fibo2Conditioner>(context.backends->runtime_backend(VX_BACKEND_MODULE_TE),
                                                             *context.tensors, context.manager, tokenizers);
    runners.diffusion_model = std::make_shared<Fibo2::Fibo2Runner>(
        context.backends->runtime_backend(VX_BACKEND_MODULE_DIFFUSION), *context.tensors, "model.diffusion_model",
        context.manager);
    return true;
}

const std::vector<ModelDefinition>& fibo2_definitions() {
    static const std::vector<ModelDefinition> definitions = {
        model_version_definition(VERSION_FIBO2, build_fibo2),
    };
    return definitions;
}
