// Z-Image family registration: its model version record and its builder.
#include "families/model_families.h"

#include <memory>

#include "conditioning/llm_conditioner.h"
#include "conditioning/z_image/z_image_llm_settings.h"
#include "core/execution/backend_manager.h"
#include "model/diffusion/z_image/z_image.h"

bool build_z_image(const vx::model_builders::Context& context, const TokenizerConfig& tokenizers,
                   vx::model_builders::CoreRunners& runners) {
    runners.conditioner = std::make_shared<LLMEmbedder>(
        context.backends->runtime_backend(VX_BACKEND_MODULE_TE), *context.tensors,
        ZImage::llm_conditioner_settings(context.version), false, context.manager, tokenizers);
    runners.diffusion_model = std::make_shared<ZImage::ZImageRunner>(
        context.backends->runtime_backend(VX_BACKEND_MODULE_DIFFUSION), *context.tensors, "model.diffusion_model",
        context.version, context.manager);
    return true;
}

const std::vector<ModelDefinition>& z_image_definitions() {
    static const std::vector<ModelDefinition> definitions = {
        model_version_definition(VERSION_Z_IMAGE, build_z_image),
    };
    return definitions;
}
