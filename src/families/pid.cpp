// PiD family registration: its model version record and its builder. The
// network works on the image itself; the record's KL autoencoder encodes the
// reference image into the latent the network is conditioned on.
#include "families/model_families.h"

#include <memory>

#include "conditioning/llm_conditioner.h"
#include "conditioning/pid/pid_llm_settings.h"
#include "core/execution/backend_manager.h"
#include "model/diffusion/pid/pid_runner.h"

bool build_pid(const vx::model_builders::Context& context, const TokenizerConfig& tokenizers,
               vx::model_builders::CoreRunners& runners) {
    // Throws without an external tokenizer description, so the model does not load.
    runners.conditioner = std::make_shared<LLMEmbedder>(
        context.backends->runtime_backend(VX_BACKEND_MODULE_TE), *context.tensors,
        Pid::llm_conditioner_settings(context.version), false, context.manager, tokenizers);
    runners.diffusion_model = std::make_shared<Pid::PiDRunner>(
        context.backends->runtime_backend(VX_BACKEND_MODULE_DIFFUSION), *context.tensors,
        "model.diffusion_model.net", context.manager);
    return true;
}

namespace {

bool detect_pid(const DetectionInput& in) {
    return in.entry_contains({"model.diffusion_model.net.lq_proj.latent_proj.0.weight"});
}

} // namespace

constexpr VersionDetection kPidDetection{DetectionPass::Entry, 10, detect_pid};

const std::vector<ModelDefinition>& pid_definitions() {
    static const std::vector<ModelDefinition> definitions = [] {
        ModelDefinition pid = model_record(VERSION_PID, "PiD", build_pid);
        pid.traits.is_dit               = true;
        pid.default_prediction          = VX_PRED_SD3_FLOW;
        pid.default_flow_shift          = 1.5f;
        pid.default_sample_method       = VX_SAMPLE_METHOD_LCM;
        pid.default_scheduler           = VX_SCHEDULER_DISCRETE;
        pid.diffusion_model_down_factor = 1;
        pid.latent_channels             = 3;
        pid.image_channels              = 3;
        pid.detection = kPidDetection;
        pid.traits.decodes_without_autoencoder = true;
        pid.traits.ref_image_sizing  = RefImageSizing::OwnSize;
        pid.traits.ref_image_latents = RefImageLatents::Required;

        return std::vector<ModelDefinition>{pid};
    }();
    return definitions;
}
