// The Iris-3B network: the noisy image is cut into patches that become trunk
// tokens; a trunk of two-stream and single-stream blocks runs joint attention
// over text and image tokens; each patch then re-enters at pixel level as p²
// pixel tokens, refined by the pixel blocks conditioned on the trunk output;
// a final layer maps the pixel tokens back to RGB.
#pragma once

#include <cstdint>
#include <string>

#include "model/common/ggml_block.h"
#include "model/diffusion/iris/iris_blocks.h"
#include "model/diffusion/iris/iris_config.h"

namespace Iris {

class IrisModel : public GGMLBlock {
public:
    IrisConfig config;

    explicit IrisModel(IrisConfig config);

    // "y_pos_embedding" [hidden, text_len, 1], F32.
    void init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, std::string prefix) override;

    // x [W, H, 3, N] with sides multiple of patch_size, timesteps [N],
    // text [text_dim·text_layers, text_len, N], mask [text_len, text_len],
    // joint table [2, 2, head_dim/2, text_len + L], pixel table
    // [2, 2, d/2, L] (d the pixel head width), pixel positions
    // [pixel_dim, H·W, 1] -> [W, H, 3, N].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* timesteps, ggml_tensor* text,
                         ggml_tensor* mask, ggml_tensor* joint_table, ggml_tensor* pixel_table,
                         ggml_tensor* pixel_positions);
};

} // namespace Iris
