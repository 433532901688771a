// Hunyuan Video family registration: its model version records and its builder.
#include "families/model_families.h"

#include <memory>

#include "conditioning/llm_conditioner.h"
#include "conditioning/hunyuan_video/hunyuan_video_llm_settings.h"
#include "core/execution/backend_manager.h"
#include "families/hunyuan_video/tensor_names.h"
#include "families/hunyuan_video/video_latents.h"
#include "model/diffusion/hunyuan_video/hunyuan_video.h"
#include "model/vae/hunyuan_video/hunyuan_video_vae.h"

// context.version is used twice, to choose the conditioner's settings and again by the diffusion
// runner, so both halves follow the same model version.
bool build_hunyuan_video(const vx::model_builders::Context& context, const TokenizerConfig& tokenizers,
                         vx::model_builders::CoreRunners& runners) {
    // The conditioner also runs the glyph-text encoder when the model files hold one.
    runners.conditioner = std::make_shared<LLMEmbedder>(
        context.backends->runtime_backend(VX_BACKEND_MODULE_TE), *context.tensors,
        HunyuanVideo::llm_conditioner_settings(context.version), false, context.manager, tokenizers);
    runners.diffusion_model = std::make_shared<HunyuanVideo::HunyuanVideoRunner>(
        context.backends->runtime_backend(VX_BACKEND_MODULE_DIFFUSION), *context.tensors, "model.diffusion_model",
        context.version, context.manager);
    return true;
}

// The version comes from vae_version, not context.version, so the autoencoder can differ in
// version from the diffusion model it is paired with. Its weights are addressed under
// "first_stage_model".
std::shared_ptr<VAE> build_hunyuan_video_autoencoder(const vx::model_builders::Context& context,
                                                     const vx::model_builders::VAEOptions&, VXVersion vae_version) {
    return std::make_shared<HunyuanVideo::HunyuanVideoVAERunner>(context.backends->runtime_backend(VX_BACKEND_MODULE_VAE),
                                                            *context.tensors, "first_stage_model", false,
                                                            vae_version, context.manager);
}

namespace {

// A single name decides here, the modulation weight of the text refiner's block 0. It is the full
// stored name, including the "model.diffusion_model." prefix, so it must not be replaced by a
// converted one.
bool detect_hunyuan_video(const DetectionInput& in) {
    return in.entry_contains(
        {"model.diffusion_model.txt_in.individual_token_refiner.blocks.0.adaLN_modulation.1.weight"});
}

void fill_hunyuan_video_extra(DiffusionParams* params, const DiffusionPassInputs&, const DiffusionStepInputs& step,
                              const ConditionEvaluation& evaluation) {
    const VXCondition& c = *evaluation.condition;
    // The guidance value is passed by address, so the step has to stay alive while the extra is in
    // use. The next sigma is there only if prepare_hunyuan_video_step found one.
    params->extra = HunyuanVideoExtra{&step.guidance, first_non_empty(c.extra_hidden_states), non_empty(c.c_global),
                                      non_empty(step.next_sigma)};
}

// The sigma at step + 1; none past the schedule.
bool prepare_hunyuan_video_step(const DiffusionPassInputs& pass, DiffusionStepInputs* step, std::string*) {
    float sigma = 0.f;
    // Running out of sigmas is no failure here, unlike in the Flux.3 hook: next_sigma is left as
    // it was and the step goes on. With 21 sigmas, step 19 takes entry 20, the last, and step 20
    // finds none. The cast comes before the addition so that the largest int cannot overflow.
    if (sigma_at(pass.sigmas, (int64_t)step->step + 1, &sigma)) {
        step->next_sigma = one_element(sigma);
    }
    return true;
}

} // namespace

constexpr VersionDetection kHunyuanVideoDetection{DetectionPass::Entry, 140, detect_hunyuan_video};
// All four slots are used: the extra's type, the hook that fills it, the hook that looks up the
// next sigma, and the check for absent text features.
constexpr DiffusionStepFill kHunyuanVideoStepFill{&diffusion_extra_kind<HunyuanVideoExtra>,
                                                  fill_hunyuan_video_extra, prepare_hunyuan_video_step,
                                                  missing_text_features};

// The record is assembled on the first call and shared by reference afterwards, so later calls
// cost no rebuild.
const std::vector<ModelDefinition>& hunyuan_video_definitions() {
    static const std::vector<ModelDefinition> definitions = [] {
        ModelDefinition hunyuan_video = model_record(VERSION_HUNYUAN_VIDEO, "Hunyuan Video", build_hunyuan_video);
        hunyuan_video.traits.is_dit                 = true;
        hunyuan_video.traits.is_video               = true;
        hunyuan_video.traits.video_tiny_autoencoder = true;
        hunyuan_video.default_prediction            = VX_PRED_SD3_FLOW;
        hunyuan_video.default_flow_shift            = 7.0f;
        hunyuan_video.default_sample_method         = VX_SAMPLE_METHOD_EULER;
        hunyuan_video.default_scheduler             = VX_SCHEDULER_DISCRETE;
        hunyuan_video.diffusion_model_down_factor   = 1;
        hunyuan_video.latent_channels               = 32;
        hunyuan_video.image_channels                = 3;
        // Sets a builder for the autoencoder apart from build_hunyuan_video, which fills only the
        // conditioner and the diffusion model.
        hunyuan_video.build_autoencoder             = build_hunyuan_video_autoencoder;
        hunyuan_video.detection = kHunyuanVideoDetection;
        hunyuan_video.tensor_names.diffusion_model = HunyuanVideo::convert_dit_name;
        hunyuan_video.step_fill = kHunyuanVideoStepFill;
        // The first frame stands alone and the rest go in fours: 33 frames make 1 + 32 / 4 = 9
        // groups.
        hunyuan_video.traits.latent_frame_grouping = LatentFrameGrouping::FirstThenGroupsOf4;
        hunyuan_video.traits.autoencoder_pixels_per_latent            = 16;
        // Belongs with video_tiny_autoencoder above: it gives the axis order of that autoencoder's
        // data, frames ahead of channels.
        hunyuan_video.traits.tiny_video_layout.frames_before_channels = true;
        hunyuan_video.traits.autoencoder_names_as_stored              = true;
        hunyuan_video.video_latents.prepare = HunyuanVideo::prepare_video_latents;

        return std::vector<ModelDefinition>{hunyuan_video};
    }();
    return definitions;
}
