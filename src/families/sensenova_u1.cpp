// SenseNova U1.5 family registration: its model version record and its
// builder. The record's pixel flag gives it the identity autoencoder.
#include "families/model_families.h"

#include <memory>

#include "conditioning/sensenova_u1/sensenova_u1_conditioner.h"
#include "core/execution/backend_manager.h"
#include "model/diffusion/sensenova_u1/sensenova_u1.h"

bool build_sensenova_u1(const vx::model_builders::Context& context, const TokenizerConfig& tokenizers,
                        vx::model_builders::CoreRunners& runners) {
    runners.conditioner     = std::make_shared<SenseNovaU1Conditioner>(tokenizers);
    runners.diffusion_model = std::make_shared<SenseNovaU1::SenseNovaU1Runner>(
        context.backends->runtime_backend(VX_BACKEND_MODULE_DIFFUSION), *context.tensors, "", context.manager);
    return true;
}

const std::vector<ModelDefinition>& sensenova_u1_definitions() {
    static const std::vector<ModelDefinition> definitions = {
        model_version_definition(VERSION_SENSENOVA_U1_5, build_sensenova_u1),
    };
    return definitions;
}
