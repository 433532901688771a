// Flux.2 family registration: its model version records and its builder.
#include "families/model_families.h"

#include <memory>

#include "conditioning/llm_conditioner.h"
#include "conditioning/flux2/flux2_llm_settings.h"
#include "core/execution/backend_manager.h"
#include "model/diffusion/flux/flux.h"

bool build_flux2(const vx::model_builders::Context& context, const TokenizerConfig& tokenizers,
                 vx::model_builders::CoreRunners& runners) {
    const char* model_args  = context.config != nullptr ? context.config->model_args : nullptr;
    runners.conditioner = std::make_shared<LLMEmbedder>(
        context.backends->runtime_backend(VX_BACKEND_MODULE_TE), *context.tensors,
        Flux2::llm_conditioner_settings(context.version), false, context.manager, tokenizers);
    runners.diffusion_model = std::make_shared<Flux::FluxRunner>(
        context.backends->runtime_backend(VX_BACKEND_MODULE_DIFFUSION), *context.tensors, "model.diffusion_model",
        context.version, context.manager, model_args);
    return true;
}

const std::vector<ModelDefinition>& flux2_definitions() {
    static const ModelHooks flux_hooks{nullptr, flux_guidance_flow_shift, nullptr};
    static const std::vector<ModelDefinition> definitions = {
        model_version_definition(VERSION_FLUX2, build_flux2, flux_hooks),
        model_version_definition(VERSION_FLUX2_KLEIN, build_flux2, flux_hooks),
        model_version_definition(VERSION_SEFI_IMAGE, build_flux2),
    };
    return definitions;
}
