// Z-Image family registration: its model version record and its builder.
#include "families/model_families.h"

#include <memory>

#include "conditioning/llm_conditioner.h"
#include "conditioning/z_image/z_image_llm_settings.h"
#include "core/execution/backend_manager.h"
#include "families/z_image/control_latent.h"
#include "families/z_image/tensor_names.h"
#include "model/diffusion/z_image/z_image.h"

// Fills two of the runners: the LLM text conditioner on the text-encoder backend and the
// transformer on the diffusion backend. Both get the same tensor map and manager, and both take
// the version, which picks the conditioner settings. context.backends and context.tensors are
// dereferenced unchecked, so they must be set. There is no failing path: the result is true.
bool build_z_image(const vx::model_builders::Context& context, const TokenizerConfig& tokenizers,
                   vx::model_builders::CoreRunners& runners) {
    runners.conditioner = std::make_shared<LLMEmbedder>(
        context.backends->runtime_backend(VX_BACKEND_MODULE_TE), *context.tensors,
        ZImage::llm_conditioner_settings(context.version), false, context.manager, tokenizers);
    runners.diffusion_model = std::make_shared<ZImage::ZImageRunner>(
        context.backends->runtime_backend(VX_BACKEND_MODULE_DIFFUSION), *context.tensors, "model.diffusion_model",
        context.version, context.manager);
    return true;
}

namespace {

// Ming-Image and Z-Image L2P, whose files carry the caption embedder too, rank before.
bool detect_z_image(const DetectionInput& in) {
    return in.entry_contains({"model.diffusion_model.cap_embedder.0.weight"});
}

// A record only with a control latent.
void fill_z_image_extra(DiffusionParams* params, const DiffusionPassInputs& pass, const DiffusionStepInputs&,
                        const ConditionEvaluation&) {
    // non_empty filters the control latent, so a pass without one takes the else branch.
    if (non_empty(pass.control_latent) != nullptr) {
        params->extra = ZImageExtra{pass.control_latent, pass.control_strength};
    } else {
        // Clears what an earlier pass may have left in params; without it a control record could
        // outlive the pass it was made for.
        params->extra.reset();
    }
}

} // namespace

// The caption embedder key alone would also match an L2P file. L2P's record has rank 200 in the
// same pass, and this 210 puts the looser test behind it.
constexpr VersionDetection kZImageDetection{DetectionPass::Entry, 210, detect_z_image};
constexpr DiffusionStepFill kZImageStepFill{&diffusion_extra_kind<ZImageExtra>, fill_z_image_extra};

const std::vector<ModelDefinition>& z_image_definitions() {
    // Built on the first call and kept for the life of the program, so the returned reference
    // stays valid.
    static const std::vector<ModelDefinition> definitions = [] {
        ModelDefinition z_image = model_record(VERSION_Z_IMAGE, "Z-Image", build_z_image);
        z_image.traits.is_dit               = true;
        z_image.traits.ref_image_edit       = true;
        z_image.latent_projection           = &Flux::latent_projection;
        z_image.default_prediction          = VX_PRED_SD3_FLOW;
        z_image.default_flow_shift          = 3.0f;
        z_image.default_sample_method       = VX_SAMPLE_METHOD_EULER;
        z_image.default_scheduler           = VX_SCHEDULER_DISCRETE;
        z_image.diffusion_model_down_factor = 1;
        z_image.latent_channels             = 16;
        z_image.image_channels              = 3;
        z_image.autoencoder_scale_factor    = kFluxAutoencoderScale;
        z_image.autoencoder_shift_factor    = kFluxAutoencoderShift;
        z_image.detection = kZImageDetection;
        z_image.tensor_names.diffusion_model = ZImage::convert_dit_name;
        z_image.step_fill = kZImageStepFill;
        z_image.traits.timestep_input             = TimestepInput::Reversed;
        // Works together with the encoder on the next line and the step fill above: the encoder
        // makes the control latent, and the step fill hands it to the network with its strength.
        z_image.traits.control_in_diffusion_model = true;
        z_image.encode_control_latent             = ZImage::encode_control_latent;

        return std::vector<ModelDefinition>{z_image};
    }();
    return definitions;
}
