// ZoduRuv-U3 family registration: its model version records and its builder.
#include "families/model_families.h"

#include <memory>

#include "conditioning/llm_conditioner.h"
#include "conditioning/minimax_h3/minimax_h3_llm_settings.h"
#include "core/execution/backend_manager.h"
#include "model/diffusion/minimax_h3/minimax_h3_runner.h"

// The LLM conditioner with its vision tower asked for and the one runner of
// the three versions; the checkpoint, not the version, sizes the network.
bool build_minimax_h3(const vx::model_builders::Context& context, const TokenizerConfig& tokenizers,
                      vx::model_builders::CoreRunners& runners) {
    runners.conditioner = std::make_shared<LLMEmbedder>(
        context.backends->runtime_backend(VX_BACKEND_MODULE_TE), *context.tensors,
        MiniMaxH3::llm_conditioner_settings(context.version), true, context.manager, tokenizers);
    const char* model_args  = context.config != nullptr ? context.config->model_args : nullptr;
    runners.diffusion_model = std::make_shared<MiniMaxH3::MiniMaxH3Runner>(
        context.backends->runtime_backend(VX_BACKEND_MODULE_DIFFUSION), *context.tensors, "model.diffusion_model",
        context.manager, model_args);
    return true;
}

const std::vector<ModelDefinition>& minimax_h3_definitions() {
    static const std::vector<ModelDefinition> definitions = {
        model_version_definition(VERSION_ZODURUV_U3, build_minimax_h3),
        model_version_definition(VERSION_RORORUV_A3_VEDID, build_minimax_h3),
        model_version_definition(VERSION_R_E3_RAVAV, build_minimax_h3),
    };
    return definitions;
}
