// Flux.2 family registration: its model version records and its builder.
#include "families/model_families.h"

#include <memory>

#include "conditioning/llm_conditioner.h"
#include "conditioning/flux2/flux2_llm_settings.h"
#include "core/execution/backend_manager.h"
#include "families/flux/tensor_names.h" // the Flux transformer's layout, which its files store too
#include "families/flux2/denoiser.h"
#include "families/flux2/scheduler.h"
#include "model/diffusion/flux/flux.h"
#include "model/te/llm_vision_names.h"

// Registers Flux.2, Flux.2 klein and SeFi-Image, which share this builder: a language-model
// conditioner with settings chosen by version, and the FluxRunner that the Flux family uses too.
// The records also borrow Flux's tensor-name converter and its guidance-based flow shift.
// Detection relies on the stream modulation tensor for the two Flux.2 versions and on a semantic
// time embedder for SeFi-Image.
bool build_flux2(const vx::model_builders::Context& context, const TokenizerConfig& tokenizers,
                 vx::model_builders::CoreRunners& runners) {
    // A missing configuration is allowed and gives the runner null model_args.
    const char* model_args  = context.config != nullptr ? context.config->model_args : nullptr;
    runners.conditioner = std::make_shared<LLMEmbedder>(
        context.backends->runtime_backend(VX_BACKEND_MODULE_TE), *context.tensors,
        Flux2::llm_conditioner_settings(context.version), false, context.manager, tokenizers);
    runners.diffusion_model = std::make_shared<Flux::FluxRunner>(
        context.backends->runtime_backend(VX_BACKEND_MODULE_DIFFUSION), *context.tensors, "model.diffusion_model",
        context.version, context.manager, model_args);
    return true;
}

namespace {

bool detect_sefi_image(const DetectionInput& in) {
    return in.entry_contains({"dual_time_embed.semantic_embedder.linear_1.weight"});
}

// Flux.2's stream modulation (its files carry Flux's double blocks too).
bool flux2_blocks(const DetectionInput& in) {
    return in.any_contains({"model.diffusion_model.double_stream_modulation_img.lin.weight"});
}

// Block numbers start at 0, so finding single block 47 means at least 48 single blocks; that depth
// tells Flux.2 from klein.
bool detect_flux2(const DetectionInput& in) {
    return flux2_blocks(in) && in.any_contains({"single_blocks.47.linear1.weight"});
}

// Accepts each file that detect_flux2 accepts as well, so klein is what remains only when the
// deeper model has been ruled out first.
bool detect_flux2_klein(const DetectionInput& in) { return flux2_blocks(in); }

} // namespace

constexpr VersionDetection kSefiImageDetection{DetectionPass::Entry, 160, detect_sefi_image};
constexpr VersionDetection kFlux2Detection{DetectionPass::AfterScan, 160, detect_flux2};
constexpr VersionDetection kFlux2KleinDetection{DetectionPass::AfterScan, 170, detect_flux2_klein};

const std::vector<ModelDefinition>& flux2_definitions() {
    static const std::vector<ModelDefinition> definitions = [] {
        ModelDefinition flux2 = model_record(VERSION_FLUX2, "Flux.2", build_flux2);
        flux2.traits.is_dit                = true;
        flux2.traits.ref_image_edit        = true;
        flux2.traits.patchified_kl_latents = true;
        flux2.latent_projection            = &Flux2::latent_projection;
        // No builder for this prediction is listed in the record; Flux::build_flow_denoiser comes
        // from the Flux record. The scheduler below does have its own builder.
        flux2.default_prediction           = VX_PRED_FLUX_FLOW;
        flux2.default_flow_shift           = 1.0f;
        flux2.default_sample_method        = VX_SAMPLE_METHOD_EULER;
        flux2.default_scheduler            = VX_SCHEDULER_FLUX2;
        flux2.detect_flow_shift            = flux_guidance_flow_shift;
        flux2.diffusion_model_down_factor  = 1;
        flux2.latent_channels              = 128;
        flux2.image_channels               = 3;
        flux2.default_ref_image_preset     = "flux2";
        flux2.detection = kFlux2Detection;
        flux2.step_fill = kFluxStepFill;
        flux2.denoising.schedulers = {{VX_SCHEDULER_FLUX2, "get_sigmas with Flux2 scheduler", Flux2::build_scheduler}};
        flux2.tensor_names.diffusion_model = Flux::convert_dit_name;
        flux2.traits.autoencoder_pixels_per_latent = 16;
        flux2.traits.serves_vae_format = VX_VAE_FORMAT_FLUX2;

        // Differs from flux2 in version, name and detection only, so a change to the base record
        // above also changes klein.
        ModelDefinition flux2_klein = model_variant(flux2, VERSION_FLUX2_KLEIN, "Flux.2 klein");
        flux2_klein.detection = kFlux2KleinDetection;

        // Starts from flux2 and keeps its name converter, step fill and 16 pixels per latent, but
        // predicts with a flow denoiser of its own.
        ModelDefinition sefi_image = model_variant(flux2, VERSION_SEFI_IMAGE, "SeFi-Image");
        sefi_image.traits.ref_image_edit = false;
        sefi_image.latent_projection     = nullptr;
        sefi_image.default_prediction    = VX_PRED_SEFI_FLOW;
        sefi_image.default_flow_shift    = kNoFlowShift;
        sefi_image.default_scheduler     = VX_SCHEDULER_DISCRETE;
        // Has to be cleared: the inherited function would still report 1.0 or 1.15 for a version
        // declared to have no flow shift.
        sefi_image.detect_flow_shift     = nullptr;
        // With 144 channels instead of 128, the latent no longer fits the Flux.2 preview
        // projection, which is cleared above.
        sefi_image.latent_channels       = 144;
        sefi_image.detection = kSefiImageDetection;
        sefi_image.denoising.predictions = {{VX_PRED_SEFI_FLOW, SefiImage::build_flow_denoiser}};
        sefi_image.tensor_names.llm_vision_tower = LLM::convert_qwen3_vl_vision_name;

        return std::vector<ModelDefinition>{flux2, flux2_klein, sefi_image};
    }();
    return definitions;
}
