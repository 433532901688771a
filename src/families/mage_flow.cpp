// Mage Flow family registration: its model version record and its builder.
#include "families/model_families.h"

#include <memory>

#include "conditioning/llm_conditioner.h"
#include "conditioning/mage_flow/mage_flow_llm_settings.h"
#include "core/execution/backend_manager.h"
#include "model/diffusion/mage_flow/mage_flow.h"

bool build_mage_flow(const vx::model_builders::Context& context, const TokenizerConfig& tokenizers,
                     vx::model_builders::CoreRunners& runners) {
    runners.conditioner = std::make_shared<LLMEmbedder>(
        context.backends->runtime_backend(VX_BACKEND_MODULE_TE), *context.tensors,
        MageFlow::llm_conditioner_settings(context.version), true, context.manager, tokenizers);
    runners.diffusion_model = std::make_shared<MageFlow::MageFlowRunner>(
        context.backends->runtime_backend(VX_BACKEND_MODULE_DIFFUSION), *context.tensors, "model.diffusion_model",
        context.manager);
    return true;
}

const std::vector<ModelDefinition>& mage_flow_definitions() {
    static const std::vector<ModelDefinition> definitions = {
        model_version_definition(VERSION_MAGE_FLOW, build_mage_flow),
    };
    return definitions;
}
