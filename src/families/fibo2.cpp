// Fibo-2.0 family registration: its model version record and its builder.
#include "families/model_families.h"

#include <memory>

#include "conditioning/fibo2/fibo2_conditioner.h"
#include "core/execution/backend_manager.h"
#include "families/fibo2/tensor_names.h"
#include "model/diffusion/fibo2/fibo2.h"
#include "model/te/llm_vision_names.h"

// Registers Fibo-2.0: fibo2_definitions holds one record that joins the detection test, the
// defaults, the tensor-name converters and this builder. The builder creates the family's own
// conditioner on the text-encoder backend and its transformer runner on the diffusion backend,
// both over the same tensors and manager. Backends and tensors in the context must be non-null,
// since they are dereferenced directly.
bool build_fibo2(const vx::model_builders::Context& context, const TokenizerConfig& tokenizers,
                 vx::model_builders::CoreRunners& runners) {
    runners.conditioner = std::make_shared<Fibo2Conditioner>(context.backends->runtime_backend(VX_BACKEND_MODULE_TE),
                                                             *context.tensors, context.manager, tokenizers);
    runners.diffusion_model = std::make_shared<Fibo2::Fibo2Runner>(
        context.backends->runtime_backend(VX_BACKEND_MODULE_DIFFUSION), *context.tensors, "model.diffusion_model",
        context.manager);
    return true;
}

namespace {

// The name tested contains none of the patterns that convert_dit_name rewrites, so it reads the
// same before and after name conversion.
bool detect_fibo2(const DetectionInput& in) { return in.has("model.diffusion_model.perceiver.latent_queries"); }

} // namespace

constexpr VersionDetection kFibo2Detection{DetectionPass::Catalogue, 10, detect_fibo2};

const std::vector<ModelDefinition>& fibo2_definitions() {
    static const std::vector<ModelDefinition> definitions = [] {
        ModelDefinition fibo2 = model_record(VERSION_FIBO2, "Fibo-2.0", build_fibo2);
        fibo2.traits.is_dit                = true;
        fibo2.traits.patchified_kl_latents = true;
        fibo2.latent_projection            = &Flux2::latent_projection;
        fibo2.default_prediction           = VX_PRED_SD3_FLOW;
        fibo2.default_flow_shift           = 3.0f;
        fibo2.default_sample_method        = VX_SAMPLE_METHOD_EULER;
        // The Flux scheduler is chosen by id alone; this record adds no form of its own to
        // denoising.schedulers.
        fibo2.default_scheduler            = VX_SCHEDULER_FLUX;
        fibo2.diffusion_model_down_factor  = 1;
        fibo2.latent_channels              = 128;
        fibo2.image_channels               = 3;
        fibo2.default_ref_image_preset     = "fibo2";
        fibo2.detection = kFibo2Detection;
        // Two separate converters: one for the transformer's stored names, the other for the
        // vision tower of the language model.
        fibo2.tensor_names.diffusion_model = Fibo2::convert_dit_name;
        fibo2.tensor_names.llm_vision_tower = LLM::convert_qwen3_vl_vision_name;
        fibo2.traits.autoencoder_pixels_per_latent = 16;
        fibo2.traits.negative_without_ref_images = true;

        return std::vector<ModelDefinition>{fibo2};
    }();
    return definitions;
}
