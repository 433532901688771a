// The Wan 2.x video transformer: patch tokens of (1, 2, 2) latent cells, a
// text (and CLIP image) context, modulated transformer blocks and a head
// that turns the tokens back into a latent.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "model/common/ggml_block.h"
#include "model/diffusion/wan/wan_blocks.h"
#include "model/diffusion/wan/wan_config.h"

namespace WAN {

class Wan : public GGMLBlock {
public:
    WanConfig config;

    // Fills config.vace_layer_map and config.audio_injection_map; a control
    // block count that does not divide the main blocks throws
    // std::runtime_error (see vace_schedule).
    explicit Wan(WanConfig config);

    // "trainable_cond_mask.weight" [dim, 3] of the speech-driven models.
    void init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, std::string prefix) override;

    // x [W, H, T, in_dim], timesteps [1] or [T], context [text_dim, Lt, 1],
    // pe [2, 2, 64, t·h·w (+ reference tokens)], clip_fea [1280, Li, 1] or
    // null, ref_latent [W', H', T', in_dim] or null (speech-driven models
    // only) -> [W, H, T, out_dim]. The latent is padded to whole patches and
    // the output cropped back. vace_context [W, H, T, vace_in_channels] (a
    // model with control blocks; null runs the main chain alone) adds the
    // control hints scaled by vace_strength. audio_embed [audio_feature_dim,
    // 4·T, 25] (speech models; row j aligned with video frame j) drives the
    // audio injections after the blocks of audio_injection_layers.
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* timesteps, ggml_tensor* context,
                         ggml_tensor* pe, ggml_tensor* clip_fea = nullptr, ggml_tensor* vace_context = nullptr,
                         float vace_strength = 1.0f, int64_t N = 1, ggml_tensor* audio_embed = nullptr,
                         ggml_tensor* ref_latent = nullptr);

    // x padded to whole patches -> the head's tokens [out_dim·pt·ph·pw, L, 1]
    // (L counting the reference tokens).
    ggml_tensor* forward_orig(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* timesteps, ggml_tensor* context,
                              ggml_tensor* pe, ggml_tensor* clip_fea, ggml_tensor* vace_context, float vace_strength,
                              int64_t N, ggml_tensor* audio_embed, ggml_tensor* ref_latent);

    // tokens [C·pt·ph·pw, t·h·w, N] -> [w·pw, h·ph, t·pt, C·N].
    ggml_tensor* unpatchify(GGMLRunnerContext* ctx, ggml_tensor* x, int64_t t, int64_t h, int64_t w);

private:
    // latent [w·pw, h·ph, t·pt, channels] -> tokens [dim, t·h·w, 1] through
    // the patch convolution `embedding`.
    ggml_tensor* patch_tokens(GGMLRunnerContext* ctx, ggml_tensor* latent,
                              const std::string& embedding = "patch_embedding");
};

} // namespace WAN
