// Ming-Image family registration: its model version record and its builder.
#include "families/model_families.h"

#include <memory>

#include "conditioning/ming_image/ming_image_conditioner.h"
#include "core/execution/backend_manager.h"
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
    return true;
}

const std::vector<ModelDefinition>& ming_image_definitions() {
    static const std::vector<ModelDefinition> definitions = {
        model_version_definition(VERSION_MING_IMAGE, build_ming_image),
    };
    return definitions;
}
