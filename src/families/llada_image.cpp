// LLaDA-Image family registration: its model version records and its builder.
#include "families/model_families.h"

#include <memory>

#include "conditioning/llada_image/llada_image_conditioner.h"
#include "core/execution/backend_manager.h"
#include "model/diffusion/llada_image/llada_image.h"

bool build_llada_image(const vx::model_builders::Context& context, const TokenizerConfig& tokenizers,
                       vx::model_builders::CoreRunners& runners) {
    // The conditioner refuses to be built without the external tokenizer description.
    runners.conditioner = std::make_shared<LLaDAImageEmbedder>(
        context.backends->runtime_backend(VX_BACKEND_MODULE_TE), *context.tensors, "text_encoders.llm", "queryformer",
        "text_projection", "sigvq", context.manager, tokenizers);
    runners.diffusion_model = std::make_shared<LLaDAImage::LLaDAImageRunner>(
        context.backends->runtime_backend(VX_BACKEND_MODULE_DIFFUSION), *context.tensors, "model.diffusion_model",
        context.manager);
    return true;
}

const std::vector<ModelDefinition>& llada_image_definitions() {
    static const std::vector<ModelDefinition> definitions = {
        model_version_definition(VERSION_LLADA_IMAGE, build_llada_image),
    };
    return definitions;
}
