// The generation's face of the engine (see generation_context.h): each
// method forwards to the engine's member or operation.
#include "pipeline/generation_context.h"

#include "model/diffusion/control.h"
#include "pipeline/diffusion_engine.h"
#include "pipeline/diffusion_engine_internals.h"

namespace vx::pipeline {

// Gives generation code one access point to the engine's state without a copy of its own. The
// constructor binds the engine's groups once; later calls read or write a group directly, or go
// through engine_ for operations the engine itself carries out. Setters therefore change the
// engine, and their effect outlasts this object. The engine must outlive the context, and so must
// anything obtained here as a reference or raw pointer into it.
GenerationContext::GenerationContext(VeltrixGGML& engine)
        : engine_(engine), runners_(EngineInternals::runners(engine)), compute_(EngineInternals::compute(engine)),
          denoising_(EngineInternals::denoising(engine)), progress_(EngineInternals::progress(engine)),
          switches_(EngineInternals::switches(engine)), conditioning_(EngineInternals::conditioning(engine)),
          loras_(EngineInternals::loras(engine)) {}

const VersionRecord& GenerationContext::version() const { return runners_.version; }

// ---- runners ----

Conditioner* GenerationContext::conditioner() const { return runners_.cond_stage_model.get(); }
// Shares ownership, so the conditioner stays alive for the holder even if the engine replaces its
// own pointer; the raw pointer from conditioner() gives no such hold.
std::shared_ptr<Conditioner> GenerationContext::shared_conditioner() const { return runners_.cond_stage_model; }
// This and the other raw runner pointers are null when the component does not exist, and they
// dangle once the engine drops the runner, so fetch them again after a model change.
DiffusionModelRunner* GenerationContext::diffusion_model() const { return runners_.diffusion_model.get(); }
DiffusionModelRunner* GenerationContext::high_noise_diffusion_model() const {
    return runners_.high_noise_diffusion_model.get();
}
std::shared_ptr<DiffusionModelRunner> GenerationContext::sampling_runner(bool high_noise) const {
    // There is no fallback to the main network: asking for high noise without such a model gives
    // null. The shared pointer keeps the chosen runner alive while the caller holds it.
    return high_noise ? runners_.high_noise_diffusion_model : runners_.diffusion_model;
}
VAE* GenerationContext::autoencoder() const { return runners_.first_stage_model.get(); }
VAE* GenerationContext::preview_autoencoder() const { return runners_.preview_vae.get(); }
AudioVAERunner* GenerationContext::audio_autoencoder() const { return runners_.audio_vae.get(); }
Wav2Vec2::Wav2Vec2ModelRunner* GenerationContext::audio_encoder() const { return runners_.audio_encoder.get(); }
FrozenCLIPVisionEmbedder* GenerationContext::clip_vision() const { return runners_.clip_vision.get(); }
ControlNet* GenerationContext::control_net() const { return runners_.control_net.get(); }
IPAdapter::IPAdapterRunner* GenerationContext::ip_adapter() const { return runners_.ip_adapter.get(); }
bool GenerationContext::control_weights_registered() const { return runners_.control_weights_registered(); }
std::shared_ptr<ModelManager> GenerationContext::model_manager() const { return runners_.model_manager; }
// The reference is mutable although the method is const; const here protects the context's
// bindings and not the engine's state behind them.
VXBackendManager& GenerationContext::backends() const { return compute_.backends; }
uint64_t GenerationContext::max_graph_vram_bytes_for_module(VXBackendModule module) const {
    return compute_.max_graph_vram_bytes_for_module(module);
}
int GenerationContext::compute_threads() const { return compute_.n_threads; }

// ---- random generators ----

std::shared_ptr<RNG> GenerationContext::noise_rng() const { return denoising_.rng; }

void GenerationContext::seed_generators(int64_t seed) {
    // The noise generator must exist, as it is used without a check. A negative seed wraps modulo
    // 2^64, so -1 becomes 18446744073709551615 and still gives a repeatable start.
    denoising_.rng->manual_seed(static_cast<uint64_t>(seed));
    // The pointers are compared because both may name one object, which is then seeded once. A
    // separate sampler generator gets the same seed, so one number fixes the start of both.
    if (denoising_.sampler_rng && denoising_.sampler_rng != denoising_.rng) {
        denoising_.sampler_rng->manual_seed(static_cast<uint64_t>(seed));
    }
}

// ---- denoiser ----

Denoiser* GenerationContext::denoiser() const { return denoising_.denoiser.get(); }
// Goes through the engine because the group's own set_flow_shift also needs a Source with the
// version and model manager, which this class does not put together.
void GenerationContext::set_flow_shift(float shift) { engine_.set_flow_shift(shift); }
bool GenerationContext::is_flow_denoiser() const { return denoising_.is_flow_denoiser(); }
// Holds the last shift stored for a flow denoiser. Other denoisers do not update it, so read it
// together with is_flow_denoiser.
float GenerationContext::flow_shift() const { return denoising_.flow_shift; }

// ---- progress and cancellation ----

void GenerationContext::report_progress(const char* stage, const char* detail) const {
    progress_.report_progress(stage, detail);
}
void GenerationContext::progress_block_done() { progress_.progress_block_done(); }
// Zeroes the finished-block count, so it has to come before the progress_block_done calls of that
// stage.
void GenerationContext::set_stage(int32_t stage, int32_t total) { progress_.set_stage(stage, total); }
// Unlike set_stage, this keeps the finished count and does not publish; the new total goes out
// with the next publish, such as the one in progress_block_done.
void GenerationContext::set_block_total(int32_t total) { progress_.progress.total = total; }
vx_cancel_mode_t GenerationContext::cancel_mode() const { return progress_.get_cancel_flag(); }
// True for VX_CANCEL_ALL alone; code that must react to another mode has to test cancel_mode
// itself. Each call loads the flag again, so repeated tests notice a request that arrives midway.
bool GenerationContext::cancelled_all() const { return cancel_mode() == VX_CANCEL_ALL; }
// Discards a request that is already pending, so calling it in the middle of a generation would
// lose a cancel.
void GenerationContext::reset_cancel() { progress_.reset_cancel_flag(); }

// ---- per-call switches ----

bool GenerationContext::circular_x() const { return switches_.circular_x; }
bool GenerationContext::circular_y() const { return switches_.circular_y; }
// Only stores the two flags; apply_circular_axes is a separate call that hands its own arguments
// to the engine.
void GenerationContext::set_circular_switches(bool x, bool y) {
    switches_.circular_x = x;
    switches_.circular_y = y;
}
void GenerationContext::apply_circular_axes(bool x, bool y) { engine_.apply_circular_axes(x, y); }
int32_t GenerationContext::animatediff_frames() const { return switches_.animatediff_frames; }
void GenerationContext::set_animatediff_frames(int32_t frames) { switches_.animatediff_frames = frames; }
// This is the engine's live setting, not a snapshot. To restore it after set_vae_tiling, take a
// copy first, since a kept reference would show the new value.
const vx::TilingConfig& GenerationContext::vae_tiling() const { return switches_.vae_tiling; }
void GenerationContext::set_vae_tiling(const vx::TilingConfig& tiling) { switches_.vae_tiling = tiling; }

// ---- configuration facts ----

const std::map<std::string, std::string>* GenerationContext::model_files() const {
    // Points into the model configuration, so it is null before one exists and invalid after that
    // configuration is replaced.
    return runners_.model_config ? &runners_.model_config->models : nullptr;
}
bool GenerationContext::has_motion_module() const { return engine_.has_motion_module(); }
bool GenerationContext::photo_maker_loaded() const {
    return runners_.model_config != nullptr && runners_.model_config->photo_maker_loaded;
}
const char* GenerationContext::pulid_weights_path() const {
    // The text belongs to the configuration, so the pointer must not be kept beyond its life; null
    // here means there is no configuration.
    return runners_.model_config != nullptr ? runners_.model_config->pulid_weights_path : nullptr;
}

// ---- latent geometry ----

int GenerationContext::get_vae_scale_factor() const { return runners_.get_vae_scale_factor(); }
int GenerationContext::get_diffusion_model_down_factor() const { return runners_.get_diffusion_model_down_factor(); }
int GenerationContext::get_image_channels() const { return runners_.get_image_channels(); }
int GenerationContext::get_latent_channel() const { return runners_.get_latent_channel(); }
int64_t GenerationContext::get_image_seq_len(int width, int height) const {
    return runners_.get_image_seq_len(width, height);
}
vx::Tensor<float> GenerationContext::generate_init_latent(int width, int height, int frames, bool video) const {
    return runners_.generate_init_latent(width, height, frames, video);
}
// Not an exact inverse of latent_frames_to_video_frames: in groups of 4, 83 frames give 21 latent
// frames, which give back 81. Passing the count through align_video_frames first makes the round
// trip exact for positive counts.
int GenerationContext::video_frames_to_latent_frames(int frames) const {
    return runners_.video_frames_to_latent_frames(frames);
}
int GenerationContext::latent_frames_to_video_frames(int latent_frames) const {
    return runners_.latent_frames_to_video_frames(latent_frames);
}
int GenerationContext::align_video_frames(int frames) const { return runners_.align_video_frames(frames); }
bool GenerationContext::uses_tae() const { return runners_.uses_tae(); }
bool GenerationContext::tae_preview_only() const { return runners_.tae_preview_only(); }

// ---- first stage ----

vx::Tensor<float> GenerationContext::encode_first_stage(const vx::Tensor<float>& pixels) {
    return engine_.encode_first_stage(pixels);
}
vx::Tensor<float> GenerationContext::decode_first_stage(const vx::Tensor<float>& latents, bool video) {
    return engine_.decode_first_stage(latents, video);
}
vx::Tensor<float> GenerationContext::decode_audio_latent(const vx::Tensor<float>& latent) {
    return engine_.decode_audio_latent(latent);
}

// ---- conditioning ----

VXCondition GenerationContext::get_learned_condition(const ConditionerParams& params) {
    return engine_.get_learned_condition(params);
}
void GenerationContext::calc_ip_adapter_tokens(const vx::Image& image, float strength) {
    // Nothing is returned: the work goes to the conditioning group's ipa_cache, which receives the
    // engine as an argument.
    conditioning_.ipa_cache.calc_ipa_tensors(engine_, image, strength);
}
vx::Tensor<float> GenerationContext::get_clip_vision_output(const vx::Tensor<float>& image, bool return_pooled,
                                                            int clip_skip, bool zero_image) {
    return engine_.get_clip_vision_output(image, return_pooled, clip_skip, zero_image);
}
vx::Tensor<float> GenerationContext::get_audio_embedding(const vx::Audio& audio) {
    return engine_.get_audio_embedding(audio);
}
RefImageParams GenerationContext::resolve_ref_image_params(const char* ref_image_args) const {
    return engine_.resolve_ref_image_params(ref_image_args);
}
void GenerationContext::reset_generation_extensions() { engine_.reset_generation_extensions(); }
// params is passed by mutable reference, so preparation can change it. A condition that should
// reflect those changes has to be computed afterwards, from the same object.
void GenerationContext::prepare_generation_extensions(const vx::PhotoMakerConfig& photomaker,
                                                      const vx::PuLIDConfig& pulid, ConditionerParams& params,
                                                      int sample_steps) {
    engine_.prepare_generation_extensions(photomaker, pulid, params, sample_steps);
}
bool GenerationContext::set_control_type(vx_control_type_t type) {
    // Having no ControlNet counts as success, and the short circuit also avoids the null pointer.
    // False means that a loaded ControlNet did not accept the type.
    return runners_.control_net == nullptr || runners_.control_net->set_control_type(type);
}

// ---- LoRA ----

bool GenerationContext::apply_loras(const vx_lora_t* loras, uint32_t count) {
    return engine_.apply_loras(loras, count);
}
// Describes the latest application, so read it after apply_loras and before the next one. The list
// is a copy and stays valid afterwards.
std::vector<std::pair<std::string, bool>> GenerationContext::unapplied_loras() const {
    return loras_.unapplied_loras();
}
void GenerationContext::lora_stat() { loras_.lora_stat(); }

// ---- sampling ----

vx::Tensor<float> GenerationContext::sample(SamplingPassRecord record) { return engine_.sample(std::move(record)); }

} // namespace vx::pipeline
