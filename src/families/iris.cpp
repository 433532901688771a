// Iris family registration: its model version record and its builder. The
// record's pixel flag gives it the identity autoencoder.
#include "families/model_families.h"

#include <memory>

#include "conditioning/llm_conditioner.h"
#include "conditioning/iris/iris_llm_settings.h"
#include "core/execution/backend_manager.h"
#include "model/diffusion/iris/iris.h"

bool build_iris(const vx::model_builders::Context& context, const TokenizerConfig& tokenizers,
                vx::model_builders::CoreRunners& runners) {
    runners.conditioner = std::make_shared<LLMEmbedder>(
        context.backends->runtime_backend(VX_BACKEND_MODULE_TE), *context.tensors,
        Iris::llm_conditioner_settings(context.version), false, context.manager, tokenizers);
    runners.diffusion_model = std::make_shared<Iris::IrisRunner>(
        context.backends->runtime_backend(VX_BACKEND_MODULE_DIFFUSION), *context.tensors, "model.diffusion_model",
        context.manager);
    return true;
}

const std::vector<ModelDefinition>& iris_definitions() {
    static const std::vector<ModelDefinition> definitions = {
        model_version_definition(VERSION_IRIS_3B, build_iris),
    };
    return definitions;
}
