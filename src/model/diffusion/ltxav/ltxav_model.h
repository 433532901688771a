// The root block of the LTX audio-video transformer: latents to token
// streams, the timestep modulations, the split and refined text contexts,
// the audio-video layers and the projections back to latent layout.
//
// Video latent [W, H, F, C·B] (C = in_channels); audio latent [mel bins,
// frames, latent channels, B]; context [width, tokens] or null.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "model/common/block.h"
#include "model/common/ggml_block.h"
#include "model/diffusion/ltxav/ltxav_config.h"

namespace LTXAV {

class LTXAVModelBlock : public GGMLBlock {
public:
    LTXAVConfig config;

    explicit LTXAVModelBlock(const LTXAVConfig& config);

    // "scale_shift_table" [hidden, 2], "audio_scale_shift_table" [audio
    // hidden, 2] and, when the configuration has it,
    // "keyframes_abs_pos_embedding" [hidden, 1], in the type the catalogue
    // stores them (F32 when it has none).
    void init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, std::string prefix) override;

    // (video output [W, H, F, out_channels·B], audio output in the audio
    // latent's layout or null). Timesteps are one value per sample or per
    // token; a null audio timestep takes the video one. A channel extent
    // that is not a multiple of in_channels, or audio timesteps neither one
    // value nor as many as the video ones, throw std::runtime_error.
    std::pair<ggml_tensor*, ggml_tensor*> forward(GGMLRunnerContext* ctx, ggml_tensor* vx, ggml_tensor* ax,
                                                  ggml_tensor* timestep, ggml_tensor* audio_timestep,
                                                  ggml_tensor* context, ggml_tensor* video_pe, ggml_tensor* audio_pe,
                                                  ggml_tensor* video_cross_pe, ggml_tensor* audio_cross_pe,
                                                  ggml_tensor* video_connector_pe, ggml_tensor* audio_connector_pe);

    // Splits the context into (video context, audio context or null when
    // audio is not wanted) and runs each half through its connector when
    // its width is the connector's. A context as wide as both cross-attention
    // widths together and of 1024 tokens or more is taken as already refined.
    std::pair<ggml_tensor*, ggml_tensor*> preprocess_contexts(GGMLRunnerContext* ctx, ggml_tensor* context,
                                                              ggml_tensor* video_connector_pe,
                                                              ggml_tensor* audio_connector_pe, bool audio_wanted);

    // x [hidden, N, B]: the learned keyframe vector added to the first
    // `tokens_per_frame` tokens of every batch entry -> [hidden, N, B].
    ggml_tensor* apply_keyframes_abs_pos_embedding(GGMLRunnerContext* ctx, ggml_tensor* x, int64_t tokens_per_frame);
};

} // namespace LTXAV
