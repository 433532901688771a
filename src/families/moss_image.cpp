// MOSS-Image family registration: its model version record and its builder.
#include "families/model_families.h"

#include <memory>

#include "conditioning/llm_conditioner.h"
#include "conditioning/moss_image/moss_image_llm_settings.h"
#include "core/execution/backend_manager.h"
#include "families/moss_image/tensor_names.h"
#include "model/diffusion/moss_image/moss_image.h"
#include "model/te/llm_vision_names.h"

// Both runners read the same tensor catalogue, each on the backend of its own module. The function
// has no failure result of its own: it returns true once both are constructed.
bool build_moss_image(const vx::model_builders::Context& context, const TokenizerConfig& tokenizers,
                      vx::model_builders::CoreRunners& runners) {
    runners.conditioner = std::make_shared<LLMEmbedder>(
        context.backends->runtime_backend(VX_BACKEND_MODULE_TE), *context.tensors,
        MOSSImage::llm_conditioner_settings(context.version), true, context.manager, tokenizers);
    runners.diffusion_model = std::make_shared<MOSSImage::MOSSImageRunner>(
        context.backends->runtime_backend(VX_BACKEND_MODULE_DIFFUSION), *context.tensors, "model.diffusion_model",
        context.manager);
    return true;
}

namespace {

// Both tensors must be present; either one alone does not identify the family.
bool detect_moss_image(const DetectionInput& in) {
    return in.has("model.diffusion_model.video_embedder.weight") &&
           in.has("model.diffusion_model.shared_block_modulation.weight");
}

} // namespace

constexpr VersionDetection kMossImageDetection{DetectionPass::Catalogue, 30, detect_moss_image};
// The kind and the fill function must refer to the same extra type, here SkipLayerExtra; change
// them together.
constexpr DiffusionStepFill kMossImageStepFill{&diffusion_extra_kind<SkipLayerExtra>, fill_skip_layer_extra};

const std::vector<ModelDefinition>& moss_image_definitions() {
    // The lambda runs once, at the first call; later calls return the same vector, so the returned
    // reference stays valid.
    static const std::vector<ModelDefinition> definitions = [] {
        ModelDefinition moss_image = model_record(VERSION_MOSS_IMAGE, "MOSS-Image", build_moss_image);
        moss_image.traits.is_dit                = true;
        moss_image.traits.patchified_kl_latents = true;
        // Previews reuse the Flux.2 projection because the latents have the same form: 128
        // channels, which are 32 channels in 2x2 patches (32 * 4). The projection, latent_channels
        // and the patchified trait therefore belong together.
        moss_image.latent_projection            = &Flux2::latent_projection;
        moss_image.default_prediction           = VX_PRED_SD3_FLOW;
        moss_image.default_flow_shift           = 5.0f;
        moss_image.default_sample_method        = VX_SAMPLE_METHOD_EULER;
        moss_image.default_scheduler            = VX_SCHEDULER_DISCRETE;
        moss_image.diffusion_model_down_factor  = 1;
        moss_image.latent_channels              = 128;
        moss_image.image_channels               = 3;
        moss_image.detection = kMossImageDetection;
        // The three name rules cover separate parts of the model: the transformer, the text
        // encoders and the LLM's vision tower, which takes the shared Qwen3-VL rule.
        moss_image.tensor_names.diffusion_model = MOSSImage::convert_dit_name;
        moss_image.tensor_names.text_encoders = MOSSImage::convert_text_encoder_name;
        moss_image.tensor_names.llm_vision_tower = LLM::convert_qwen3_vl_vision_name;
        moss_image.step_fill = kMossImageStepFill;
        // Each latent cell covers 16 pixels per side, so a 1024x1024 image has a 64x64 latent.
        moss_image.traits.autoencoder_pixels_per_latent = 16;
        moss_image.uncond_skip_layers = {22};

        return std::vector<ModelDefinition>{moss_image};
    }();
    return definitions;
}
