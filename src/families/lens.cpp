// Lens family registration: its model version record and its builder.
#include "families/model_families.h"

#include <memory>

#include "conditioning/llm_conditioner.h"
#include "conditioning/lens/lens_llm_settings.h"
#include "core/execution/backend_manager.h"
#include "model/diffusion/lens/lens.h"

bool build_lens(const vx::model_builders::Context& context, const TokenizerConfig& tokenizers,
                vx::model_builders::CoreRunners& runners) {
    // The conditioner refuses to be built without the external tokenizer description.
    runners.conditioner = std::make_shared<LLMEmbedder>(
        context.backends->runtime_backend(VX_BACKEND_MODULE_TE), *context.tensors,
        Lens::llm_conditioner_settings(context.version), false, context.manager, tokenizers);
    runners.diffusion_model = std::make_shared<Lens::LensRunner>(
        context.backends->runtime_backend(VX_BACKEND_MODULE_DIFFUSION), *context.tensors, "model.diffusion_model",
        context.manager);
    return true;
}

namespace {

// Lens's blocks carry Qwen Image's modulations and attention norms, and a
// gated feed-forward of their own. A file that lists the modulations before
// the attention norms (a conversion in module order) is still Lens.
bool detect_lens(const DetectionInput& in) {
    const char* const norm       = "model.diffusion_model.transformer_blocks.0.attn.norm_added_q.weight";
    const char* const modulation = "model.diffusion_model.transformer_blocks.0.img_mod.1.weight";
    const bool marker = in.entry_contains({norm}) || (in.entry_contains({modulation}) && in.has(norm));
    return marker && in.has("model.diffusion_model.transformer_blocks.0.img_mlp.w1.weight");
}

} // namespace

constexpr VersionDetection kLensDetection{DetectionPass::Entry, 70, detect_lens};

const std::vector<ModelDefinition>& lens_definitions() {
    static const std::vector<ModelDefinition> definitions = [] {
        ModelDefinition lens = model_record(VERSION_LENS, "Lens", build_lens);
        lens.traits.is_dit                = true;
        lens.traits.patchified_kl_latents = true;
        lens.latent_projection            = &Flux2::latent_projection;
        lens.default_prediction           = VX_PRED_FLUX_FLOW;
        lens.default_flow_shift           = 1.83f;
        lens.default_sample_method        = VX_SAMPLE_METHOD_EULER;
        lens.default_scheduler            = VX_SCHEDULER_DISCRETE;
        lens.diffusion_model_down_factor  = 1;
        lens.latent_channels              = 128;
        lens.image_channels               = 3;
        lens.detection = kLensDetection;
        lens.ignorable_tensors = {"text_encoders.llm.tokenizer_json",
                                  "text_encoders.llm.model.layers.0.mlp.experts.gate_up_proj.weight_scale_2",
                                  "text_encoders.llm.model.layers.0.mlp.experts.down_proj.weight_scale_2"};
        lens.traits.autoencoder_pixels_per_latent = 16;

        return std::vector<ModelDefinition>{lens};
    }();
    return definitions;
}
