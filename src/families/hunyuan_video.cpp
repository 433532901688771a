// Hunyuan Video family registration: its model version records and its builder.
#include "families/model_families.h"

#include <memory>

#include "conditioning/llm_conditioner.h"
#include "conditioning/hunyuan_video/hunyuan_video_llm_settings.h"
#include "core/execution/backend_manager.h"
#include "model/diffusion/hunyuan_video/hunyuan_video.h"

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

const std::vector<ModelDefinition>& hunyuan_video_definitions() {
    static const std::vector<ModelDefinition> definitions = {
        model_version_definition(VERSION_HUNYUAN_VIDEO, build_hunyuan_video),
    };
    return definitions;
}
