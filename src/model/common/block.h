// Composite blocks shared by the networks: the feed-forward block with its
// activation projections, the UNet residual, resampling and transformer
// blocks, and the small embedders several families share.
#pragma once

#include <cstdint>
#include <memory>

#include "model/common/ggml_block.h"

// ---- feed-forward ------------------------------------------------------------------------

// proj(x), then the tanh-approximated GELU.
class GELU : public UnaryBlock {
public:
    GELU(int64_t dim_in, int64_t dim_out, bool bias = true);

    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;
};

// proj(x) is 2·dim_out wide; the first half is the value, gated by the GELU
// of the second half.
class GEGLU : public UnaryBlock {
public:
    int64_t dim_in;
    int64_t dim_out;

    GEGLU(int64_t dim_in, int64_t dim_out);

    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;
};

// Two-layer perceptron: "net.0" (GELU or GEGLU projection to dim·mult
// features), then the Linear "net.2" back to dim_out. Index 1 names no child,
// so checkpoint tensors "net.0.proj.*" and "net.2.*" land here unchanged.
class FeedForward : public GGMLBlock {
public:
    // Any value other than GELU builds a GEGLU projection.
    enum class Activation : int32_t {
        GEGLU = 0,
        GELU  = 1,
    };

    // output_downscale: "net.2" multiplies its input by 1/128 and its product
    // by 128 (before the bias), keeping half-precision accumulators in range.
    FeedForward(int64_t dim, int64_t dim_out, int64_t mult = 4, Activation activation = Activation::GEGLU,
                bool output_downscale = false, bool bias = true);

    // x (dim, ...) -> (dim_out, ...).
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);
};

// The timestep embedder and the image-embedding projection shared by the video families.
#include "model/common/block_mlp_proj.h"
#include "model/common/block_timestep_embedder.h"

// ---- UNet residual and resampling blocks -------------------------------------------------

// The residual block of the UNet-type networks: GroupNorm32, SiLU and a
// convolution, the projected time embedding added, again GroupNorm32, SiLU
// and a convolution, plus a skip path (a 1×1 convolution when the channel
// count changes). 2-D over images [W, H, C, N]; 3-D over videos [S, T, C, N],
// where every convolution runs along the frame axis only.
class ResBlock : public GGMLBlock {
public:
    int64_t             channels;
    int64_t             emb_channels;
    int64_t             out_channels;
    std::pair<int, int> kernel_size; // (first, second); 3-D mode uses first only
    int                 dims;        // 2 images, 3 videos
    bool                skip_t_emb;  // no time embedding
    bool                swap_emb_axes; // 3-D: embedding [1, T, C, N] instead of [1, C, T, N]

    // The last two arguments come in the opposite order from the members.
    ResBlock(int64_t channels, int64_t emb_channels, int64_t out_channels, std::pair<int, int> kernel_size = {3, 3},
             int dims = 2, bool swap_emb_axes = false, bool skip_t_emb = false);

    // 2-D: x [W, H, channels, N], emb [emb_channels, N] -> [W, H, out_channels, N].
    // 3-D: x [S, T, channels, N], emb [emb_channels, T, N] -> [S, T, out_channels, N].
    // emb may be null only with skip_t_emb.
    virtual ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* emb);

protected:
    // Conv2d, or for 3-D a Conv3d with a kernel of k frames, 1×1 in space.
    std::shared_ptr<GGMLBlock> conv_nd(int dims, int64_t in_channels, int64_t out_channels,
                                       std::pair<int, int> kernel_size, std::pair<int, int> padding);
    // Runs a convolution child on an activation of this block's mode.
    ggml_tensor* conv_forward(GGMLRunnerContext* ctx, const std::string& name, ggml_tensor* x);
};

// Halves width and height with a stride-2 3×3 convolution: "op" padded on
// both sides (UNet), or "conv" after one zero (or wrapped) column and row at
// the end (image autoencoder).
class DownSampleBlock : public GGMLBlock {
public:
    int  channels;
    int  out_channels;
    bool vae_downsample;

    DownSampleBlock(int channels, int out_channels, bool vae_downsample = false);

    // [W, H, channels, N] -> [ceil(W/2), ceil(H/2)] ("op") or [floor(W/2), floor(H/2)] ("conv").
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);
};

