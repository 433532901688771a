// Small blocks the diffusion transformers share: the sinusoidal timestep
// embedder, the patch embedding of a latent and the two-layer perceptron.
// They own no parameters of their own, only child layers, so their weights
// are named by the child's key and the child's parameter name.
#pragma once

#include <cstdint>
#include <tuple>

#include "model/common/ggml_block.h"

// "mlp.0" (frequency_embedding_size -> hidden), SiLU, "mlp.2" (hidden -> out);
// both layers keep F32 weights whatever the checkpoint stores.
class TimestepEmbedder : public GGMLBlock {
public:
    int32_t frequency_embedding_size;

    // out_channels <= 0: the hidden size.
    TimestepEmbedder(int64_t hidden_size, int32_t frequency_embedding_size = 256, int64_t out_channels = 0);

    // t [N] F32 -> [out_channels, N]. The sinusoid holds cos in its first half
    // and sin in its second, maximum period 10000 (an odd width ends in 0).
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* t);
};

// Cuts a latent into patches with a convolution whose kernel and stride are
// the patch ("proj": Conv2d, or Conv3d in the 3-D form).
class PatchEmbed : public GGMLBlock {
public:
    bool is_3d;
    bool flatten;         // return tokens [C', patches, N] instead of the convolution output
    bool dynamic_img_pad; // zero-pad the input at the end up to whole patches
    int patch_t;
    int patch_h;
    int patch_w;
    int64_t embed_dim;

    // 3-D form; the patch is (frames, height, width). The image size is ignored.
    PatchEmbed(int64_t img_size, std::tuple<int, int, int> patch_size, int64_t in_chans, int64_t embed_dim,
               bool bias = true, bool flatten = true, bool dynamic_img_pad = true);
    // Square form: a Conv2d with patch (1, p, p), or with use_3d the 3-D form
    // with patch (p, p, p). The image size is ignored.
    PatchEmbed(int64_t img_size = 224, int patch_size = 16, int64_t in_chans = 3, int64_t embed_dim = 1536,
               bool bias = true, bool flatten = true, bool dynamic_img_pad = true, bool use_3d = false);

    // 2-D: x [W, H, C, N] -> [W', H', embed_dim, N], flattened [embed_dim, W'·H', N].
    // 3-D: x [W, H, T, C·N] -> [W', H', T', embed_dim·N], flattened
    // [embed_dim, W'·H'·T', N]. Patches run width fastest, then height, then frames.
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);
};

// "fc1" (in -> hidden), the tanh-approximated GELU, "fc2" (hidden -> out).
class Mlp : public GGMLBlock {
public:
    // hidden_features or out_features of -1: in_features.
    Mlp(int64_t in_features, int64_t hidden_features = -1, int64_t out_features = -1, bool bias = true);

    // x [in_features, ...] -> [out_features, ...].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);
};
