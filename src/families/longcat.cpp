// Longcat-Image family registration: its model version records and its builder.
#include "families/model_families.h"

#include <memory>

#include "conditioning/llm_conditioner.h"
#include "conditioning/longcat/longcat_llm_settings.h"
#include "core/execution/backend_manager.h"
#include "families/flux/tensor_names.h" // the Flux transformer's layout, which its files store too
#include "model/diffusion/flux/flux.h"

// Both runners read from the same tensor store and manager, but each sits on its own back-end: TE
// for the conditioner, DIFFUSION for the transformer.
bool build_longcat(const vx::model_builders::Context& context, const TokenizerConfig& tokenizers,
                   vx::model_builders::CoreRunners& runners) {
    // A context without a config is allowed, and the runner then gets null model args.
    const char* model_args  = context.config != nullptr ? context.config->model_args : nullptr;
    runners.conditioner = std::make_shared<LLMEmbedder>(
        context.backends->runtime_backend(VX_BACKEND_MODULE_TE), *context.tensors,
        LongCat::llm_conditioner_settings(context.version), true, context.manager, tokenizers);
    runners.diffusion_model = std::make_shared<Flux::FluxRunner>(
        context.backends->runtime_backend(VX_BACKEND_MODULE_DIFFUSION), *context.tensors, "model.diffusion_model",
        context.version, context.manager, model_args);
    return true;
}

namespace {

// Flux's blocks under a 3584-wide text input.
bool detect_longcat_image(const DetectionInput& in) {
    // The text input goes by either of two names, the Flux one or the diffusers one, so both
    // spellings of the file are recognised.
    const TensorStorage* text_input =
        in.last_named({"model.diffusion_model.txt_in.weight", "model.diffusion_model.context_embedder.weight"});
    // The block test alone would also accept plain Flux, whose text input is 4096 wide, so the
    // width is what tells the two apart.
    return flux_transformer_blocks(in) && in.width_of(text_input) == 3584;
}

} // namespace

// The test combines block names with the width of another tensor, so it cannot be settled from a
// single entry and runs in the AfterScan pass.
constexpr VersionDetection kLongCatImageDetection{DetectionPass::AfterScan, 110, detect_longcat_image};

// The record is built on the first call and kept until the program ends. C++ runs that
// initialisation once even with concurrent callers, and later calls return the same vector.
const std::vector<ModelDefinition>& longcat_definitions() {
    static const std::vector<ModelDefinition> definitions = [] {
        ModelDefinition longcat_image = model_record(VERSION_LONGCAT_IMAGE, "Longcat-Image", build_longcat);
        longcat_image.traits.is_dit               = true;
        longcat_image.traits.ref_image_edit       = true;
        longcat_image.latent_projection           = &Flux::latent_projection;
        longcat_image.default_prediction          = VX_PRED_FLUX_FLOW;
        longcat_image.default_flow_shift          = 3.0f;
        longcat_image.default_sample_method       = VX_SAMPLE_METHOD_EULER;
        longcat_image.default_scheduler           = VX_SCHEDULER_DISCRETE;
        longcat_image.diffusion_model_down_factor = 1;
        // The latents are those of the Flux autoencoder, so this count belongs together with the
        // Flux scale and shift constants below.
        longcat_image.latent_channels             = 16;
        longcat_image.image_channels              = 3;
        longcat_image.default_ref_image_preset    = "longcat";
        longcat_image.autoencoder_scale_factor    = kFluxAutoencoderScale;
        longcat_image.autoencoder_shift_factor    = kFluxAutoencoderShift;
        longcat_image.detection = kLongCatImageDetection;
        longcat_image.step_fill = kFluxStepFill;
        longcat_image.tensor_names.diffusion_model = Flux::convert_dit_name;

        return std::vector<ModelDefinition>{longcat_image};
    }();
    return definitions;
}
