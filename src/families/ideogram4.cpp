// Ideogram 4 family registration: its model version record and its builder.
#include "families/model_families.h"

#include <memory>

#include "conditioning/llm_conditioner.h"
#include "conditioning/ideogram4/ideogram4_llm_settings.h"
#include "core/execution/backend_manager.h"
#include "model/diffusion/ideogram4/ideogram4.h"

bool build_ideogram4(const vx::model_builders::Context& context, const TokenizerConfig& tokenizers,
                     vx::model_builders::CoreRunners& runners) {
    runners.conditioner = std::make_shared<LLMEmbedder>(
        context.backends->runtime_backend(VX_BACKEND_MODULE_TE), *context.tensors,
        Ideogram4::llm_conditioner_settings(context.version), false, context.manager, tokenizers);
    runners.diffusion_model = std::make_shared<Ideogram4::Ideogram4Runner>(
        context.backends->runtime_backend(VX_BACKEND_MODULE_DIFFUSION), *context.tensors, "model.diffusion_model",
        context.manager);
    return true;
}

const std::vector<ModelDefinition>& ideogram4_definitions() {
    static const std::vector<ModelDefinition> definitions = {
        model_version_definition(VERSION_IDEOGRAM4, build_ideogram4),
    };
    return definitions;
}
