// Ming-Image family registration: its model version record and its builder.
#include "families/model_families.h"

#include <memory>

#include "conditioning/ming_image/ming_image_conditioner.h"
#include "core/execution/backend_manager.h"
#include "families/ming_image/denoiser.h"
#include "families/ming_image/tensor_names.h"
#include "model/diffusion/ming_image/ming_image.h"

bool build_ming_image(const vx::model_builders::Context& context, const TokenizerConfig& tokenizers,
                      vx::model_builders::CoreRunners& runners) {
    // The conditioner comes first: it refuses to be built without the
    // external tokenizer description or with an unsupported text encoder.
    runners.conditioner = std::make_shared<MingImageEmbedder>(context.backends->runtime_backend(VX_BACKEND_MODULE_TE),
                                                              *context.tensors, context.manager, tokenizers);
    runners.diffusion_model = std::make_shared<MingImage::MingImageRunner>(
        context.backends->runtime_backend(VX_BACKEND_MODULE_DIFFUSION), *context.tensors, "model.diffusion_model",
        context.manager);
    // A constructor can refuse only by throwing, so this line is reached only with both runners
    // set.
    return true;
}

namespace {

// Z-Image's caption embedder with Ming's language-model connector.
bool detect_ming_image(const DetectionInput& in) {
    // The caption embedder alone would also match a plain Z-Image transformer. The connector
    // belongs to the text encoder, so the family is recognised only when the text encoder's
    // tensors are part of the input along with the transformer's.
    return in.entry_contains({"model.diffusion_model.cap_embedder.0.weight"}) &&
           in.has("text_encoders.llm.connector.layers.0.self_attn.q_proj.weight");
}

// Neither the pass nor the step is read: the extra depends on the evaluated condition alone, which
// must not be null.
void fill_ming_image_extra(DiffusionParams* params, const DiffusionPassInputs&, const DiffusionStepInputs&,
                           const ConditionEvaluation& evaluation) {
    params->extra = MingImageExtra{first_non_empty(evaluation.condition->extra_hidden_states)};
}

} // namespace

constexpr VersionDetection kMingImageDetection{DetectionPass::Entry, 190, detect_ming_image};
// The kind function and the filler must name the same extra type; a change of MingImageExtra has
// to reach both.
constexpr DiffusionStepFill kMingImageStepFill{&diffusion_extra_kind<MingImageExtra>, fill_ming_image_extra};

const std::vector<ModelDefinition>& ming_image_definitions() {
    static const std::vector<ModelDefinition> definitions = [] {
        ModelDefinition ming_image = model_record(VERSION_MING_IMAGE, "Ming-Image", build_ming_image);
        ming_image.traits.is_dit                 = true;
        ming_image.latent_projection             = &WAN::wan21_latent_projection;
        ming_image.traits.video_tiny_autoencoder = true;
        // The same value keys the builder in denoising.predictions below, so the two change
        // together.
        ming_image.default_prediction            = VX_PRED_MING_IMAGE_FLOW;
        ming_image.default_sample_method         = VX_SAMPLE_METHOD_EULER;
        ming_image.default_scheduler             = VX_SCHEDULER_DISCRETE;
        // Two by two latents make one token, which is why the denoiser divides the sequence length
        // by 4 before it works out its shift.
        ming_image.diffusion_model_down_factor   = 2;
        ming_image.latent_channels               = 16;
        ming_image.image_channels                = 4;
        use_wan_autoencoder(ming_image);
        ming_image.detection = kMingImageDetection;
        ming_image.tensor_names.diffusion_model = MingImage::convert_dit_name;
        ming_image.tensor_names.text_encoders = MingImage::convert_text_encoder_name;
        ming_image.step_fill = kMingImageStepFill;
        // The record sets no default_flow_shift: the builder starts with the shift unset, and the
        // denoiser then derives one from the token count.
        ming_image.denoising.predictions = {{VX_PRED_MING_IMAGE_FLOW, MingImage::build_flow_denoiser}};
        // These prefixes are matched against converted names. A stored "llm.thinker.lm_head." has
        // become "llm.backbone.lm_head." by way of convert_text_encoder_name, so a change to that
        // table must be followed here.
        ming_image.ignorable_tensors = {"text_encoders.llm.vision.", "text_encoders.llm.linear_proj.",
                                        "text_encoders.llm.backbone.lm_head."};
        ming_image.traits.negative_condition = NegativeCondition::ZeroText;
        ming_image.traits.timestep_input = TimestepInput::Reversed;

        return std::vector<ModelDefinition>{ming_image};
    }();
    return definitions;
}
