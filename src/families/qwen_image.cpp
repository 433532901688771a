// Qwen Image family registration: its model version records and its builder.
#include "families/model_families.h"

#include <memory>

#include "conditioning/llm_conditioner.h"
#include "conditioning/qwen_image/qwen_image_llm_settings.h"
#include "core/execution/backend_manager.h"
#include "model/diffusion/qwen_image/qwen_image.h"
#include "model/diffusion/qwen_image_21/qwen_image_2_1.h"

// The LLM conditioner (with the vision tower except for the layered version,
// whose conditioner still turns it on for a file that carries one) and the
// diffusion runner of the version: 2.1 has its own network and runner.
bool build_qwen_image(const vx::model_builders::Context& context, const TokenizerConfig& tokenizers,
                      vx::model_builders::CoreRunners& runners) {
    const bool vision = context.version != VERSION_QWEN_IMAGE_LAYERED;
    runners.conditioner = std::make_shared<LLMEmbedder>(
        context.backends->runtime_backend(VX_BACKEND_MODULE_TE), *context.tensors,
        Qwen::llm_conditioner_settings(context.version), vision, context.manager, tokenizers);
    ggml_backend_t backend = context.backends->runtime_backend(VX_BACKEND_MODULE_DIFFUSION);
    const char* model_args = context.config != nullptr ? context.config->model_args : nullptr;
    runners.diffusion_model.reset();
    if (context.version == VERSION_QWEN_IMAGE_2_1) {
        runners.diffusion_model = std::make_shared<Qwen::QwenImage21Runner>(
            backend, *context.tensors, "model.diffusion_model", context.manager, model_args);
    } else {
        runners.diffusion_model = std::make_shared<Qwen::QwenImageRunner>(
            backend, *context.tensors, "model.diffusion_model", context.version, context.manager, model_args);
    }
    return true;
}

const std::vector<ModelDefinition>& qwen_image_definitions() {
    static const std::vector<ModelDefinition> definitions = {
        model_version_definition(VERSION_QWEN_IMAGE, build_qwen_image),
        model_version_definition(VERSION_QWEN_IMAGE_LAYERED, build_qwen_image),
        model_version_definition(VERSION_QWEN_IMAGE_2_1, build_qwen_image),
    };
    return definitions;
}
