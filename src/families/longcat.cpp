// Longcat-Image family registration: its model version records and its builder.
#include "families/model_families.h"

#include <memory>

#include "conditioning/llm_conditioner.h"
#include "conditioning/longcat/longcat_llm_settings.h"
#include "core/execution/backend_manager.h"
#include "model/diffusion/flux/flux.h"

bool build_longcat(const vx::model_builders::Context& context, const TokenizerConfig& tokenizers,
                   vx::model_builders::CoreRunners& runners) {
    const char* model_args  = context.config != nullptr ? context.config->model_args : nullptr;
    runners.conditioner = std::make_shared<LLMEmbedder>(
        context.backends->runtime_backend(VX_BACKEND_MODULE_TE), *context.tensors,
        LongCat::llm_conditioner_settings(context.version), true, context.manager, tokenizers);
    runners.diffusion_model = std::make_shared<Flux::FluxRunner>(
        context.backends->runtime_backend(VX_BACKEND_MODULE_DIFFUSION), *context.tensors, "model.diffusion_model",
        context.version, context.manager, model_args);
    return true;
}

const std::vector<ModelDefinition>& longcat_definitions() {
    static const std::vector<ModelDefinition> definitions = {
        model_version_definition(VERSION_LONGCAT_IMAGE, build_longcat),
    };
    return definitions;
}
