// The root network of the ZoduRuv-U3 family: patch projections of the video
// and audio latents, the prompt context refiner, the time embedding (one
// column per time pair), the three-axis rotary table, the transformer blocks
// over the packed sequence and the final layer that cuts the video and audio
// predictions back out.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "model/diffusion/minimax_h3/minimax_h3_blocks.h"
#include "model/diffusion/minimax_h3/minimax_h3_config.h"
#include "model/diffusion/minimax_h3/minimax_h3_layout.h"

namespace MiniMaxH3 {

// Graph inputs that carry the time pairs: time features [time_freq_dim, pairs]
// (endpoint features too on two-time models) without a learned table, table
// row indices [pairs] (I32) and fractions [1, pairs] with one.
struct TimeInputs {
    ggml_tensor* features          = nullptr;
    ggml_tensor* endpoint_features = nullptr;
    ggml_tensor* lower             = nullptr;
    ggml_tensor* upper             = nullptr;
    ggml_tensor* fractions         = nullptr;
};

class MiniMaxH3Transformer3DModel : public GGMLBlock {
public:
    Config config;

    explicit MiniMaxH3Transformer3DModel(const Config& config);

    void init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, std::string prefix) override;

    // [text_dim or hidden, n_ctx] -> [hidden, n_ctx]; a context already
    // `hidden` wide passes unchanged.
    ggml_tensor* refine_context(GGMLRunnerContext* ctx, ggml_tensor* context);

    // -> [time_embed_dim, pairs].
    ggml_tensor* time_embedding(GGMLRunnerContext* ctx, const TimeInputs& time);

    // positions [3, n] -> [2, 2, 3·rope_freqs, n].
    ggml_tensor* build_rope(GGMLRunnerContext* ctx, ggml_tensor* positions);

    // video [W, H, T, video_latent_channels], audio [L, 2, audio_latent_channels, 1]
    // or null, condition videos [W_i, H_i, T_i, C], condition audios [L_i, 2, C_a]
    // -> (video prediction [W, H, T, C], audio prediction [L, 2, C_a, 1] or null).
    std::pair<ggml_tensor*, ggml_tensor*> forward(GGMLRunnerContext* ctx, ggml_tensor* video, ggml_tensor* audio,
                                                  ggml_tensor* context,
                                                  const std::vector<ggml_tensor*>& condition_videos,
                                                  const std::vector<ggml_tensor*>& condition_audios,
                                                  ggml_tensor* positions, const TimeInputs& time,
                                                  const PackedSequenceLayout& layout, float t, float sigma_next);
};

// The packed output of one evaluation: the video prediction [W, H, T, C]
// followed along dimension 3 by the audio's values in their own order, padded
// with zeros to whole W·H·T planes -> [W, H, T, C + planes]. Null audio: the
// video alone.
ggml_tensor* merge_av_latents(GGMLRunnerContext* ctx, ggml_tensor* video, ggml_tensor* audio);

} // namespace MiniMaxH3
