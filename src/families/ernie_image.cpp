// Ernie Image family registration: its model version record and its builder.
#include "families/model_families.h"

#include <memory>

#include "conditioning/llm_conditioner.h"
#include "conditioning/ernie_image/ernie_image_llm_settings.h"
#include "core/execution/backend_manager.h"
#include "model/diffusion/ernie_image/ernie_image.h"

bool build_ernie_image(const vx::model_builders::Context& context, const TokenizerConfig& tokenizers,
                       vx::model_builders::CoreRunners& runners) {
    runners.conditioner = std::make_shared<LLMEmbedder>(
        context.backends->runtime_backend(VX_BACKEND_MODULE_TE), *context.tensors,
        ErnieImage::llm_conditioner_settings(context.version), false, context.manager, tokenizers);
    runners.diffusion_model = std::make_shared<ErnieImage::ErnieImageRunner>(
        context.backends->runtime_backend(VX_BACKEND_MODULE_DIFFUSION), *context.tensors, "model.diffusion_model",
        context.manager);
    return true;
}

const std::vector<ModelDefinition>& ernie_image_definitions() {
    static const std::vector<ModelDefinition> definitions = {
        model_version_definition(VERSION_ERNIE_IMAGE, build_ernie_image),
    };
    return definitions;
}
