// LTXAV family registration: its model version record and its builder.
#include "families/model_families.h"

#include <memory>

#include "conditioning/ltxav/ltxav_conditioner.h"
#include "core/execution/backend_manager.h"
#include "families/ltxav/scheduler.h"
#include "families/ltxav/timesteps.h"
#include "families/ltxav/video_latents.h"
#include "model/diffusion/ltxav/ltxav.h"
#include "model/vae/ltxav/ltxav_audio_vae_runner.h"
#include "model/vae/ltxav/ltxav_video_vae_runner.h"

// The Gemma conditioner with its text projection on the text-encoder
// back-end, the audio-video transformer on the diffusion back-end. The video
// and audio autoencoders are built by the builders below, which the record
// names.
bool build_ltxav(const vx::model_builders::Context& context, const TokenizerConfig& tokenizers,
                 vx::model_builders::CoreRunners& runners) {
    runners.conditioner = std::make_shared<LTXAVEmbedder>(context.backends->runtime_backend(VX_BACKEND_MODULE_TE),
                                                          *context.tensors, "text_encoders.llm",
                                                          "text_embedding_projection", context.manager, tokenizers);
    // The runner gets no model_args, unlike the Flux runner in build_longcat, so those of the
    // config play no part in building it.
    runners.diffusion_model =
        std::make_shared<LTXAV::LTXAVRunner>(context.backends->runtime_backend(VX_BACKEND_MODULE_DIFFUSION),
                                            *context.tensors, "model.diffusion_model", context.manager);
    return true;
}

// The options are ignored. The runner gets vae_version, not context.version, so the autoencoder's
// version can differ from that of the main model.
std::shared_ptr<VAE> build_ltx_video_autoencoder(const vx::model_builders::Context& context,
                                                 const vx::model_builders::VAEOptions&, VXVersion vae_version) {
    return std::make_shared<LTXAVVAE::LTXVideoVAERunner>(context.backends->runtime_backend(VX_BACKEND_MODULE_VAE),
                                                       *context.tensors, "first_stage_model", false, vae_version,
                                                       context.manager);
}

// Also the audio codec of every version without one of its own.
std::shared_ptr<AudioVAERunner> build_ltx_audio_autoencoder(const vx::model_builders::Context& context) {
    return std::make_shared<LTXAV::LTXAudioVAERunner>(context.backends->runtime_backend(VX_BACKEND_MODULE_VAE),
                                                     *context.tensors, "", context.manager);
}

namespace {

// The adaptive norm shared with PixArt, which ranks before.
bool detect_ltxav(const DetectionInput& in) {
    return in.entry_contains({"model.diffusion_model.adaln_single.emb.timestep_embedder.linear_1.bias"});
}

// LTXAVExtra is filled by position, so the order of these values must follow the struct's fields.
// The timesteps come from the current step, while the audio length, frame rate and positions
// belong to the whole pass.
void fill_ltxav_extra(DiffusionParams* params, const DiffusionPassInputs& pass, const DiffusionStepInputs& step,
                      const ConditionEvaluation&) {
    params->extra = LTXAVExtra{nullptr, non_empty(step.video_timesteps), pass.audio_length, pass.fps,
                               non_empty(pass.video_positions)};
}

} // namespace

// The rank matters because PixArt files hold the tested tensor too: tried ahead of PixArt, this
// test would claim them. One name decides, so the Entry pass is enough.
constexpr VersionDetection kLTXAVDetection{DetectionPass::Entry, 250, detect_ltxav};
// The kind and the filler must name the same struct type. The cell_timesteps member is not set
// here but on the record's own copy.
constexpr DiffusionStepFill kLTXAVStepFill{&diffusion_extra_kind<LTXAVExtra>, fill_ltxav_extra};

const std::vector<ModelDefinition>& ltxav_definitions() {
    static const std::vector<ModelDefinition> definitions = [] {
        ModelDefinition ltxav = model_record(VERSION_LTXAV, "LTXAV", build_ltxav);
        ltxav.traits.is_dit                 = true;
        ltxav.traits.is_video               = true;
        ltxav.latent_projection             = &LTXAV::latent_projection;
        ltxav.traits.video_tiny_autoencoder = true;
        ltxav.default_prediction            = VX_PRED_FLUX_FLOW;
        // LTX2Scheduler does not use this shift; it works out its own from the token count and
        // ignores t_to_sigma.
        ltxav.default_flow_shift            = 2.37f;
        ltxav.default_sample_method         = VX_SAMPLE_METHOD_EULER;
        ltxav.default_scheduler             = VX_SCHEDULER_LTX2;
        ltxav.diffusion_model_down_factor   = 1;
        // The preview table behind latent_projection has one row per channel, so its 128 rows and
        // this count must change together.
        ltxav.latent_channels               = 128;
        ltxav.image_channels                = 3;
        ltxav.build_autoencoder             = build_ltx_video_autoencoder;
        ltxav.detection = kLTXAVDetection;
        ltxav.step_fill = kLTXAVStepFill;
        // Gives the default scheduler chosen above its builder.
        ltxav.denoising.schedulers = {{VX_SCHEDULER_LTX2, "get_sigmas with LTX2 scheduler", LTXAV::build_scheduler}};
        // The first latent frame stands for one pixel frame and each later one for 8, so 121
        // frames make 1 + 120 / 8 = 16 latent frames. build_video_positions lays out its time
        // spans by the same rule.
        ltxav.traits.latent_frame_grouping = LatentFrameGrouping::FirstThenGroupsOf8;
        // A 768x512 picture has a latent of 24x16 cells.
        ltxav.traits.autoencoder_pixels_per_latent            = 32;
        ltxav.traits.tiny_video_layout.frames_before_channels = true;
        ltxav.video_latents.prepare = LTXAV::prepare_video_latents;
        ltxav.traits.masked_model_input    = true;
        // Must stay below the assignment of kLTXAVStepFill, which replaces the whole struct and
        // would drop this pointer.
        ltxav.step_fill.cell_timesteps     = LTXAV::cell_timesteps;
        ltxav.traits.schedule_spans_latent_frames = true;
        ltxav.video_latents.unpack_audio = LTXAV::unpack_audio_latent;
        ltxav.video_latents.check_hires  = LTXAV::check_video_hires;
        ltxav.video_latents.upscale      = LTXAV::upscale_video_latent;
        // fit_upscaled can change the audio length and stores the new one in audio_latent_frames.
        // refine splits the packed latent by that number, so it has to run after the fit.
        ltxav.video_latents.fit_upscaled = LTXAV::fit_upscaled_video;
        ltxav.video_latents.refine       = LTXAV::refine_image_conditioning;

        return std::vector<ModelDefinition>{ltxav};
    }();
    return definitions;
}
