// The configuration of the Wan 2.x video transformer: what the stored tensor
// names tell (block counts, image, first-last-frame, speech and control
// parts) and the widths of the released model sizes, which the checkpoints do
// not carry.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "model/common/ggml_block.h"
#include "model/diffusion/video_inputs.h"
#include "registry/vx_version.h"

namespace WAN {

// The released Wan models, told apart by their stored tensor names and the
// version (apply_model_size).
enum class WanVariant {
    Unsized,        // not yet sized by apply_model_size
    T2V_1_3B,       // "Wan2.1-T2V-1.3B"
    I2V_1_3B,       // "Wan2.1-I2V-1.3B": a start image through CLIP vision and the concat input
    VACE_1_3B,      // "Wan2.1-VACE-1.3B": VACE control blocks
    T2V_14B,        // "Wan2.x-T2V-14B"
    I2V_14B,        // "Wan2.1-I2V-14B": a start image through CLIP vision and the concat input
    FLF2V_14B,      // "Wan2.1-FLF2V-14B": first and last frames through CLIP vision and the concat input
    VACE_14B,       // "Wan2.x-VACE-14B": VACE control blocks
    Wan22_I2V_14B,  // "Wan2.2-I2V-14B": a start image through the concat input only
    Wan22_TI2V_5B,  // "Wan2.2-TI2V-5B": a start image as the first latent frame
    Wan22_S2V_14B,  // "Wan2.2-S2V-14B": speech-driven, with a reference image
};

// The model's name ("Wan2.1-T2V-1.3B", ...; "wan" for Unsized).
const char* wan_variant_name(WanVariant variant);

// What the variant takes besides the latent and the text.
VideoInputs wan_video_inputs(WanVariant variant);

struct WanConfig {
    std::string model_type                    = "t2v"; // "t2v", "i2v" (CLIP image tokens) or "s2v"
    std::array<int, 3> patch_size             = {1, 2, 2}; // frames, height, width
    int64_t in_dim                            = 16;
    int64_t dim                               = 2048;
    int64_t ffn_dim                           = 8192;
    int64_t freq_dim                          = 256;
    int64_t text_dim                          = 4096;
    int64_t out_dim                           = 16;
    int64_t num_heads                         = 16;
    int32_t num_layers                        = 32;
    int32_t vace_layers                       = 0;
    int64_t vace_in_channels                  = 96;
    std::map<int32_t, int32_t> vace_layer_map;      // main block -> control block
    int64_t audio_feature_dim                 = 1024;
    int32_t audio_tokens_per_frame            = 4;
    std::vector<int32_t> audio_injection_layers;    // main blocks that take speech tokens
    std::map<int32_t, int32_t> audio_injection_map; // main block -> its place in audio_injection_layers
    bool qk_norm                              = true;
    bool cross_attn_norm                      = true;
    float eps                                 = 1e-6f;
    int64_t flf_pos_embed_tokens              = 0; // first-last-frame models: rows of the image position table
    int32_t rope_theta                        = 10000;
    std::vector<int32_t> axes_dim             = {44, 42, 42}; // frame, row, column
    int64_t pe_head_dim                       = 128;
    WanVariant variant                        = WanVariant::Unsized; // set by apply_model_size

    // Block counts ("blocks.<i>", "vace_blocks.<i>": the highest index plus
    // one) and the model kind from the names under `prefix`; every width keeps
    // its default. Never fails.
    static WanConfig detect_from_weights(const TensorStorageMap& tensor_storage_map, const std::string& prefix);
};

// Sets the widths, input channels and variant of the released model that
// `config` (as detected) and `version` name, and returns that model's name
// (wan_variant_name of the variant: "Wan2.1-T2V-1.3B", ...). Only 30 and 40
// blocks exist; any other count throws std::runtime_error
// "invalid num_layers(<n>) of wan".
std::string apply_model_size(WanConfig& config, VXVersion version);

// Main block -> control block that follows it: with step = num_layers /
// vace_layers, block k·step takes the hint of control block k. More control
// blocks than main blocks, or a main-block count that is not a multiple of
// the control-block count, throws std::runtime_error. Empty for no control
// blocks.
std::map<int32_t, int32_t> vace_schedule(int32_t num_layers, int32_t vace_layers);

} // namespace WAN
