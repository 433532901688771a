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
    static const std::vector<ModelDefinition> definitions = [] {
        ModelDefinition flux3_image_klein = model_record(VERSION_FLUX3_IMAGE_KLEIN, "Flux.3 Image Klein", build_flux3);
        flux3_image_klein.traits.is_dit                = true;
        flux3_image_klein.traits.patchified_kl_latents = true;
        flux3_image_klein.traits.latent_preview        = LatentPreview::Flux2KL;
        flux3_image_klein.default_prediction           = FLUX3_FLOW_PRED;
        flux3_image_klein.default_flow_shift           = 6.93f;
        flux3_image_klein.default_sample_method        = EULER_SAMPLE_METHOD;
        flux3_image_klein.default_scheduler            = DISCRETE_SCHEDULER;
        flux3_image_klein.diffusion_model_down_factor  = 1;
        flux3_image_klein.latent_channels              = 128;
        flux3_image_klein.image_channels               = 3;
        flux3_image_klein.default_ref_image_preset     = "flux2";

        return std::vector<ModelDefinition>{flux3_image_klein};
    }();
    return definitions;
}
