// The Hunyuan Video network: a 3-D patch embedding of the video latent, the
// text token refiner with optional glyph and vision tokens, each token stream
// marked with a learned condition-type row, Flux double- and single-stream
// blocks over the image and text streams, and the latent rebuilt from the
// image tokens. Shapes in the tensor library's order: a latent [W, H, T, C],
// tokens [C, L, N].
#pragma once

#include <cstdint>
#include <string>

#include "model/common/ggml_block.h"
#include "model/diffusion/hunyuan_video/hunyuan_video_config.h"

namespace HunyuanVideo {

// Rows of "cond_type_embedding.weight".
enum ConditionType : int {
    kTextTokens   = 0,
    kGlyphTokens  = 1,
    kVisionTokens = 2,
};

class HunyuanVideoModel : public GGMLBlock {
public:
    HunyuanVideoConfig config;

    // A configuration that check() refuses throws std::runtime_error.
    explicit HunyuanVideoModel(HunyuanVideoConfig config);

    void init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, std::string prefix) override;

    // x [W, H, T, in_channels], timesteps [1], context [context_in_dim, Lt, 1],
    // pe [2, 2, axes_dim_sum / 2, L_txt + L_img]; guidance, y, byt5_context,
    // vision_context and timestep_r may be null -> [W, H, T, out_channels].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* timesteps, ggml_tensor* context,
                         ggml_tensor* pe, ggml_tensor* guidance, ggml_tensor* y, ggml_tensor* byt5_context,
                         ggml_tensor* vision_context, ggml_tensor* timestep_r, int64_t N = 1);

    // img: a latent padded to whole patches -> [out_channels · pt·ph·pw, L_img, N].
    ggml_tensor* forward_orig(GGMLRunnerContext* ctx, ggml_tensor* img, ggml_tensor* txt, ggml_tensor* timesteps,
                              ggml_tensor* pe, ggml_tensor* guidance, ggml_tensor* y, ggml_tensor* byt5_context,
                              ggml_tensor* vision_context, ggml_tensor* timestep_r, int64_t N = 1);

    // x [C · pt·ph·pw, t_len·h_len·w_len, 1] (each token's channels read as
    // [C, pw, ph, pt]) -> [w_len·pw, h_len·ph, t_len·pt, C].
    ggml_tensor* unpatchify(GGMLRunnerContext* ctx, ggml_tensor* x, int64_t t_len, int64_t h_len, int64_t w_len);

    // tokens [hidden, L, N] plus the row of `type`; unchanged without the embedding.
    ggml_tensor* add_condition_type(GGMLRunnerContext* ctx, ggml_tensor* tokens, int type);
};

} // namespace HunyuanVideo
