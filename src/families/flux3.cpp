// Flux.3 family registration: its model version records and its builder.
#include "families/model_families.h"

#include <memory>

#include "conditioning/llm_conditioner.h"
#include "conditioning/flux3/flux3_llm_settings.h"
#include "core/execution/backend_manager.h"
#include "model/diffusion/flux3/flux3.h"

bool build_flux3(const vx::model_builders::Context& context, const TokenizerConfig& tokenizers,
                 vx::model_builders::CoreRunners& runners) {
    runners.conditioner = std::make_shared<LLMEmbedder>(
        context.backends->runtime_backend(VX_BACKEND_MODULE_TE), *context.tensors,
        Flux3::llm_conditioner_settings(context.version), false, context.manager, tokenizers);
    runners.diffusion_model = std::make_shared<Flux3::Flux3Runner>(
        context.backends->runtime_backend(VX_BACKEND_MODULE_DIFFUSION), *context.tensors, "model.diffusion_model",
        context.manager);
    return true;
}

const std::vector<ModelDefinition>& flux3_definitions() {
    static const std::vector<ModelDefinition> definitions = {
        model_version_definition(VERSION_FLUX3_IMAGE_KLEIN, build_flux3),
    };
    return definitions;
}
