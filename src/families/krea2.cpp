// Krea2 family registration: its model version record and its builder.
#include "families/model_families.h"

#include <memory>

#include "conditioning/llm_conditioner.h"
#include "conditioning/krea2/krea2_llm_settings.h"
#include "core/execution/backend_manager.h"
#include "model/diffusion/krea2/krea2.h"

bool build_krea2(const vx::model_builders::Context& context, const TokenizerConfig& tokenizers,
                 vx::model_builders::CoreRunners& runners) {
    runners.conditioner = std::make_shared<LLMEmbedder>(
        context.backends->runtime_backend(VX_BACKEND_MODULE_TE), *context.tensors,
        Krea2::llm_conditioner_settings(context.version), true, context.manager, tokenizers);
    runners.diffusion_model = std::make_shared<Krea2::Krea2Runner>(
        context.backends->runtime_backend(VX_BACKEND_MODULE_DIFFUSION), *context.tensors, "model.diffusion_model",
        context.manager);
    return true;
}

const std::vector<ModelDefinition>& krea2_definitions() {
    static const std::vector<ModelDefinition> definitions = {
        model_version_definition(VERSION_KREA2, build_krea2),
    };
    return definitions;
}
