// HiDream O1 family registration: its model version records and its builder.
#include "families/model_families.h"

#include <memory>

#include "conditioning/hidream_o1/hidream_o1_conditioner.h"
#include "core/execution/backend_manager.h"
#include "model/diffusion/hidream_o1/hidream_o1.h"

bool build_hidream_o1(const vx::model_builders::Context& context, const TokenizerConfig& tokenizers,
                      vx::model_builders::CoreRunners& runners) {
    runners.conditioner = std::make_shared<HiDreamO1::HiDreamO1Conditioner>(
        context.backends->runtime_backend(VX_BACKEND_MODULE_TE), *context.tensors, context.manager, tokenizers);
    runners.diffusion_model = std::make_shared<HiDreamO1::HiDreamO1Runner>(
        context.backends->runtime_backend(VX_BACKEND_MODULE_DIFFUSION), *context.tensors, "model", context.manager);
    return true;
}

const std::vector<ModelDefinition>& hidream_o1_definitions() {
    static const std::vector<ModelDefinition> definitions = [] {
        ModelDefinition hidream_o1 = model_record(VERSION_HIDREAM_O1, "HiDream O1", build_hidream_o1);
        hidream_o1.traits.is_dit               = true;
        hidream_o1.traits.pixel_space          = true;
        hidream_o1.default_prediction          = SD3_FLOW_PRED;
        hidream_o1.default_flow_shift          = 3.0f;
        hidream_o1.default_sample_method       = EULER_SAMPLE_METHOD;
        hidream_o1.default_scheduler           = DISCRETE_SCHEDULER;
        hidream_o1.diffusion_model_down_factor = 1;
        hidream_o1.latent_channels             = 3;
        hidream_o1.image_channels              = 3;

        return std::vector<ModelDefinition>{hidream_o1};
    }();
    return definitions;
}
