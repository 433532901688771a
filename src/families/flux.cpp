// Flux family registration: its model version records and its builder.
#include "families/model_families.h"

#include <memory>
#include <optional>
#include <string>

#include "conditioning/flux/flux_conditioner.h"
#include "conditioning/flux/ovis_image_llm_settings.h"
#include "conditioning/llm_conditioner.h"
#include "conditioning/t5_conditioner.h"
#include "core/execution/backend_manager.h"
#include "core/util.h"
#include "model/diffusion/flux/flux.h"
#include "registry/network_override.h"

bool build_flux(const vx::model_builders::Context& context, const TokenizerConfig& tokenizers,
                vx::model_builders::CoreRunners& runners) {
    const char* model_args = context.config != nullptr ? context.config->model_args : nullptr;
    const std::optional<vx::NetworkOverride> entry = vx::network_override("flux");
    const std::string t5_description               = entry ? entry->t5_description : std::string();
    ggml_backend_t text_backend = context.backends->runtime_backend(VX_BACKEND_MODULE_TE);
    switch (context.version) {
    case VERSION_CHROMA_RADIANCE:
    case VERSION_CHROMA:
        runners.conditioner = std::make_shared<T5CLIPEmbedder>(text_backend, *context.tensors, false, 1, false,
                                                               context.manager, model_args, t5_description);
        break;
    case VERSION_OVIS_IMAGE:
        runners.conditioner = std::make_shared<LLMEmbedder>(
            text_backend, *context.tensors, Flux::ovis_image_llm_conditioner_settings(context.version), false,
            context.manager, tokenizers);
        break;
    default:
        runners.conditioner = std::make_shared<FluxCLIPEmbedder>(text_backend, *context.tensors, context.manager,
                                                                 tokenizers, 0, t5_description);
        break;
    }
    runners.diffusion_model = std::make_shared<Flux::FluxRunner>(
        context.backends->runtime_backend(VX_BACKEND_MODULE_DIFFUSION), *context.tensors, "model.diffusion_model",
        context.version, context.manager, model_args);
    return true;
}

float flux_guidance_flow_shift(const OrderedMap<std::string, TensorStorage>& tensors) {
    for (const auto& entry : tensors) {
        if (starts_with(entry.first, "model.diffusion_model.guidance_in.in_layer.weight")) {
            return 1.15f;
        }
    }
    return 1.0f;
}

const std::vector<ModelDefinition>& flux_definitions() {
    static const ModelHooks flux_hooks{nullptr, flux_guidance_flow_shift, nullptr};
    static const std::vector<ModelDefinition> definitions = {
        model_version_definition(VERSION_FLUX, build_flux, flux_hooks),
        model_version_definition(VERSION_FLUX_FILL, build_flux, flux_hooks),
        model_version_definition(VERSION_FLUX_CONTROLS, build_flux, flux_hooks),
        model_version_definition(VERSION_FLEX_2, build_flux, flux_hooks),
        model_version_definition(VERSION_CHROMA_RADIANCE, build_flux, flux_hooks),
        model_version_definition(VERSION_CHROMA, build_flux, flux_hooks),
        model_version_definition(VERSION_OVIS_IMAGE, build_flux, flux_hooks),
    };
    return definitions;
}
