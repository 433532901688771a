// Flux.3 family registration: its model version records and its builder.
#include "families/model_families.h"

#include <cstdlib>
#include <memory>
#include <string>

#include "conditioning/llm_conditioner.h"
#include "conditioning/flux3/flux3_llm_settings.h"
#include "core/execution/backend_manager.h"
#include "core/log.h"
#include "families/flux3/denoiser.h"
#include "families/flux3/tensor_names.h"
#include "model/diffusion/flux3/flux3.h"
#include "model/te/llm_vision_names.h"

// Both runners are given the same tensor set, each with the backend of its own module; the
// diffusion weights are addressed under "model.diffusion_model".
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

namespace {

// Stored or diffusers names of the text-mode blocks.
bool detect_flux3_klein(const DetectionInput& in) {
    // The image embedder alone does not decide: the query projection of text-mode block 0 has to
    // be there too, in one of its two spellings.
    return in.has("model.diffusion_model.emb_in.image.weight") &&
           (in.has("model.diffusion_model.txt_mode_blocks.0.q_proj.weight") ||
            in.has("model.diffusion_model.txt_mode_blocks.0.attn.to_q.weight"));
}

// Passes on the target sigma that prepare_flux3_step stores in the step, so that hook has to run
// before this one.
void fill_flux3_extra(DiffusionParams* params, const DiffusionPassInputs&, const DiffusionStepInputs& step,
                      const ConditionEvaluation&) {
    params->extra = Flux3Extra{non_empty(step.target_timestep)};
}

// The sigma the step moves to: the one at |step|, which must lie inside the schedule.
bool prepare_flux3_step(const DiffusionPassInputs& pass, DiffusionStepInputs* step, std::string* error) {
    // Steps 1 and -1 both give index 1. Widening before taking the magnitude keeps the smallest
    // int representable.
    const int64_t target_index = std::llabs((long long)step->step);
    float sigma                = 0.f;
    // Index 0 is the level the schedule starts from, so no step can move to it. On this path
    // target_timestep is left as it was.
    if (target_index == 0 || !sigma_at(pass.sigmas, target_index, &sigma)) {
        // A caller may pass no error string and rely on the return value; an absent sigma list is
        // reported as 0 sigmas.
        if (error != nullptr) {
            *error = vx_format("%s: step %d has no target sigma in a schedule of %zu sigmas",
                               vx_version_name(pass.version), step->step,
                               pass.sigmas != nullptr ? pass.sigmas->size() : (size_t)0);
        }
        return false;
    }
    step->target_timestep = one_element(sigma);
    return true;
}

} // namespace

constexpr VersionDetection kFlux3KleinDetection{DetectionPass::Catalogue, 20, detect_flux3_klein};
// The kind and the fill hook must name the same extra type, Flux3Extra, since the one describes
// what the other stores in params->extra.
constexpr DiffusionStepFill kFlux3StepFill{&diffusion_extra_kind<Flux3Extra>, fill_flux3_extra,
                                           prepare_flux3_step};

// The list is built on the first call, which C++ guards against concurrent callers; later calls
// return the same vector by reference.
const std::vector<ModelDefinition>& flux3_definitions() {
    static const std::vector<ModelDefinition> definitions = [] {
        ModelDefinition flux3_image_klein = model_record(VERSION_FLUX3_IMAGE_KLEIN, "Flux.3 Image Klein", build_flux3);
        flux3_image_klein.traits.is_dit                = true;
        flux3_image_klein.traits.patchified_kl_latents = true;
        // The shared projection expects 32 channels patched 2x2, and 32 * 2 * 2 = 128 is the
        // latent_channels value below; the two have to change together.
        flux3_image_klein.latent_projection            = &Flux2::latent_projection;
        flux3_image_klein.default_prediction           = VX_PRED_FLUX3_FLOW;
        flux3_image_klein.default_flow_shift           = 6.93f;
        flux3_image_klein.default_sample_method        = VX_SAMPLE_METHOD_EULER;
        // With this scheduler Flux3FlowDenoiser::get_sigmas lays out its own list; another choice
        // sends it to the base class.
        flux3_image_klein.default_scheduler            = VX_SCHEDULER_DISCRETE;
        flux3_image_klein.diffusion_model_down_factor  = 1;
        flux3_image_klein.latent_channels              = 128;
        flux3_image_klein.image_channels               = 3;
        flux3_image_klein.default_ref_image_preset     = "flux2";
        flux3_image_klein.detection = kFlux3KleinDetection;
        flux3_image_klein.tensor_names.diffusion_model = Flux3::convert_dit_name;
        flux3_image_klein.tensor_names.llm_vision_tower = LLM::convert_qwen3_vl_vision_name;
        flux3_image_klein.step_fill = kFlux3StepFill;
        // default_prediction above needs its entry here, as this table ties it to the denoiser
        // builder.
        flux3_image_klein.denoising.predictions = {{VX_PRED_FLUX3_FLOW, Flux3::build_flow_denoiser}};
        flux3_image_klein.traits.autoencoder_pixels_per_latent = 16;

        return std::vector<ModelDefinition>{flux3_image_klein};
    }();
    return definitions;
}
