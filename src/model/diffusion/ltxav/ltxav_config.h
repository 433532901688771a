// The configuration of the LTX audio-video transformer, read from the names
// and shapes of the stored tensors: there is no configuration file.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "model/common/ggml_block.h"

namespace LTXAV {

struct LTXAVConfig {
    // video stream
    int64_t in_channels                 = 128;
    int64_t out_channels                = 128;
    int64_t hidden_size                 = 3840;
    int64_t cross_attention_dim         = 4096;
    int64_t caption_channels            = 3840;
    int64_t num_attention_heads         = 30;
    int64_t attention_head_dim          = 128;
    int64_t num_layers                  = 28;
    float rope_theta                    = 10000.0f;
    std::vector<int32_t> max_positions  = {20, 2048, 2048}; // time, height, width
    int32_t vae_temporal_scale          = 8;
    int32_t vae_height_scale            = 32;
    int32_t vae_width_scale             = 32;
    bool causal_temporal_positions      = true; // latent frame 0 covers pixel frame 0 only
    float timestep_scale_multiplier     = 1000.0f;

    // audio stream
    int64_t audio_in_channels                = 128;
    int64_t audio_out_channels               = 128;
    int64_t audio_hidden_size                = 2048;
    int64_t audio_cross_attention_dim        = 2048;
    int64_t audio_num_attention_heads        = 32; // also of both cross-modal attentions
    int64_t audio_attention_head_dim         = 64;
    std::vector<int32_t> audio_max_positions = {20};
    float av_ca_timestep_scale_multiplier    = 1000.0f;
    int64_t audio_latent_channels            = 8;
    int64_t audio_mel_bins                   = 16;

    // text embedding connectors
    bool has_video_connector              = false;
    int64_t video_connector_dim           = 3840;
    int64_t video_connector_heads         = 30;
    int64_t video_connector_head_dim      = 128;
    int64_t video_connector_layers        = 2;
    int64_t video_connector_registers     = 128;
    bool video_connector_rope_interleaved = false;
    bool video_connector_gated_attention  = false;
    bool has_audio_connector              = false;
    int64_t audio_connector_dim           = 2048;
    int64_t audio_connector_heads         = 32;
    int64_t audio_connector_head_dim      = 64;
    int64_t audio_connector_layers        = 2;
    int64_t audio_connector_registers     = 128;
    bool audio_connector_rope_interleaved = false;
    bool audio_connector_gated_attention  = false;

    // blocks
    bool rope_interleaved                = false; // split-halves rotation when false
    bool use_middle_positions            = true;  // a rotary coordinate is the middle of a token's span
    bool cross_attention_adaln           = false; // modulated text cross-attention and prompt tables
    bool gated_self_attention            = false;
    bool gated_cross_attention           = false;
    bool ff_bias                         = true;
    bool audio_ff_bias                   = true;
    bool has_keyframes_abs_pos_embedding = false;

    // Starts from the defaults and overrides what the tensors under `prefix`
    // ("model.diffusion_model") show; reads only names, the first two extents
    // and the packed 4-bit mark. Never fails: a missing tensor keeps its
    // default, and the block count is 0 when no block is stored.
    static LTXAVConfig detect_from_weights(const TensorStorageMap& tensor_storage_map, const std::string& prefix);

    // (heads, head width) of a stream `width` wide: the hint when it divides
    // the width, else the first of the head widths 128, 96, 80, 64, 48, 40
    // that gives 8 to 64 heads, else 32 heads (of width / 32, rounded down).
    static std::pair<int64_t, int64_t> infer_attention_layout(int64_t width, int64_t head_hint);

    // Empty when every attention's heads times head width is its stream's
    // width; otherwise a message naming the first that is not (a layout such
    // as 32 heads of 3 for a 100-wide stream).
    std::string layout_error() const;
};

// The largest "<marker><index>." index among the names starting with
// `prefix` that contain `marker`, plus one; 0 when none qualifies. An index
// beyond the blocks a model may have throws std::runtime_error.
int64_t count_prefix_blocks(const TensorStorageMap& tensor_storage_map, const std::string& prefix,
                            const std::string& marker);

} // namespace LTXAV
