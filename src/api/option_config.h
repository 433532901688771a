// The configuration an option object resolves into: one record per family of
// operations.
#pragma once

#include <cstdint>

#include "core/records/config_records.h"

namespace vx {

// Image upscaler set-up and runs, and the input image of a detailing run.
struct PostprocessConfig {
    Image input_image;
    bool direct_conv  = false;
    int32_t tile_size = 128;
};

struct VideoUpscalerConfig {
    const char* diffusion_model_path = nullptr;
    const char* vae_path             = nullptr;
    int32_t upscale_factor           = 0;
    int32_t n_threads                = 0;
    const char* backend              = nullptr;
    const char* params_backend       = nullptr;
    const char* flash_attn_mode      = nullptr;
    const char* conv_direct_mode     = nullptr;
};

struct VideoUpscaleConfig {
    Image* frames        = nullptr;
    int32_t frame_count  = 0;
    int32_t fps          = 24;
    int64_t seed         = 42;
    int32_t window_size  = 16;
    int32_t chunk_size   = 5; // temporal chunk
};

struct OptConfig {
    ContextConfig context;
    ImageConfig image;
    VideoConfig video;
    PostprocessConfig upscaler;
    VideoUpscalerConfig video_upscaler;
    VideoUpscaleConfig video_upscale;
    ADetailConfig detailer;
};

} // namespace vx
