// Plain configuration records of the diffusion engine, with their defaults.
//
// Option objects resolve into these records: the defaults below first, then
// every key that was set writes the member named after the key's last segment.
// The records own nothing: texts are borrowed C strings (null or empty: not
// set) and lists a borrowed pointer with a count; whoever filled a record
// keeps the pointed-at storage alive while it is used. A float of +infinity
// means "not set", and an enumeration's count value "not chosen".
#pragma once

#include <cstdint>
#include <limits>

#include "core/records/result_records.h"
#include "veltrix.h"

namespace vx {

constexpr float kFloatNotSet = std::numeric_limits<float>::infinity();

// Context creation ("model_path", "n_threads", ...).
struct ContextConfig {
    const char* model_path                      = nullptr; // main file, read with an empty name prefix
    const char* clip_l_path                     = nullptr;
    const char* clip_g_path                     = nullptr;
    const char* clip_vision_path                = nullptr;
    const char* t5xxl_path                      = nullptr;
    const char* llm_path                        = nullptr;
    const char* llm_vision_path                 = nullptr;
    const char* diffusion_model_path            = nullptr; // stand-alone diffusion model
    const char* high_noise_diffusion_model_path = nullptr;
    const char* uncond_diffusion_model_path     = nullptr;
    const char* embeddings_connectors_path      = nullptr;
    const char* vae_path                        = nullptr;
    const char* audio_vae_path                  = nullptr;
    const char* audio_encoder_path              = nullptr; // speech encoder
    const char* taesd_path                      = nullptr; // tiny autoencoder
    const char* control_net_path                = nullptr;
    const char* ip_adapter_path                 = nullptr;
    const char* motion_module_path              = nullptr;
    const vx_embedding_t* embeddings            = nullptr; // "embeddings"
    uint32_t embedding_count                    = 0;
    const char* photo_maker_path                = nullptr;
    const char* pulid_weights_path              = nullptr;
    const char* tensor_type_rules               = nullptr; // per-tensor weight types, applied with wtype
    int32_t n_threads                           = vx_get_num_physical_cores(); // below 1: the physical cores
    vx_type_t wtype                             = VX_TYPE_COUNT;   // keep the stored types
    vx_rng_type_t rng_type                         = VX_RNG_CUDA;
    vx_rng_type_t sampler_rng_type                 = VX_RNG_TYPE_COUNT;  // share the noise generator
    vx_prediction_t prediction                     = VX_PREDICTION_COUNT; // detect from the model
    vx_lora_apply_mode_t lora_apply_mode           = VX_LORA_APPLY_AUTO;
    bool enable_mmap                            = false;
    bool flash_attn                             = false;
    bool diffusion_flash_attn                   = false;
    bool tae_preview_only                       = false;
    bool diffusion_conv_direct                  = false;
    bool vae_conv_direct                        = false;
    bool force_sdxl_vae_conv_scale              = false;
    vx_vae_format_t vae_format                  = VX_VAE_FORMAT_AUTO;
    const char* max_vram                        = nullptr; // per-device graph memory budgets
    bool disable_prefetch                       = false;
    bool eager_load                             = false;
    const char* backend                         = nullptr; // compute back-end per module
    const char* params_backend                  = nullptr; // weight back-end per module
    const char* split_mode                      = nullptr;
    bool auto_fit                               = true;    // only while params_backend is empty
    const char* rpc_servers                     = nullptr;
    const char* model_args                      = nullptr; // key=value for the family's runner
    bool disable_segmented_compute              = false;
    bool batched_cfg                            = true;
    float linear_scale                          = 0.0f;    // 0: the model's default
    float attn_scale                            = 0.0f;
    const char* tokenizer                       = nullptr; // external tokenizer assignment
    bool sage_attn                              = false;
    int32_t conditioning_cache_size             = 4;
    int32_t ipa_cache_size                      = 4;
    const char* flash_attn_mode                 = nullptr; // per module: on, off or automatic
    const char* conv_direct_mode                = nullptr;
};

// Skip-layer guidance ("sample.guidance.slg.").
struct SLGConfig {
    int* layers          = nullptr; // block indices skipped in the extra pass
    uint64_t layer_count = 0;
    float layer_start    = 0.01f; // fraction of the steps where skipping starts
    float layer_end      = 0.2f;
    float scale          = 0.0f;
};

// "sample.guidance." The request resolves this record in place and every
// sampling pass reads it from there (through its plan); no later stage keeps
// a copy with a default of its own.
struct GuidanceConfig {
    // The text guidance scale, 7 unless set. A step takes the entry of the
    // "guidance_schedule" sample argument when it has one (a short schedule is
    // padded with this value), else this value. At 1 a model without image
    // guidance evaluates no negative condition.
    float txt_cfg            = 7.0f;
    // The image guidance scale. Unset, or on a model without image
    // guidance, it resolves to 1; a UNet edit model run without a reference
    // image takes txt_cfg.
    float img_cfg            = kFloatNotSet;
    float distilled_guidance = 3.5f;
    SLGConfig slg;
};

// "sample." (and the video's "high_noise_sample.").
struct SampleConfig {
    GuidanceConfig guidance;
    vx_scheduler_t scheduler     = VX_SCHEDULER_COUNT;     // the default for method and model
    vx_sample_method_t method    = VX_SAMPLE_METHOD_COUNT; // the model's default
    int32_t steps             = 20;
    float eta                 = kFloatNotSet;
    int32_t shifted_timestep  = 0;
    float* sigmas             = nullptr; // custom schedule: empty, or strictly decreasing ending in 0
    int32_t sigma_count       = 0;
    float flow_shift          = kFloatNotSet;
    const char* args          = nullptr; // key=value sampler arguments
};

// Step-cache settings ("cache." keys). The reuse threshold left at +infinity
// means: the default of the chosen cache.
struct CacheConfig {
    vx_cache_mode_t mode            = VX_CACHE_DISABLED;
    float reuse_threshold           = std::numeric_limits<float>::infinity();
    float start_percent             = 0.15f;
    float end_percent               = 0.95f;
    float error_decay_rate          = 1.0f;
    bool use_relative_threshold     = true;
    bool reset_error_on_compute     = true;
    int fn_compute_blocks           = 8;
    int bn_compute_blocks           = 0;
    float residual_diff_threshold   = 0.08f;
    int max_warmup_steps            = 8;
    int max_cached_steps            = -1;
    int max_continuous_cached_steps = -1;
    int taylorseer_n_derivatives    = 1;
    int taylorseer_skip_interval    = 1;
    const char* scm_mask            = nullptr; // comma-separated ints
    bool scm_policy_dynamic         = true;
    float spectrum_w                = 0.4f;
    int spectrum_m                  = 3;
    float spectrum_lam              = 1.0f;
    int spectrum_window_size        = 2;
    float spectrum_flex_window      = 0.5f;
    int spectrum_warmup_steps       = 4;
    float spectrum_stop_percent     = 0.9f;
};

// Second pass at a larger size ("hires.").
struct HiresConfig {
    bool enabled                 = false;
    vx_hires_upscaler_t upscaler = VX_HIRES_UPSCALER_LATENT;
    const char* model_path       = nullptr; // upscaler model of VX_HIRES_UPSCALER_MODEL
    float scale                  = 2.0f;
    int32_t target_width         = 0; // 0: not set
    int32_t target_height        = 0;
    int32_t steps                = 0; // 0: not set
    float denoising_strength     = 0.7f;
    int32_t upscale_tile_size    = 128;
    float* sigmas                = nullptr;
    int32_t sigma_count          = 0;
};

// Autoencoder tiling settings ("vae_tiling." keys).
struct TilingConfig {
    bool enabled                  = false; // tile spatially
    bool temporal_tiling          = false; // also tile along time
    int tile_size_w               = 0;     // tile size in image pixels; 0 lets the autoencoder choose
    int tile_size_h               = 0;
    float target_overlap          = 0.5f;  // overlap as a fraction of a tile
    float rel_size_w              = 0.0f;  // relative tile size; 0: the absolute sizes apply
    float rel_size_h              = 0.0f;
    const char* extra_tiling_args = nullptr; // key=value items, e.g. temporal window settings
};

// "photomaker." (image only).
struct PhotoMakerConfig {
    Image* id_images          = nullptr;
    int32_t id_image_count    = 0;
    const char* id_embed_path = nullptr;
    float style_strength      = 20.0f;
};

// "pulid." (image only).
struct PuLIDConfig {
    const char* id_embedding_path = nullptr;
    float id_weight               = 1.0f;
};

// "image_preprocess."
struct ImagePreprocessConfig {
    const char* rules = nullptr;
};

// One reference video of a request: its frames, rate and optional soundtrack
// (absent when `audio.samples` is null).
struct ReferenceVideo {
    Image* frames       = nullptr;
    int32_t frame_count = 0;
    int32_t fps         = 0;
    Audio audio;
};

// One image generation (also the record of a detailing pass).
struct ImageConfig {
    const vx_lora_t* loras        = nullptr;
    uint32_t lora_count           = 0;
    const char* prompt            = nullptr;
    const char* negative_prompt   = nullptr;
    int32_t clip_skip             = -1;
    Image init_image;
    Image* ref_images             = nullptr;
    int32_t ref_image_count       = 0;
    const char* ref_image_args    = "";
    Image mask_image;
    int32_t width                 = 512;
    int32_t height                = 512;
    SampleConfig sample;
    float strength                = 0.75f;
    int64_t seed                  = -1; // negative: a random seed
    int32_t batch_count           = 1;
    Image control_image;
    float control_strength        = 0.9f;
    Image ip_adapter_image;
    float ip_adapter_strength     = 1.0f;
    PhotoMakerConfig photomaker;
    PuLIDConfig pulid;
    TilingConfig vae_tiling;
    CacheConfig cache;
    HiresConfig hires;
    int32_t qwen_image_layers     = 3;
    bool circular_x               = false;
    bool circular_y               = false;
    ImagePreprocessConfig image_preprocess;
    vx_control_type_t control_type = VX_CONTROL_NONE;
};

// The high-noise pass of a video leaves its step count (-1) to the request
// resolution.
inline SampleConfig high_noise_sample_defaults() {
    SampleConfig sample;
    sample.steps = -1;
    return sample;
}

// One video generation.
struct VideoConfig {
    const vx_lora_t* loras        = nullptr;
    uint32_t lora_count           = 0;
    const char* prompt            = nullptr;
    const char* negative_prompt   = nullptr;
    int32_t clip_skip             = 0;
    Image init_image;
    Image end_image;
    Image* ref_images             = nullptr;
    int32_t ref_image_count       = 0;
    ReferenceVideo* ref_videos    = nullptr;
    int32_t ref_video_count       = 0;
    Audio* ref_audios             = nullptr;
    int32_t ref_audio_count       = 0;
    Image* control_frames         = nullptr;
    int32_t control_frame_count   = 0;
    int32_t width                 = 512;
    int32_t height                = 512;
    SampleConfig sample;
    SampleConfig high_noise_sample = high_noise_sample_defaults();
    float moe_boundary            = 0.875f;
    float strength                = 0.75f;
    int64_t seed                  = -1;
    int32_t video_frames          = 6;
    int32_t fps                   = 16;
    float vace_strength           = 1.0f;
    TilingConfig vae_tiling;
    CacheConfig cache;
    HiresConfig hires;
    bool circular_x               = false;
    bool circular_y               = false;
    ImagePreprocessConfig image_preprocess;
    const char* ref_image_args    = "";
};

// The prompts and extra arguments of a detailing run (the detailer option group).
struct ADetailConfig {
    const char* prompt          = nullptr;
    const char* negative_prompt = nullptr;
    const char* extra_args      = nullptr;
    int32_t     detection_limit = 0; // most detections one pass redraws; 0: as many as max_detections allows
};

// The first failed cross-field check of a resolved record: the option key it
// is reported under and the message.
struct ConfigProblem {
    const char* key     = nullptr;
    const char* message = nullptr;
};

// Checks between fields that no single key's range can express. True when all
// hold; otherwise false with the first failure in `problem` (may be null).
bool check_cross_fields(const ImageConfig& config, ConfigProblem* problem);
bool check_cross_fields(const VideoConfig& config, ConfigProblem* problem);

} // namespace vx
