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
#include "families/flux/denoiser.h"
#include "families/flux/id_embedding.h"
#include "families/flux/scheduler.h"
#include "families/flux/tensor_names.h"
#include "model/diffusion/flux/flux.h"
#include "registry/network_override.h"

// Registers the Flux family: seven version records, the tests that recognise them, and the one
// builder they share. Detection settles the version, and the builder then picks the text
// conditioner by that version, while the same FluxRunner serves as transformer for the whole
// family and receives the version as an argument. The variants start from the base Flux record or
// from another variant and override what differs. At each step fill_flux_extra sets the
// Flux-specific inputs of an evaluation.
bool build_flux(const vx::model_builders::Context& context, const TokenizerConfig& tokenizers,
                vx::model_builders::CoreRunners& runners) {
    // The configuration is optional; without one, both the T5 conditioner and the runner get null
    // model_args.
    const char* model_args = context.config != nullptr ? context.config->model_args : nullptr;
    const std::optional<vx::NetworkOverride> entry = vx::network_override("flux");
    const std::string t5_description               = entry ? entry->t5_description : std::string();
    ggml_backend_t text_backend = context.backends->runtime_backend(VX_BACKEND_MODULE_TE);
    // Both Chroma versions are conditioned by T5, and Ovis Image by a language model. The default
    // branch covers Flux, Flux Fill, Flux Control and Flex.2, so a new variant lands there unless
    // it gets a case.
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

namespace {

bool detect_chroma_radiance(const DetectionInput& in) {
    return in.entry_contains({"model.diffusion_model.nerf_final_layer_conv."});
}

// The name searched for itself contains "model.diffusion_model.double_blocks.", which
// flux_transformer_blocks also looks for. Ovis Image is therefore told from plain Flux only if
// this test is decided before detect_flux.
bool detect_ovis_image(const DetectionInput& in) {
    return in.entry_contains({"model.diffusion_model.double_blocks.0.img_mlp.gate_proj.weight"});
}

// Chroma has the Flux blocks plus a distilled guidance layer; the block test alone would also
// accept plain Flux.
bool detect_chroma(const DetectionInput& in) {
    return flux_transformer_blocks(in) && in.any_contains({"distilled_guidance_layer.in_proj.weight"});
}

// The width of the latent input tells the variants that take more than the latent apart.
int64_t flux_input_width(const DetectionInput& in) { return in.width_of(diffusion_input_weight(in)); }

// The three width tests exclude each other: an input width of 128 means Flux Control, 384 Flux
// Fill and 196 Flex.2. The block test comes first, so the width is read only for files that have
// Flux blocks.
bool detect_flux_controls(const DetectionInput& in) {
    return flux_transformer_blocks(in) && flux_input_width(in) == 128;
}

bool detect_flux_fill(const DetectionInput& in) { return flux_transformer_blocks(in) && flux_input_width(in) == 384; }

bool detect_flex_2(const DetectionInput& in) { return flux_transformer_blocks(in) && flux_input_width(in) == 196; }

bool detect_flux(const DetectionInput& in) { return flux_transformer_blocks(in); }

} // namespace

// Accepts internal names through double_blocks and diffusers names through
// single_transformer_blocks. Flux.2 files have double blocks as well, so the stream modulation
// tensor rules them out; flux2_blocks requires that same tensor, which keeps the two families
// apart.
bool flux_transformer_blocks(const DetectionInput& in) {
    return in.any_contains({"model.diffusion_model.double_blocks.",
                            "model.diffusion_model.single_transformer_blocks."}) &&
           !in.any_contains({"model.diffusion_model.double_stream_modulation_img.lin.weight"});
}

// Replaces the whole extra record, with a null identity embedding and weight 1.
// Flux::take_id_embedding therefore has to run afterwards, or its embedding would be overwritten.
// The guidance is passed by address, so the step inputs must outlive the use of params.
void fill_flux_extra(DiffusionParams* params, const DiffusionPassInputs&, const DiffusionStepInputs& step,
                     const ConditionEvaluation& evaluation) {
    params->extra = FluxExtra{&step.guidance, non_empty(evaluation.skip_layers), nullptr, 1.f};
}

constexpr VersionDetection kChromaRadianceDetection{DetectionPass::Entry, 40, detect_chroma_radiance};
constexpr VersionDetection kOvisImageDetection{DetectionPass::Entry, 170, detect_ovis_image};
constexpr VersionDetection kChromaDetection{DetectionPass::AfterScan, 100, detect_chroma};
constexpr VersionDetection kFluxControlsDetection{DetectionPass::AfterScan, 120, detect_flux_controls};
constexpr VersionDetection kFluxFillDetection{DetectionPass::AfterScan, 130, detect_flux_fill};
constexpr VersionDetection kFlex2Detection{DetectionPass::AfterScan, 140, detect_flex_2};
constexpr VersionDetection kFluxDetection{DetectionPass::AfterScan, 150, detect_flux};

// The base version's evaluations also take a PuLID identity embedding; its
// variants state kFluxStepFill, which takes none.
constexpr DiffusionStepFill kFluxIdEmbeddingStepFill{&diffusion_extra_kind<FluxExtra>, fill_flux_extra, nullptr,
                                                     nullptr, nullptr, nullptr, Flux::take_id_embedding};

const std::vector<ModelDefinition>& flux_definitions() {
    static const std::vector<ModelDefinition> definitions = [] {
        // The base record has to be complete before the first model_variant call: a field set on
        // flux after that point would not reach the variants.
        ModelDefinition flux = model_record(VERSION_FLUX, "Flux", build_flux);
        flux.traits.is_dit               = true;
        flux.traits.ref_image_edit       = true;
        flux.traits.lora_te1_is_clip_l   = true;
        flux.latent_projection           = &Flux::latent_projection;
        flux.default_prediction          = VX_PRED_FLUX_FLOW;
        flux.default_flow_shift          = 1.0f;
        flux.default_sample_method       = VX_SAMPLE_METHOD_EULER;
        flux.default_scheduler           = VX_SCHEDULER_FLUX;
        flux.detect_flow_shift           = flux_guidance_flow_shift;
        flux.diffusion_model_down_factor = 1;
        flux.latent_channels             = 16;
        flux.image_channels              = 3;
        flux.default_ref_image_preset    = "flux_kontext";
        flux.autoencoder_scale_factor    = kFluxAutoencoderScale;
        flux.autoencoder_shift_factor    = kFluxAutoencoderShift;
        flux.detection = kFluxDetection;
        flux.step_fill = kFluxIdEmbeddingStepFill;
        flux.denoising.predictions = {{VX_PRED_FLUX_FLOW, Flux::build_flow_denoiser}};
        flux.denoising.schedulers  = {{VX_SCHEDULER_FLUX, "get_sigmas with Flux scheduler", Flux::build_scheduler}};
        flux.tensor_names.diffusion_model = Flux::convert_dit_name;
        flux.traits.serves_vae_format = VX_VAE_FORMAT_FLUX;

        ModelDefinition flux_fill = model_variant(flux, VERSION_FLUX_FILL, "Flux Fill");
        flux_fill.traits.is_inpaint     = true;
        flux_fill.traits.ref_image_edit = false;
        // Without this line the variant would keep the base version's step fill, which accepts an
        // identity embedding.
        flux_fill.step_fill = kFluxStepFill;
        flux_fill.detection = kFluxFillDetection;
        flux_fill.traits.inpaint_concat = InpaintConcat::MaskedImageThenPixelMask;

        ModelDefinition flux_controls = model_variant(flux, VERSION_FLUX_CONTROLS, "Flux Control");
        flux_controls.traits.is_control     = true;
        flux_controls.traits.ref_image_edit = false;
        flux_controls.step_fill = kFluxStepFill;
        flux_controls.detection = kFluxControlsDetection;

        // Built on flux_fill rather than flux, so it starts with inpainting on, reference editing
        // off and the step fill without an identity embedding. Only the control trait, the
        // detection and the concat layout differ.
        ModelDefinition flex_2 = model_variant(flux_fill, VERSION_FLEX_2, "Flex.2");
        flex_2.traits.is_control = true;
        flex_2.detection = kFlex2Detection;
        flex_2.traits.inpaint_concat = InpaintConcat::MaskedLatentMaskControl;

        ModelDefinition chroma_radiance = model_variant(flux, VERSION_CHROMA_RADIANCE, "Chroma Radiance");
        chroma_radiance.traits.ref_image_edit = false;
        // This version works on 3 channels at one pixel per position, so the inherited 16-channel
        // preview projection cannot apply and is cleared.
        chroma_radiance.latent_projection     = nullptr;
        chroma_radiance.traits.autoencoder_pixels_per_latent = 1;
        chroma_radiance.latent_channels       = 3;
        chroma_radiance.step_fill = kFluxStepFill;
        chroma_radiance.detection = kChromaRadianceDetection;

        ModelDefinition chroma = model_variant(flux, VERSION_CHROMA, "Chroma");
        chroma.step_fill = kFluxStepFill;
        chroma.detection = kChromaDetection;

        ModelDefinition ovis_image = model_variant(flux, VERSION_OVIS_IMAGE, "Ovis Image");
        ovis_image.traits.ref_image_edit = false;
        ovis_image.step_fill = kFluxStepFill;
        ovis_image.detection = kOvisImageDetection;
        ovis_image.ignorable_tensors = {"text_encoders.llm.vision_model.", "text_encoders.llm.visual_tokenizer.",
                                        "text_encoders.llm.vte."};

        return std::vector<ModelDefinition>{flux, flux_fill, flux_controls, flex_2, chroma_radiance, chroma,
                                            ovis_image};
    }();
    return definitions;
}
