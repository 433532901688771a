// Boogu Image family registration: its model version record and its builder.
#include "families/model_families.h"

#include <memory>

#include "conditioning/llm_conditioner.h"
#include "conditioning/boogu_image/boogu_image_llm_settings.h"
#include "core/execution/backend_manager.h"
#include "model/diffusion/boogu_image/boogu_image.h"
#include "model/te/llm_vision_names.h"

// The conditioner always has its vision tower: reference images reach it as well as the network.
bool build_boogu_image(const vx::model_builders::Context& context, const TokenizerConfig& tokenizers,
                       vx::model_builders::CoreRunners& runners) {
    // The conditioner settings are chosen by the context's version, which the diffusion runner
    // below also receives, so both halves are set up for the same model.
    runners.conditioner = std::make_shared<LLMEmbedder>(
        context.backends->runtime_backend(VX_BACKEND_MODULE_TE), *context.tensors,
        BooguImage::llm_conditioner_settings(context.version), true, context.manager, tokenizers);
    runners.diffusion_model = std::make_shared<BooguImage::BooguImageRunner>(
        context.backends->runtime_backend(VX_BACKEND_MODULE_DIFFUSION), *context.tensors, "model.diffusion_model",
        context.version, context.manager);
    return true;
}

namespace {

// One tensor name decides the match: the image-to-query weight of the instruction attention in the
// first double-stream layer. A file without it is not taken for this family.
bool detect_boogu_image(const DetectionInput& in) {
    return in.entry_contains({"double_stream_layers.0.img_instruct_attn.processor.img_to_q.weight"});
}

} // namespace

constexpr VersionDetection kBooguImageDetection{DetectionPass::Entry, 220, detect_boogu_image};

// Built once, on the first call, and kept until the program ends; later calls return the same
// list, so the reference stays valid.
const std::vector<ModelDefinition>& boogu_image_definitions() {
    static const std::vector<ModelDefinition> definitions = [] {
        ModelDefinition boogu_image = model_record(VERSION_BOOGU_IMAGE, "Boogu Image", build_boogu_image);
        boogu_image.traits.is_dit               = true;
        boogu_image.traits.ref_image_edit       = true;
        // The latent projection goes with the 16 latent channels and the Flux scale and shift set
        // below. They describe one latent space, so changing one alone would make latents and
        // previews disagree.
        boogu_image.latent_projection           = &Flux::latent_projection;
        boogu_image.default_prediction          = VX_PRED_SD3_FLOW;
        boogu_image.default_flow_shift          = 3.16f;
        boogu_image.default_sample_method       = VX_SAMPLE_METHOD_EULER;
        boogu_image.default_scheduler           = VX_SCHEDULER_DISCRETE;
        boogu_image.diffusion_model_down_factor = 1;
        boogu_image.latent_channels             = 16;
        boogu_image.image_channels              = 3;
        boogu_image.default_ref_image_preset    = "z_image_omni";
        boogu_image.autoencoder_scale_factor    = kFluxAutoencoderScale;
        boogu_image.autoencoder_shift_factor    = kFluxAutoencoderShift;
        boogu_image.detection = kBooguImageDetection;
        // Needed because the builder always creates the conditioner with its vision tower: this
        // rule maps the tower's stored tensor names to the internal ones. The Anima record has no
        // such rule.
        boogu_image.tensor_names.llm_vision_tower = LLM::convert_qwen3_vl_vision_name;
        boogu_image.traits.timestep_input = TimestepInput::Unit;

        // Copies the finished record into the list; a field assigned after this point would not
        // reach callers.
        return std::vector<ModelDefinition>{boogu_image};
    }();
    return definitions;
}
