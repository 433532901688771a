// Wan family registration: its model version records and its builder.
#include "families/model_families.h"

#include <memory>
#include <optional>
#include <string>

#include "conditioning/t5_conditioner.h"
#include "core/execution/backend_manager.h"
#include "core/log.h"
#include "families/wan/tensor_names.h"
#include "families/wan/video_latents.h"
#include "model/audio/wav2vec2.h"
#include "model/diffusion/wan/wan.h"
#include "model/te/clip.h"
#include "model/vae/wan/wan_vae.h"
#include "registry/network_override.h"

// Fills the runners in a fixed order: text conditioner, main diffusion model, then those that
// depend on the configuration or the file. The main runner comes before the vision encoder because
// its video_inputs() decides whether one is needed. The result is false when the backend pair for
// the vision or audio encoder cannot be had; runners set before that point stay set.
bool build_wan(const vx::model_builders::Context& context, const TokenizerConfig& tokenizers,
               vx::model_builders::CoreRunners& runners) {
    // An override's description wins when it is not empty; otherwise the description is worked out
    // from the encoder's file below.
    const std::optional<vx::NetworkOverride> entry = vx::network_override("wan");
    std::string t5_description                     = entry ? entry->t5_description : std::string();
    if (t5_description.empty()) {
        // The text encoder's file: its own, else the full model holding it.
        const vx::ContextConfig* config = context.config;
        std::string encoder;
        if (config != nullptr) {
            // An empty path counts as unset, like a null one. The final fallback matters because a
            // std::string must not be built from a null pointer.
            encoder = config->t5xxl_path != nullptr && config->t5xxl_path[0] != '\0' ? config->t5xxl_path
                      : config->model_path != nullptr                                ? config->model_path
                                                                                     : "";
        }
        t5_description = umt5_tokenizer_description(tokenizers, encoder);
    }
    runners.conditioner = std::make_shared<T5CLIPEmbedder>(context.backends->runtime_backend(VX_BACKEND_MODULE_TE),
                                                           *context.tensors, true, 0, true, context.manager, nullptr,
                                                           t5_description);
    ggml_backend_t diffusion_backend = context.backends->runtime_backend(VX_BACKEND_MODULE_DIFFUSION);
    auto main = std::make_shared<WAN::WanRunner>(diffusion_backend, *context.tensors, "model.diffusion_model",
                                                 context.version, context.manager);
    runners.diffusion_model = main;

    const char* high_noise_path = context.config->high_noise_diffusion_model_path;
    if (high_noise_path != nullptr && high_noise_path[0] != '\0') {
        runners.high_noise_diffusion_model =
            std::make_shared<WAN::WanRunner>(diffusion_backend, *context.tensors, "model.high_noise_diffusion_model",
                                             context.version, context.manager);
    }

    const VideoInputs inputs = main->video_inputs();
    // ImageConcat also goes through prepare_image_to_video, but that function asks for a vision
    // output for these two kinds only.
    if (inputs == VideoInputs::ClipImageConcat || inputs == VideoInputs::ClipFirstLastFrame) {
        if (!ensure_backend_pair(*context.backends, VX_BACKEND_MODULE_CLIP_VISION)) {
            return false;
        }
        runners.clip_vision = std::make_shared<FrozenCLIPVisionEmbedder>(
            context.backends->runtime_backend(VX_BACKEND_MODULE_CLIP_VISION), *context.tensors, context.manager,
            clip_vision_layers(*context.tensors));
    }
    // Both conditions must hold. A speech-to-video file without the wav2vec2 tensor still builds,
    // with no audio encoder set here.
    if (context.version == VERSION_WAN2_2_S2V &&
        context.tensors->find("wav2vec2.encoder.layer_norm.bias") != context.tensors->end()) {
        if (!ensure_backend_pair(*context.backends, VX_BACKEND_MODULE_AUDIO_ENCODER)) {
            return false;
        }
        runners.audio_encoder = std::make_shared<Wav2Vec2::Wav2Vec2ModelRunner>(
            context.backends->runtime_backend(VX_BACKEND_MODULE_AUDIO_ENCODER), *context.tensors, "wav2vec2.",
            context.manager);
    }
    return true;
}

std::shared_ptr<VAE> build_wan_autoencoder(const vx::model_builders::Context& context,
                                           const vx::model_builders::VAEOptions&, VXVersion vae_version) {
    // The version comes from vae_version and not from context.version, so the autoencoder's
    // version can differ from the diffusion model's.
    return std::make_shared<WAN::WanVAERunner>(context.backends->runtime_backend(VX_BACKEND_MODULE_VAE),
                                               *context.tensors, "first_stage_model", false, vae_version,
                                               context.manager);
}

// Sets the builder and the name rule together, so that a record using this autoencoder also
// converts its diffusers names. Call it before deriving variants from a record, so that they start
// with both fields.
void use_wan_autoencoder(ModelDefinition& record) {
    record.build_autoencoder              = build_wan_autoencoder;
    record.tensor_names.first_stage_model = WAN::convert_vae_name;
}

