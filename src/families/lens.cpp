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

const std::vector<ModelDefinition>& lens_definitions() {
    static const std::vector<ModelDefinition> definitions = {
        model_version_definition(VERSION_LENS, build_lens),
    };
    return definitions;
}
