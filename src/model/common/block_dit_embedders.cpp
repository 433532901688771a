// The timestep embedder, patch embedding and perceptron of the diffusion transformers.

#include "model/common/block_dit_embedders.h"

#include <memory>

// ---- TimestepEmbedder --------------------------------------------------------------------

TimestepEmbedder::TimestepEmbedder(int64_t hidden_size, int32_t frequency_embedding_size, int64_t out_channels)
    : frequency_embedding_size(frequency_embedding_size) {
    // Zero or a negative value means that the output is as wide as the hidden layer.
    if (out_channels <= 0) {
        out_channels = hidden_size;
    }
    // Index 1 is skipped because the SiLU between the two layers has no weights.
    blocks["mlp.0"] = std::make_shared<Linear>(frequency_embedding_size, hidden_size, true, true);
    blocks["mlp.2"] = std::make_shared<Linear>(hidden_size, out_channels, true, true);
}

ggml_tensor* TimestepEmbedder::forward(GGMLRunnerContext* ctx, ggml_tensor* t) {
    auto mlp_0 = std::static_pointer_cast<Linear>(blocks["mlp.0"]);
    auto mlp_2 = std::static_pointer_cast<Linear>(blocks["mlp.2"]);

    ggml_tensor* e = ggml_ext_timestep_embedding(ctx, t, frequency_embedding_size, 10000, 1.0f); // [freq, N]
    ggml_tensor* h = mlp_0->forward(ctx, e);                                                      // [hidden, N]
    // The activation may overwrite its input, since nothing else reads the first layer's output.
    h              = ggml_silu_inplace(ctx->ggml_ctx, h);
    return mlp_2->forward(ctx, h); // [out, N]
}

// ---- PatchEmbed --------------------------------------------------------------------------

PatchEmbed::PatchEmbed(int64_t, std::tuple<int, int, int> patch_size, int64_t in_chans, int64_t embed_dim, bool bias,
                       bool flatten, bool dynamic_img_pad)
    : is_3d(true),
      flatten(flatten),
      dynamic_img_pad(dynamic_img_pad),
      patch_t(std::get<0>(patch_size)),
      patch_h(std::get<1>(patch_size)),
      patch_w(std::get<2>(patch_size)),
      embed_dim(embed_dim) {
    // The stride equals the kernel and there is no padding, so patches neither overlap nor leave
    // gaps. The tuple is ordered time, height, width, whereas tensor axes start with width. The
    // unnamed first parameter is ignored.
    blocks["proj"] = std::make_shared<Conv3d>(in_chans, embed_dim, patch_size, patch_size,
                                              std::tuple<int, int, int>{0, 0, 0}, std::tuple<int, int, int>{1, 1, 1},
                                              bias);
}

PatchEmbed::PatchEmbed(int64_t, int patch_size, int64_t in_chans, int64_t embed_dim, bool bias, bool flatten,
                       bool dynamic_img_pad, bool use_3d)
    : is_3d(use_3d),
      flatten(flatten),
      dynamic_img_pad(dynamic_img_pad),
      patch_t(use_3d ? patch_size : 1),
      patch_h(patch_size),
      patch_w(patch_size),
      embed_dim(embed_dim) {
    // A single patch size means a cube in 3-D mode, spanning as many frames as pixels.
    if (use_3d) {
        const std::tuple<int, int, int> p{patch_size, patch_size, patch_size};
        blocks["proj"] = std::make_shared<Conv3d>(in_chans, embed_dim, p, p, std::tuple<int, int, int>{0, 0, 0},
                                                  std::tuple<int, int, int>{1, 1, 1}, bias);
    } else {
        blocks["proj"] = std::make_shared<Conv2d>(in_chans, embed_dim, std::pair<int, int>{patch_size, patch_size},
                                                  std::pair<int, int>{patch_size, patch_size},
                                                  std::pair<int, int>{0, 0}, std::pair<int, int>{1, 1}, bias);
    }
}

ggml_tensor* PatchEmbed::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_context* g = ctx->ggml_ctx;
    auto proj       = std::static_pointer_cast<UnaryBlock>(blocks["proj"]);

    if (dynamic_img_pad) {
        // The outer modulo turns a full patch of padding into none. With a patch of 2, a width of
        // 65 gives (2 - 1) % 2 = 1 extra column, while 64 gives (2 - 0) % 2 = 0.
        const int pad_w = (int)((patch_w - x->ne[0] % patch_w) % patch_w);
        const int pad_h = (int)((patch_h - x->ne[1] % patch_h) % patch_h);
        // In 2-D mode axis 2 holds channels, not frames, and must not be padded.
        const int pad_t = is_3d ? (int)((patch_t - x->ne[2] % patch_t) % patch_t) : 0;
        if (pad_w != 0 || pad_h != 0 || pad_t != 0) {
            x = ggml_ext_pad(ctx, x, pad_w, pad_h, pad_t, 0);
        }
    }
    x = proj->forward(ctx, x); // 2-D [W', H', C', N]; 3-D [W', H', T', embed_dim·N]
    if (!flatten) {
        return x;
    }
    if (is_3d) {
        // The 3-D convolution folds channels and batch into the last axis, so the batch is
        // recovered by division: 3072 with embed_dim 1536 means N = 2. Patches are numbered along
        // width first, then height, then time.
        x = ggml_reshape_3d(g, x, x->ne[0] * x->ne[1] * x->ne[2], embed_dim, x->ne[3] / embed_dim);
    } else {
        x = ggml_reshape_3d(g, x, x->ne[0] * x->ne[1], x->ne[2], x->ne[3]);
    }
    // Swapping the first two axes puts the features first, as token layers expect, and the copy
    // makes the permuted view contiguous.
    return ggml_cont(g, ggml_permute(g, x, 1, 0, 2, 3)); // [C', patches, N]
}

// ---- Mlp ---------------------------------------------------------------------------------

Mlp::Mlp(int64_t in_features, int64_t hidden_features, int64_t out_features, bool bias) {
    // Only -1 selects the default here, unlike TimestepEmbedder, where zero does so too. Both
    // defaults take in_features, so they do not depend on each other.
    if (hidden_features == -1) {
        hidden_features = in_features;
    }
    if (out_features == -1) {
        out_features = in_features;
    }
    blocks["fc1"] = std::make_shared<Linear>(in_features, hidden_features, bias);
    blocks["fc2"] = std::make_shared<Linear>(hidden_features, out_features, bias);
}

ggml_tensor* Mlp::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    auto fc1 = std::static_pointer_cast<Linear>(blocks["fc1"]);
    auto fc2 = std::static_pointer_cast<Linear>(blocks["fc2"]);

    x = fc1->forward(ctx, x);
    x = ggml_ext_gelu(ctx, ggml_ext_cont(ctx, x), true);
    return fc2->forward(ctx, x);
}
