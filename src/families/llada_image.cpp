// LLaDA-Image family registration: its model version records and its builder.
#include "families/model_families.h"

#include <memory>

#include "conditioning/llada_image/llada_image_conditioner.h"
#include "core/execution/backend_manager.h"
#include "families/llada_image/scheduler.h"
#include "families/llada_image/tensor_names.h"
#include "model/diffusion/llada_image/llada_image.h"

// The conditioner is assembled from four groups of tensors in the one catalogue, each found by its
// own prefix: the language model, "queryformer", "text_projection" and "sigvq". The diffusion
// network reads from the same catalogue under its own prefix.
bool build_llada_image(const vx::model_builders::Context& context, const TokenizerConfig& tokenizers,
                       vx::model_builders::CoreRunners& runners) {
    // The conditioner refuses to be built without the external tokenizer description.
    runners.conditioner = std::make_shared<LLaDAImageEmbedder>(
        context.backends->runtime_backend(VX_BACKEND_MODULE_TE), *context.tensors, "text_encoders.llm", "queryformer",
        "text_projection", "sigvq", context.manager, tokenizers);
    runners.diffusion_model = std::make_shared<LLaDAImage::LLaDAImageRunner>(
        context.backends->runtime_backend(VX_BACKEND_MODULE_DIFFUSION), *context.tensors, "model.diffusion_model",
        context.manager);
    return true;
}

namespace {

// The marker is the embedder inside the diffusion network, not the separate "sigvq" group that the
// conditioner loads.
bool detect_llada_image(const DetectionInput& in) {
    return in.entry_contains({"model.diffusion_model.sigvq_embedder.1.weight"});
}

// Hands the first non-empty extra hidden state of the condition to the network through
// `params->extra`, replacing what was there. The condition is dereferenced without a test, so the
// evaluation must carry one. Pass and step inputs play no part.
void fill_llada_image_extra(DiffusionParams* params, const DiffusionPassInputs&, const DiffusionStepInputs&,
                            const ConditionEvaluation& evaluation) {
    params->extra = LLaDAImageExtra{first_non_empty(evaluation.condition->extra_hidden_states)};
}

} // namespace

constexpr VersionDetection kLLaDAImageDetection{DetectionPass::Entry, 180, detect_llada_image};
// The kind and the fill function belong together: both have to name `LLaDAImageExtra`, the type
// that the function stores in `extra`.
constexpr DiffusionStepFill kLLaDAImageStepFill{&diffusion_extra_kind<LLaDAImageExtra>, fill_llada_image_extra};

const std::vector<ModelDefinition>& llada_image_definitions() {
    static const std::vector<ModelDefinition> definitions = [] {
        ModelDefinition llada_image = model_record(VERSION_LLADA_IMAGE, "LLaDA-Image", build_llada_image);
        llada_image.traits.is_dit                = true;
        llada_image.traits.patchified_kl_latents = true;
        llada_image.latent_projection            = &Flux2::latent_projection;
        llada_image.default_prediction           = VX_PRED_SD3_FLOW;
        // A shift of 1 is neutral in the usual flow formula. The family's own scheduler ignores
        // the conversion function it is given, so its curve does not depend on this value.
        llada_image.default_flow_shift           = 1.0f;
        llada_image.default_sample_method        = VX_SAMPLE_METHOD_EULER;
        // This default relies on the `denoising.schedulers` entry below, which ties the same enum
        // value to `LLaDAImage::build_scheduler`.
        llada_image.default_scheduler            = VX_SCHEDULER_LLADA_IMAGE;
        llada_image.diffusion_model_down_factor  = 1;
        // The 128 channels belong to patchified latents at 16 pixels per cell: a 1024-pixel side
        // gives 64 cells.
        llada_image.latent_channels              = 128;
        llada_image.image_channels               = 3;
        llada_image.default_ref_image_preset     = "llada_image";
        llada_image.detection = kLLaDAImageDetection;
        llada_image.tensor_names.diffusion_model = LLaDAImage::convert_dit_name;
        llada_image.step_fill = kLLaDAImageStepFill;
        llada_image.denoising.schedulers = {
            {VX_SCHEDULER_LLADA_IMAGE, "get_sigmas with LLaDA-Image scheduler", LLaDAImage::build_scheduler}};
        llada_image.traits.autoencoder_pixels_per_latent = 16;
        llada_image.traits.negative_without_ref_images = true;

        return std::vector<ModelDefinition>{llada_image};
    }();
    return definitions;
}
