// SD3.x family registration: its model version records and its builder.
#include "families/model_families.h"

#include <memory>
#include <optional>
#include <string>

#include "conditioning/sd3/sd3_conditioner.h"
#include "core/execution/backend_manager.h"
#include "families/sd3/denoiser.h"
#include "families/sd3/tensor_names.h"
#include "model/diffusion/sd3/mmdit.h"
#include "registry/network_override.h"

// Creates the text conditioner on the text-encoder backend and the MMDiT on the diffusion backend,
// both from the same tensors and manager. It has no failure path of its own and returns true.
bool build_sd3(const vx::model_builders::Context& context, const TokenizerConfig& tokenizers,
               vx::model_builders::CoreRunners& runners) {
    // The override is optional; without one the embedder receives an empty T5 description.
    const std::optional<vx::NetworkOverride> entry = vx::network_override("sd3");
    runners.conditioner = std::make_shared<SD3CLIPEmbedder>(context.backends->runtime_backend(VX_BACKEND_MODULE_TE),
                                                            *context.tensors, context.manager, tokenizers, 0,
                                                            entry ? entry->t5_description : std::string());
    runners.diffusion_model =
        std::make_shared<MMDiTRunner>(context.backends->runtime_backend(VX_BACKEND_MODULE_DIFFUSION), *context.tensors,
                                      "model.diffusion_model", context.manager);
    return true;
}

namespace {

// Looks for the internal block name joint_blocks, not for the diffusers name transformer_blocks.
bool detect_sd3(const DetectionInput& in) { return in.entry_contains({"model.diffusion_model.joint_blocks."}); }

} // namespace

// Puts the evaluation's skip layers into params->extra. The type stored here has to be the one
// kSd3StepFill names in diffusion_extra_kind, so change both together.
void fill_skip_layer_extra(DiffusionParams* params, const DiffusionPassInputs&, const DiffusionStepInputs&,
                           const ConditionEvaluation& evaluation) {
    params->extra = SkipLayerExtra{non_empty(evaluation.skip_layers)};
}

constexpr VersionDetection kSd3Detection{DetectionPass::Entry, 50, detect_sd3};
// The joint blocks attend over the text tokens.
constexpr DiffusionStepFill kSd3StepFill{&diffusion_extra_kind<SkipLayerExtra>, fill_skip_layer_extra, nullptr,
                                         missing_text_features};

// The record is built on the first call and shared from then on, so callers may keep the
// reference.
const std::vector<ModelDefinition>& sd3_definitions() {
    static const std::vector<ModelDefinition> definitions = [] {
        ModelDefinition sd3 = model_record(VERSION_SD3, "SD3.x", build_sd3);
        sd3.traits.is_dit               = true;
        // Stores the address of a namespace-scope constant, which outlives the record.
        sd3.latent_projection           = &SD3::latent_projection;
        // Needs a matching entry in denoising.predictions below, which ties this value to its
        // denoiser builder.
        sd3.default_prediction          = VX_PRED_SD3_FLOW;
        sd3.default_flow_shift          = 3.0f;
        sd3.default_sample_method       = VX_SAMPLE_METHOD_EULER;
        sd3.default_scheduler           = VX_SCHEDULER_DISCRETE;
        sd3.diffusion_model_down_factor = 1;
        // Has to agree with the preview projection, whose table has 16 rows, one per channel.
        sd3.latent_channels             = 16;
        sd3.image_channels              = 3;
        sd3.autoencoder_scale_factor    = 1.5305f;
        sd3.autoencoder_shift_factor    = 0.0609f;
        sd3.detection = kSd3Detection;
        sd3.tensor_names.diffusion_model = SD3::convert_dit_name;
        sd3.step_fill = kSd3StepFill;
        sd3.denoising.predictions = {{VX_PRED_SD3_FLOW, build_sd3_flow_denoiser}};
        sd3.traits.serves_vae_format = VX_VAE_FORMAT_SD3;

        // Copies the record into the vector, so fields must be set before this line.
        return std::vector<ModelDefinition>{sd3};
    }();
    return definitions;
}
