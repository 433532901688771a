// The family records of a diffusion-network evaluation: the inputs one model
// family needs beyond the common fields of DiffusionParams. Every pointer is
// const and non-owning, and null when its source is empty, unless a field says
// otherwise.
#pragma once

#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "core/tensor/tensor.h"

struct MiniMaxH3ReferenceBlock;

// UNet versions, SVD included.
struct UNetExtra {
    // Frames of a video input; -1 means the input's fourth extent.
    int32_t num_video_frames                       = -1;
    const std::vector<vx::Tensor<float>>* controls = nullptr; // ControlNet residuals; null: none
    float control_strength                         = 0.f;
    const vx::Tensor<float>* ip_adapter_tokens     = nullptr;
    float ip_adapter_strength                      = 1.f;
};

// SD3.x and MOSS-Image: transformer blocks to skip in this evaluation.
struct SkipLayerExtra {
    const std::vector<int>* skip_layers = nullptr;
};

// The Flux family.
struct FluxExtra {
    const vx::Tensor<float>* guidance   = nullptr; // one element: the distilled guidance
    const std::vector<int>* skip_layers = nullptr;
    const vx::Tensor<float>* pulid_id   = nullptr; // PuLID identity embedding
    float pulid_id_weight               = 1.f;
};

// Flux.3: the noise level the step moves to.
struct Flux3Extra {
    const vx::Tensor<float>* target_timestep = nullptr; // one element
};

// Anima: the token ids and weights of the text adapter.
struct AnimaExtra {
    const vx::Tensor<int>* target_input_ids = nullptr;
    const vx::Tensor<float>* target_weights = nullptr;
};

// Qwen Image 2.1.
struct QwenImage21Extra {
    const vx::Tensor<int>* input_ids = nullptr; // set even when the tensor is empty
    uint64_t prefix_cache_id         = 0;       // 0: no prefix caching
};

// Wan 2.x.
struct WanExtra {
    const vx::Tensor<float>* vace_context = nullptr;
    float vace_strength                   = 1.f;
    const vx::Tensor<float>* audio_embed  = nullptr; // driving audio of speech-to-video
};

// HiDream O1.
struct HiDreamO1Extra {
    const vx::Tensor<int>* input_ids   = nullptr;
    const vx::Tensor<int>* input_pos   = nullptr;
    const vx::Tensor<int>* token_types = nullptr;
    const vx::Tensor<int>* output_mask = nullptr; // first non-zero entry: where image tokens begin
    const std::vector<std::pair<int32_t, vx::Tensor<float>>>* image_embeds = nullptr;
};

// LTX audio-video.
struct LTXAVExtra {
    const vx::Tensor<float>* audio_latent    = nullptr; // null: taken from x's channels beyond the video
    const vx::Tensor<float>* video_timesteps = nullptr; // per-token timesteps under a denoise mask
    int32_t audio_length                     = 0;
    float fps                                = 0.f; // 0 or negative: 24
    const vx::Tensor<float>* video_positions = nullptr;
};

// ZoduRuv-U3 video and image versions.
struct MiniMaxH3Extra {
    const vx::Tensor<int>* int_input_a                           = nullptr;
    const vx::Tensor<int>* int_input_b                           = nullptr;
    const std::vector<vx::Tensor<float>>* conditions             = nullptr;
    const std::vector<MiniMaxH3ReferenceBlock>* reference_blocks = nullptr;
    int32_t audio_length                                         = 0;
    float sampling_shift                                         = 12.f;
    float model_shift                                            = 3.f;
    float sigma_next = std::numeric_limits<float>::quiet_NaN(); // NaN: no step endpoint
};

// MiniT2I: the text padding mask.
struct MiniT2IExtra {
    const vx::Tensor<float>* mask = nullptr;
};

// SenseNova U1.5: the prompt token ids.
struct SenseNovaU1Extra {
    const vx::Tensor<int>* input_ids = nullptr;
};

// Hunyuan Video.
struct HunyuanVideoExtra {
    const vx::Tensor<float>* guidance      = nullptr; // one element: the distilled guidance
    const vx::Tensor<float>* byt5_features = nullptr;
    const vx::Tensor<float>* image_embed   = nullptr;
    const vx::Tensor<float>* next_sigma    = nullptr; // one element; null past the schedule
};

// LLaDA-Image.
struct LLaDAImageExtra {
    const vx::Tensor<float>* sigvq_features = nullptr;
};

// Ming-Image: the query condition.
struct MingImageExtra {
    const vx::Tensor<float>* query = nullptr;
};

// Z-Image with a control image.
struct ZImageExtra {
    const vx::Tensor<float>* control_latent = nullptr;
    float control_strength                  = 0.f;
};
