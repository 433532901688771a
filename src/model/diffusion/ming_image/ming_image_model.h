// The Ming-Image transformer: Z-Image joint-transformer blocks over caption
// tokens made of two text conditions (the query condition through the
// caption embedder, the direct condition as it is) and the latent's patch
// tokens. Nothing is padded in the token sequence; the output is the negated
// network prediction.
// Shapes in the tensor library's order: images [W, H, C, N], tokens [C, L, N].
#pragma once

#include <cstdint>
#include <string>

#include "model/common/ggml_block.h"
#include "model/diffusion/z_image/z_image_config.h"

namespace MingImage {

struct MingImageConfig : ZImage::ZImageConfig {
    // Separate "to_q", "to_k", "to_v", "to_out.0" projections instead of the
    // fused "qkv" and "out".
    bool split_qkv = true;

    // The Z-Image detection under `prefix`; split_qkv exactly when there is
    // no "layers.0.attention.qkv.weight", and then the key/value head count
    // from the rows of "layers.0.attention.to_k.weight". Never fails.
    static MingImageConfig detect_from_weights(const TensorStorageMap& tensor_storage_map, const std::string& prefix);
};

class MingImageModel : public GGMLBlock {
public:
    MingImageConfig config;

    explicit MingImageModel(const MingImageConfig& config);

    // x [W, H, in_channels, 1], timesteps [N], query [cap_feat_dim, Lq, N],
    // direct [hidden_size, Ld, N], pe [2, 2, axes_dim_sum/2, Lc + Li]
    // (Lc = Lq + Ld, Li = ceil(H/p)·ceil(W/p)) -> [W, H, out_channels, N].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* timesteps, ggml_tensor* query,
                         ggml_tensor* direct, ggml_tensor* pe);
};

} // namespace MingImage
