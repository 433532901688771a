// Hunyuan Video family registration: its model version records and its builder.
#include "families/model_families.h"

#include <memory>

#include "conditioning/llm_conditioner.h"
#include "conditioning/hunyuan_video/hunyuan_video_llm_settings.h"
#include "core/execution/backend_manager.h"
#include "model/diffusion/hunyuan_video/hunyuan_video.h"
#include "model/vae/hunyuan/hunyuan_vae.h"

bool build_hunyuan_video(const vx::model_builders::Context& context, const TokenizerConfig& tokenizers,
                         vx::model_builders::CoreRunners& runners) {
    // The conditioner also runs the glyph-text encoder when the model files hold one.
    runners.conditioner = std::make_shared<LLMEmbedder>(
        context.backends->runtime_backend(VX_BACKEND_MODULE_TE), *context.tensors,
        Hunyuan::llm_conditioner_settings(context.version), false, context.manager, tokenizers);
    runners.diffusion_model = std::make_shared<Hunyuan::HunyuanVideoRunner>(
        context.backends->runtime_backend(VX_BACKEND_MODULE_DIFFUSION), *context.tensors, "model.diffusion_model",
        context.version, context.manager);
    return true;
}

std::shared_ptr<VAE> build_hunyuan_video_autoencoder(const vx::model_builders::Context& context,
                                                     const vx::model_builders::VAEOptions&, VXVersion vae_version) {
    return std::make_shared<Hunyuan::HunyuanVideoVAERunner>(context.backends->runtime_backend(VX_BACKEND_MODULE_VAE),
                                                            *context.tensors, "first_stage_model", false,
                                                            vae_version, context.manager);
}

const std::vector<ModelDefinition>& hunyuan_video_definitions() {
    static const std::vector<ModelDefinition> definitions = [] {
        ModelDefinition hunyuan_video = model_record(VERSION_HUNYUAN_VIDEO, "Hunyuan Video", build_hunyuan_video);
        hunyuan_video.traits.is_dit                 = true;
        hunyuan_video.traits.is_video               = true;
        hunyuan_video.traits.video_tiny_autoencoder = true;
        hunyuan_video.default_prediction            = SD3_FLOW_PRED;
        hunyuan_video.default_flow_shift            = 7.0f;
        hunyuan_video.default_sample_method         = EULER_SAMPLE_METHOD;
        hunyuan_video.default_scheduler             = DISCRETE_SCHEDULER;
        hunyuan_video.diffusion_model_down_factor   = 1;
        hunyuan_video.latent_channels               = 32;
        hunyuan_video.image_channels                = 3;
        hunyuan_video.build_autoencoder             = build_hunyuan_video_autoencoder;

        return std::vector<ModelDefinition>{hunyuan_video};
    }();
    return definitions;
}
