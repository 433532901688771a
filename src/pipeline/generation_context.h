// What one generation sees of the loaded model: the version record, the
// runners it runs, the random generators, the denoiser, progress and
// cancellation, the per-call switches, the few configuration facts the
// request reads, and the engine operations the pipeline calls (encode,
// decode, condition, sample, LoRA and extension preparation). The request,
// image, video and detailer code take this face instead of the engine, so
// they neither read nor write the engine's members.
//
// A context is made from the engine for one call (inside its execution
// scope) and holds a reference to it: it must not outlive the engine. The
// runner accessors do not own what they return and answer null where the
// loaded model has no such runner.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/execution/backend_assignment.h"
#include "core/records/condition_records.h"
#include "core/records/config_records.h"
#include "core/records/result_records.h"
#include "core/tensor/tensor.h"
#include "registry/ref_image_presets.h"
#include "registry/version_record.h"
#include "veltrix.h"

class AudioVAERunner;
class Conditioner;
class ControlNet;
class Denoiser;
class DiffusionModelRunner;
class FrozenCLIPVisionEmbedder;
class ModelManager;
class RNG;
class VAE;
class VeltrixGGML;
struct EngineBackends;
struct EngineCallSwitches;
struct EngineConditioningState;
struct EngineDenoiser;
struct EngineLoraState;
struct EngineProgress;
struct EngineRunners;
class VXBackendManager;
struct ConditionerParams;
struct SamplingPassRecord;
namespace IPAdapter {
class IPAdapterRunner;
}
namespace Wav2Vec2 {
class Wav2Vec2ModelRunner;
}

namespace vx::pipeline {

class GenerationContext {
public:
    explicit GenerationContext(VeltrixGGML& engine);

    // ---- the loaded model's version (record and traits) ----
    const VersionRecord& version() const;

    // ---- runners (not owned; null where absent) ----
    Conditioner* conditioner() const;
    // The conditioner's shared handle, for caches that tell conditioners apart.
    std::shared_ptr<Conditioner> shared_conditioner() const;
    DiffusionModelRunner* diffusion_model() const;
    DiffusionModelRunner* high_noise_diffusion_model() const;
    // The runner a sampling pass holds: the high-noise model or the main one.
    std::shared_ptr<DiffusionModelRunner> sampling_runner(bool high_noise) const;
    VAE* autoencoder() const;
    VAE* preview_autoencoder() const;
    AudioVAERunner* audio_autoencoder() const;
    Wav2Vec2::Wav2Vec2ModelRunner* audio_encoder() const;
    FrozenCLIPVisionEmbedder* clip_vision() const;
    ControlNet* control_net() const;
    IPAdapter::IPAdapterRunner* ip_adapter() const;
    // Whether control weights are registered (a ControlNet file's or an
    // in-network control branch's).
    bool control_weights_registered() const;
    std::shared_ptr<ModelManager> model_manager() const;
    VXBackendManager& backends() const;
    uint64_t max_graph_vram_bytes_for_module(VXBackendModule module) const;
    int compute_threads() const;

    // ---- random generators ----
    // The generator of the initial noise (the sampler's may be the same object).
    std::shared_ptr<RNG> noise_rng() const;
    // Seeds the noise generator and, when it is another object, the sampler's.
    void seed_generators(int64_t seed);

    // ---- denoiser ----
    Denoiser* denoiser() const;
    // +infinity restores the default shift.
    void set_flow_shift(float shift);
    bool is_flow_denoiser() const;
    float flow_shift() const;

    // ---- progress and cancellation ----
    void report_progress(const char* stage, const char* detail) const;
    void progress_block_done();
    // A new stage with `total` blocks (see vx_set_stage).
    void set_stage(int32_t stage, int32_t total);
    // Changes the block total of the stage under way.
    void set_block_total(int32_t total);
    vx_cancel_mode_t cancel_mode() const;
    // The generation was cancelled as a whole (VX_CANCEL_ALL).
    bool cancelled_all() const;
    void reset_cancel();

    // ---- per-call switches ----
    bool circular_x() const;
    bool circular_y() const;
    // Sets the wrap-around switches only (apply_circular_axes also tells the networks).
    void set_circular_switches(bool x, bool y);
    void apply_circular_axes(bool x, bool y);
    int32_t animatediff_frames() const;
    void set_animatediff_frames(int32_t frames);
    const vx::TilingConfig& vae_tiling() const;
    void set_vae_tiling(const vx::TilingConfig& tiling);

    // ---- configuration facts ----
    // The component files of the configuration in force; null without one.
    const std::map<std::string, std::string>* model_files() const;
    bool has_motion_module() const;
    bool photo_maker_loaded() const;
    // The configured PuLID weights path; null without a configuration.
    const char* pulid_weights_path() const;

    // ---- latent geometry ----
    // Pixels per latent cell, and the network's further down-sampling.
    int get_vae_scale_factor() const;
    int get_diffusion_model_down_factor() const;
    // Channels of the pixels and of the latent.
    int get_image_channels() const;
    int get_latent_channel() const;
    int64_t get_image_seq_len(int width, int height) const;
    // A zero latent [w, h, C, 1], or [w, h, latent frames, C, 1] for a video.
    vx::Tensor<float> generate_init_latent(int width, int height, int frames = 1, bool video = false) const;
    // Frame counts between the video and its latent.
    int align_video_frames(int frames) const;
    int video_frames_to_latent_frames(int frames) const;
    int latent_frames_to_video_frames(int latent_frames) const;

    // ---- first stage ----
    // Whether the tiny autoencoder decodes (or only previews).
    bool uses_tae() const;
    bool tae_preview_only() const;
    vx::Tensor<float> encode_first_stage(const vx::Tensor<float>& pixels);
    vx::Tensor<float> decode_first_stage(const vx::Tensor<float>& latents, bool video = false);
    vx::Tensor<float> decode_audio_latent(const vx::Tensor<float>& latent);

    // ---- conditioning ----
    VXCondition get_learned_condition(const ConditionerParams& params);
    // Fills the IP-Adapter tokens of the image through the engine's cache.
    void calc_ip_adapter_tokens(const vx::Image& image, float strength);
    vx::Tensor<float> get_clip_vision_output(const vx::Tensor<float>& image, bool return_pooled, int clip_skip,
                                             bool zero_image);
    vx::Tensor<float> get_audio_embedding(const vx::Audio& audio);
    RefImageParams resolve_ref_image_params(const char* ref_image_args) const;
    void reset_generation_extensions();
    void prepare_generation_extensions(const vx::PhotoMakerConfig& photomaker, const vx::PuLIDConfig& pulid,
                                       ConditionerParams& params, int sample_steps);
    // True when no ControlNet is loaded.
    bool set_control_type(vx_control_type_t type);

    // ---- LoRA ----
    bool apply_loras(const vx_lora_t* loras, uint32_t count);
    std::vector<std::pair<std::string, bool>> unapplied_loras() const;
    void lora_stat();

    // ---- sampling ----
    vx::Tensor<float> sample(SamplingPassRecord record);

private:
    VeltrixGGML& engine_;
    // The engine's groups a generation reads and sets.
    EngineRunners& runners_;
    EngineBackends& compute_;
    EngineDenoiser& denoising_;
    EngineProgress& progress_;
    EngineCallSwitches& switches_;
    EngineConditioningState& conditioning_;
    EngineLoraState& loras_;
};

} // namespace vx::pipeline
