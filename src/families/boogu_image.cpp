// Boogu Image family registration: its model version record and its builder.
#include "families/model_families.h"

#include <memory>

#include "conditioning/llm_conditioner.h"
#include "conditioning/boogu_image/boogu_image_llm_settings.h"
#include "core/execution/backend_manager.h"
#include "model/diffusion/boogu/boogu.h"

// The conditioner always has its vision tower: reference images reach it as well as the network.
bool build_boogu_image(const vx::model_builders::Context& context, const TokenizerConfig& tokenizers,
                       vx::model_builders::CoreRunners& runners) {
    runners.conditioner = std::make_shared<LLMEmbedder>(
        context.backends->runtime_backend(VX_BACKEND_MODULE_TE), *context.tensors,
        Boogu::llm_conditioner_settings(context.version), true, context.manager, tokenizers);
    runners.diffusion_model = std::make_shared<Boogu::BooguImageRunner>(
        context.backends->runtime_backend(VX_BACKEND_MODULE_DIFFUSION), *context.tensors, "model.diffusion_model",
        context.version, context.manager);
    return true;
}

const std::vector<ModelDefinition>& boogu_image_definitions() {
    static const std::vector<ModelDefinition> definitions = {
        model_version_definition(VERSION_BOOGU_IMAGE, build_boogu_image),
    };
    return definitions;
}
