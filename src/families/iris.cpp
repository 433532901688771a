// Iris family registration: its model version record and its builder. The
// record's pixel flag gives it the identity autoencoder.
#include "families/model_families.h"

#include <memory>

#include "conditioning/llm_conditioner.h"
#include "conditioning/iris/iris_llm_settings.h"
#include "core/execution/backend_manager.h"
#include "model/diffusion/iris/iris.h"
#include "model/te/llm_vision_names.h"

// The text encoder and the diffusion network share one catalogue and one manager, and the
// "model.diffusion_model" prefix picks out the network's tensors. Vision is switched off for the
// conditioner by the `false` argument.
bool build_iris(const vx::model_builders::Context& context, const TokenizerConfig& tokenizers,
                vx::model_builders::CoreRunners& runners) {
    runners.conditioner = std::make_shared<LLMEmbedder>(
        context.backends->runtime_backend(VX_BACKEND_MODULE_TE), *context.tensors,
        Iris::llm_conditioner_settings(context.version), false, context.manager, tokenizers);
    runners.diffusion_model = std::make_shared<Iris::IrisRunner>(
        context.backends->runtime_backend(VX_BACKEND_MODULE_DIFFUSION), *context.tensors, "model.diffusion_model",
        context.manager);
    return true;
}

namespace {

// Two names must agree. The entry at hand has to be exactly the layer pool weight, and only then
// is the input asked for the modulation weight, so a file with just one of them is not taken for
// Iris.
bool detect_iris(const DetectionInput& in) {
    return in.entry_is("model.diffusion_model.y_embedder.layer_pool.weight") &&
           in.has("model.diffusion_model.modulation_cores.adaln_img.weight");
}

} // namespace

constexpr VersionDetection kIrisDetection{DetectionPass::Entry, 290, detect_iris};

const std::vector<ModelDefinition>& iris_definitions() {
    static const std::vector<ModelDefinition> definitions = [] {
        ModelDefinition iris_3b = model_record(VERSION_IRIS_3B, "Iris-3B", build_iris);
        iris_3b.traits.is_dit               = true;
        // One pixel per latent and three channels mean that the latents are the RGB image itself.
        // The down factor of 16 below therefore does all the spatial reduction: a 1024-pixel side
        // stays 1024 latent cells and becomes 64 patches.
        iris_3b.traits.autoencoder_pixels_per_latent = 1;
        iris_3b.default_prediction          = VX_PRED_SD3_FLOW;
        // With the usual flow shift, 4 * t / (1 + 3 * t), the midpoint 0.5 moves to 0.8, which
        // spends more of the steps at high noise.
        iris_3b.default_flow_shift          = 4.0f;
        iris_3b.default_sample_method       = VX_SAMPLE_METHOD_EULER;
        iris_3b.default_scheduler           = VX_SCHEDULER_DISCRETE;
        iris_3b.diffusion_model_down_factor = 16;
        iris_3b.latent_channels             = 3;
        iris_3b.image_channels              = 3;
        iris_3b.detection = kIrisDetection;
        iris_3b.tensor_names.llm_vision_tower = LLM::convert_qwen3_vl_vision_name;
        iris_3b.traits.decodes_without_autoencoder = true;

        return std::vector<ModelDefinition>{iris_3b};
    }();
    return definitions;
}