// Doubles width and height by nearest-neighbour repetition, then a 3×3 convolution "conv".
class UpSampleBlock : public GGMLBlock {
public:
    int channels;
    int out_channels;

    UpSampleBlock(int channels, int out_channels);

    // [W, H, channels, N] -> [2W, 2H, out_channels, N].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);
};

// ---- spatial transformer and cross-attention ---------------------------------------------

// Multi-head attention of a query sequence [query_dim, Lq, N] over a context
// [context_dim, Lk, N]; head h takes features h·d_head to (h + 1)·d_head − 1.
// A cross-attention layer ("attn2") may carry IP-Adapter projections
// ("to_k_ip", "to_v_ip"): when the model holds them and the build context
// carries image tokens with a strength other than 0, the layer attends to
// the tokens with the same query and adds that result times the strength.
class CrossAttention : public GGMLBlock {
public:
    int64_t query_dim;
    int64_t context_dim; // width of the context this layer is given
    int64_t n_head;
    int64_t d_head;
    bool    supports_ip;
    bool    ip_enabled = false; // set by init_params

    CrossAttention(int64_t query_dim, int64_t context_dim, int64_t n_head, int64_t d_head, bool supports_ip = false);

    // Refuses stored key and value projections whose input width is not the
    // context's, and adds the IP-Adapter projections the catalogue holds,
    // sized from the stored weights.
    void init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, std::string prefix) override;
    // x [query_dim, Lq, N], context [context_dim, Lk, N] -> [query_dim, Lq, N]. A
    // context or image tokens of another width or batch throw a runtime error.
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* context);

private:
    std::string prefix_; // full dotted name followed by "."
};

// Multi-head self-attention with separate ("q_proj", "k_proj", "v_proj") or
// fused ("in_proj", query, key and value rows in that order) input
// projections and an output projection; the child names are arguments.
class MultiheadAttention : public GGMLBlock {
public:
    int64_t     embed_dim;
    int64_t     n_head;
    bool        proj_in;
    std::string q_proj_name;
    std::string k_proj_name;
    std::string v_proj_name;
    std::string in_proj_name;
    std::string out_proj_name;

    MultiheadAttention(int64_t embed_dim, int64_t n_head, bool qkv_proj_bias = true, bool out_proj_bias = true,
                       bool proj_in = false, std::string q_proj_name = "q_proj", std::string k_proj_name = "k_proj",
                       std::string v_proj_name = "v_proj", std::string in_proj_name = "in_proj",
                       std::string out_proj_name = "out_proj");

    // x [embed_dim, L, N], additive mask [L, L] or null -> [embed_dim, L, N].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* mask = nullptr);
};

// Self-attention, cross-attention to the conditioning context and a GEGLU
// feed-forward over tokens [dim, L, N], each behind a LayerNorm and with a
// residual add; video blocks put a feed-forward ("ff_in") in front.
class BasicTransformerBlock : public GGMLBlock {
public:
    int64_t n_head;
    int64_t d_head;
    bool    use_ff_in;

    BasicTransformerBlock(int64_t dim, int64_t n_head, int64_t d_head, int64_t context_dim, bool use_ff_in = false);

    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* context);
};

// Normalises an image activation, projects it to n_head·d_head wide tokens,
// runs `depth` transformer blocks over them with the conditioning context,
// projects back and adds the input. The projections are linear layers on
// tokens or 1×1 convolutions on the image, as the stored "proj_out.weight"
// decides (2 or 4 dimensions), whatever the constructor was told.
class SpatialTransformer : public GGMLBlock {
public:
    int64_t in_channels;
    int64_t n_head;
    int64_t d_head;
    int64_t depth;
    int64_t context_dim;
    bool    use_linear;

    SpatialTransformer(int64_t in_channels, int64_t n_head, int64_t d_head, int64_t depth, int64_t context_dim,
                       bool use_linear);

    void init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, std::string prefix) override;
    // x [W, H, in_channels, N], context [context_dim, L, N] -> [W, H, in_channels, N].
    virtual ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* context);

protected:
    // "proj_in" and "proj_out" in the form `use_linear` names.
    void set_projections();
};
