// LingBot Video family registration: its model version records and its builder.
#include <memory>

#include "conditioning/llm_conditioner.h"
#include "conditioning/lingbot_video/lingbot_video_llm_settings.h"
#include "core/execution/backend_manager.h"
#include "families/lingbot_video/video_latents.h"
#include "families/model_families.h"
#include "model/diffusion/lingbot_video/lingbot_video.h"
#include "model/te/llm_vision_names.h"

namespace {

// The language model's vision tower is present in the catalogue.
bool has_vision_tower(const TensorStorageMap& tensors) {
    // A single name under this prefix is enough for true; whether the tower is complete is not
    // examined. The search stops at the first match and otherwise walks the whole catalogue.
    static const std::string kVisual = "text_encoders.llm.visual.";
    for (const auto& [name, t] : tensors) {
        if (name.compare(0, kVisual.size(), kVisual) == 0) {
            return true;
        }
    }
    return false;
}

} // namespace

// The same builder serves files with and without a vision tower: the conditioner's vision argument
// follows what the catalogue holds, so a text-only encoder file does not ask for vision weights.
bool build_lingbot_video(const vx::model_builders::Context& context, const TokenizerConfig& tokenizers,
                         vx::model_builders::CoreRunners& runners) {
    runners.conditioner = std::make_shared<LLMEmbedder>(
        context.backends->runtime_backend(VX_BACKEND_MODULE_TE), *context.tensors,
        LingBotVideo::llm_conditioner_settings(context.version), has_vision_tower(*context.tensors), context.manager,
        tokenizers);
    // Both the configuration and its `model_args` may be null. Either case becomes an empty
    // string, so the runner receives a valid pointer.
    runners.diffusion_model = std::make_shared<LingBotVideo::LingBotVideoRunner>(
        context.backends->runtime_backend(VX_BACKEND_MODULE_DIFFUSION), *context.tensors, "model.diffusion_model",
        context.manager, context.config != nullptr && context.config->model_args != nullptr ? context.config->model_args : "");
    return true;
}

namespace {

// The patch embedder's weight alone marks the family, and it has to stand under the diffusion
// model's prefix.
bool detect_lingbot_video(const DetectionInput& in) {
    return in.entry_contains({"model.diffusion_model.patch_embedder.weight"});
}

} // namespace

constexpr VersionDetection kLingBotVideoDetection{DetectionPass::Entry, 300, detect_lingbot_video};

const std::vector<ModelDefinition>& lingbot_video_definitions() {
    static const std::vector<ModelDefinition> definitions = [] {
        ModelDefinition lingbot_video =
            model_record(VERSION_LINGBOT_VIDEO, "LingBot Video", build_lingbot_video);
        lingbot_video.traits.is_dit                 = true;
        lingbot_video.traits.is_video               = true;
        lingbot_video.latent_projection             = &WAN::wan21_latent_projection;
        lingbot_video.traits.video_tiny_autoencoder = true;
        lingbot_video.default_prediction            = VX_PRED_SD3_FLOW;
        // By the usual flow shift, 3 * t / (1 + 2 * t), the midpoint 0.5 moves to 0.75.
        lingbot_video.default_flow_shift            = 3.0f;
        lingbot_video.default_sample_method         = VX_SAMPLE_METHOD_EULER;
        lingbot_video.default_scheduler             = VX_SCHEDULER_DISCRETE;
        lingbot_video.diffusion_model_down_factor   = 2;
        lingbot_video.latent_channels               = 16;
        lingbot_video.image_channels                = 3;
        // The Wan autoencoder goes with the Wan 2.1 preview projection and the 16 channels set
        // above; changing one of them means changing the others.
        use_wan_autoencoder(lingbot_video);
        lingbot_video.detection = kLingBotVideoDetection;
        lingbot_video.tensor_names.llm_vision_tower = LLM::convert_qwen3_vl_vision_name;
        // The first frame has a latent frame of its own and each further four share one, so 81
        // video frames give 1 + 80 / 4 = 21 latent frames.
        lingbot_video.traits.latent_frame_grouping = LatentFrameGrouping::FirstThenGroupsOf4;
        // Its video latents are Wan's, [W, H, T, C, N].
        lingbot_video.traits.tiny_video_layout.frames_before_channels = true;
        // The hook does nothing without a start image, so plain text-to-video requests pass
        // through it unchanged. With one, it writes the start frames whose mask the next setting
        // is concerned with.
        lingbot_video.video_latents.prepare = LingBotVideo::prepare_video_latents;
        lingbot_video.traits.masked_model_input = true;

        return std::vector<ModelDefinition>{lingbot_video};
    }();
    return definitions;
}