namespace {

// The Wan blocks' cross-attention key norm.
bool wan_blocks(const DetectionInput& in) {
    return in.any_contains({"model.diffusion_model.blocks.0.cross_attn.norm_k.weight"});
}

// The patch embedding's output extent, which tells the 2.2 variants apart (0 without one).
int64_t wan_patch_channels(const DetectionInput& in) {
    return in.extent_of(in.last_containing({"model.diffusion_model.patch_embedding.weight"}), 3, 0);
}

bool wan_image_embedding(const DetectionInput& in) { return in.any_contains({"model.diffusion_model.img_emb"}); }

// Speech-to-video: the audio encoder or the audio injector. The family's first
// rule, it logs the extent the others read.
bool detect_wan2_2_s2v(const DetectionInput& in) {
    if (!wan_blocks(in)) {
        return false;
    }
    LOG_DEBUG("patch_embedding_channels %lld", (long long)wan_patch_channels(in));
    return in.any_contains({"casual_audio_encoder.weights", "audio_injector.injector.0.q.weight"});
}

// An image embedding rules a file out here and in detect_wan2_2_ti2v, even when the extent
// matches; such a file is left to detect_wan2.
bool detect_wan2_2_i2v(const DetectionInput& in) {
    return wan_blocks(in) && !wan_image_embedding(in) && wan_patch_channels(in) == 184320;
}

bool detect_wan2_2_ti2v(const DetectionInput& in) {
    return wan_blocks(in) && !wan_image_embedding(in) && wan_patch_channels(in) == 147456;
}

// Also matches whatever the three rules above accept, so it has to be tried after them.
bool detect_wan2(const DetectionInput& in) { return wan_blocks(in); }

// Hands the Wan-specific inputs of one step to the network. extra_contexts is where
// complete_speech_condition puts the audio window, so this is how driving audio gets from the
// condition into the diffusion parameters.
void fill_wan_extra(DiffusionParams* params, const DiffusionPassInputs& pass, const DiffusionStepInputs&,
                    const ConditionEvaluation& evaluation) {
    params->extra = WanExtra{non_empty(pass.control_video), pass.control_video_strength,
                             first_non_empty(evaluation.condition->extra_contexts)};
}

} // namespace

// The number sets the order among the rules, lowest first. detect_wan2 needs the highest of the
// four, since with a lower one it would claim the 2.2 files.
constexpr VersionDetection kWan22S2VDetection{DetectionPass::AfterScan, 10, detect_wan2_2_s2v};
constexpr VersionDetection kWan22I2VDetection{DetectionPass::AfterScan, 20, detect_wan2_2_i2v};
constexpr VersionDetection kWan22TI2VDetection{DetectionPass::AfterScan, 30, detect_wan2_2_ti2v};
constexpr VersionDetection kWan2Detection{DetectionPass::AfterScan, 40, detect_wan2};
// The kind and the fill function must name the same type: fill_wan_extra stores a WanExtra.
constexpr DiffusionStepFill kWanStepFill{&diffusion_extra_kind<WanExtra>, fill_wan_extra};

const std::vector<ModelDefinition>& wan_definitions() {
    // Built once, on the first call; later calls return the same vector.
    static const std::vector<ModelDefinition> definitions = [] {
        ModelDefinition wan2 = model_record(VERSION_WAN2, "Wan 2.x", build_wan);
        wan2.traits.is_dit                 = true;
        wan2.traits.is_video               = true;
        wan2.latent_projection             = &WAN::wan21_latent_projection;
        wan2.traits.video_tiny_autoencoder = true;
        wan2.default_prediction            = VX_PRED_SD3_FLOW;
        wan2.default_flow_shift            = 5.0f;
        wan2.default_sample_method         = VX_SAMPLE_METHOD_EULER;
        wan2.default_scheduler             = VX_SCHEDULER_DISCRETE;
        wan2.diffusion_model_down_factor   = 2;
        wan2.latent_channels               = 16;
        wan2.image_channels                = 3;
        use_wan_autoencoder(wan2);
        wan2.detection = kWan2Detection;
        wan2.step_fill = kWanStepFill;
        wan2.traits.latent_frame_grouping = LatentFrameGrouping::FirstThenGroupsOf4;
        wan2.traits.tiny_video_layout.frames_before_channels = true;
        wan2.traits.serves_vae_format = VX_VAE_FORMAT_WAN;
        wan2.video_latents.prepare = WAN::prepare_video_latents;

        // Each variant is derived from wan2 as it stands at the call, so settings meant for the
        // whole family have to be made above this point. The detection rule must then be replaced,
        // or the variant would share wan2's.
        ModelDefinition wan2_2_i2v = model_variant(wan2, VERSION_WAN2_2_I2V, "Wan 2.2 I2V");
        wan2_2_i2v.detection = kWan22I2VDetection;

        ModelDefinition wan2_2_ti2v = model_variant(wan2, VERSION_WAN2_2_TI2V, "Wan 2.2 TI2V");
        // The projection and the channel count belong together: the 2.2 preview table has 48 rows,
        // one for each latent channel. At 16 pixels per latent, set below, a 1280 pixel side
        // becomes 80 cells.
        wan2_2_ti2v.latent_projection     = &WAN::wan22_latent_projection;
        wan2_2_ti2v.latent_channels       = 48;
        wan2_2_ti2v.detection = kWan22TI2VDetection;
        wan2_2_ti2v.traits.autoencoder_pixels_per_latent     = 16;
        wan2_2_ti2v.traits.masked_model_input = true;

        ModelDefinition wan2_2_s2v = model_variant(wan2, VERSION_WAN2_2_S2V, "Wan 2.2 S2V");
        wan2_2_s2v.detection = kWan22S2VDetection;
        wan2_2_s2v.traits.fixed_fps           = 16;
        wan2_2_s2v.traits.fixed_fps_label     = "Wan2.2 S2V";
        wan2_2_s2v.traits.reference_audio     = ReferenceAudio::DrivingTrack;
        wan2_2_s2v.traits.sound_cut_to_frames = true;
        // The prepare hook is still prepare_video_latents, which branches on the network's input
        // kind; this second hook moves the resulting reference latents and audio window into the
        // condition.
        wan2_2_s2v.video_latents.complete_condition = WAN::complete_speech_condition;

        return std::vector<ModelDefinition>{wan2, wan2_2_i2v, wan2_2_ti2v, wan2_2_s2v};
    }();
    return definitions;
}
