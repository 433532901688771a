// Ernie Image family registration: its model version record and its builder.
#include "families/model_families.h"

#include <memory>

#include "conditioning/llm_conditioner.h"
#include "conditioning/ernie_image/ernie_image_llm_settings.h"
#include "core/execution/backend_manager.h"
#include "model/diffusion/ernie_image/ernie_image.h"

// Registers Ernie Image: the record returned by ernie_image_definitions ties the version to its
// detection test, its sampling defaults and latent layout, and this builder. The builder fills the
// two runner slots from one tensor set and one manager, with the text conditioner on the
// text-encoder backend and the transformer on the diffusion backend. It dereferences
// context.backends and context.tensors unchecked, so both must be set before the call.
bool build_ernie_image(const vx::model_builders::Context& context, const TokenizerConfig& tokenizers,
                       vx::model_builders::CoreRunners& runners) {
    runners.conditioner = std::make_shared<LLMEmbedder>(
        context.backends->runtime_backend(VX_BACKEND_MODULE_TE), *context.tensors,
        ErnieImage::llm_conditioner_settings(context.version), false, context.manager, tokenizers);
    runners.diffusion_model = std::make_shared<ErnieImage::ErnieImageRunner>(
        context.backends->runtime_backend(VX_BACKEND_MODULE_DIFFUSION), *context.tensors, "model.diffusion_model",
        context.manager);
    return true;
}

namespace {

// A single transformer tensor name decides the match, so the test needs no other part of the file.
bool detect_ernie_image(const DetectionInput& in) {
    return in.entry_contains({"model.diffusion_model.layers.0.adaLN_sa_ln.weight"});
}

} // namespace

constexpr VersionDetection kErnieImageDetection{DetectionPass::Entry, 230, detect_ernie_image};

const std::vector<ModelDefinition>& ernie_image_definitions() {
    // The lambda runs once, on the first call; later calls return the same vector, so references
    // to its records stay valid.
    static const std::vector<ModelDefinition> definitions = [] {
        ModelDefinition ernie_image = model_record(VERSION_ERNIE_IMAGE, "Ernie Image", build_ernie_image);
        ernie_image.traits.is_dit                = true;
        // The latent layout is shared with Flux.2: the same preview projection, 128 channels and
        // 16 pixels per latent position, so a 1024-pixel side gives 1024 / 16 = 64 positions.
        ernie_image.traits.patchified_kl_latents = true;
        ernie_image.latent_projection            = &Flux2::latent_projection;
        ernie_image.default_prediction           = VX_PRED_SD3_FLOW;
        ernie_image.default_flow_shift           = 4.0f;
        ernie_image.default_sample_method        = VX_SAMPLE_METHOD_EULER;
        ernie_image.default_scheduler            = VX_SCHEDULER_DISCRETE;
        ernie_image.diffusion_model_down_factor  = 1;
        ernie_image.latent_channels              = 128;
        ernie_image.image_channels               = 3;
        ernie_image.detection = kErnieImageDetection;
        ernie_image.ignorable_tensors = {"text_encoders.llm.vision_tower.", "text_encoders.llm.multi_modal_projector."};
        ernie_image.traits.autoencoder_pixels_per_latent = 16;

        return std::vector<ModelDefinition>{ernie_image};
    }();
    return definitions;
}
