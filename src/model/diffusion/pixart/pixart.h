// The PixArt diffusion transformer: a patch embedding of the latent plus a
// fixed 2-D sine-cosine positional table, a stack of identical blocks
// (self-attention, cross-attention to the projected T5 caption, MLP) that one
// shared timestep projection and a learned per-block table modulate, and a
// modulated final layer that maps the tokens back to latent patches. The
// runner reads the network's size from the stored weights.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "core/execution/pe_cache.h"
#include "core/tensor/tensor.h"
#include "model/common/block_dit_embedders.h"
#include "model/common/ggml_block.h"
#include "model/diffusion/model.h"

namespace PixArt {

struct PixArtConfig {
    int64_t in_channels         = 4;    // latent channels fed to the patch embedder
    int64_t out_channels        = 8;    // the first in_channels are the prediction, the rest are dropped
    int64_t hidden_size         = 1152;
    int64_t context_dim         = 1152; // width the cross-attention's key/value projection reads
    int64_t caption_channels    = 4096; // width of the T5 caption embedding
    int64_t num_heads           = 16;   // never read from the weights
    int64_t patch_size          = 2;
    int64_t mlp_hidden          = 4608;
    int32_t pos_embed_base_size = 64;   // model arg "pixart_pos_embed_base_size"
    float interpolation_scale   = 2.0f; // model arg "pixart_interpolation_scale"
    int32_t depth               = 28;

    // The configuration the tensors under `prefix` describe; missing tensors
    // keep the defaults. Warns when the weights carry size micro-conditioning,
    // which this network does not build.
    static PixArtConfig detect_from_weights(const TensorStorageMap& tensor_storage_map, const std::string& prefix);
};

// The 2-D sine-cosine table of a grid_h x grid_w patch grid, tokens row by
// row (width fastest): per token sin/cos of the column position in the first
// half and of the row position in the second, the positions scaled to a
// base_size grid and divided by `scale`. [hidden, grid_h·grid_w, 1]; all
// zeros when hidden < 4 or a side is 0.
vx::Tensor<float> pos_embed_table(int64_t grid_h, int64_t grid_w, int64_t hidden, int32_t base_size, float scale);

// "mlp.0" (in -> out), SiLU, "mlp.2" (out -> out); the sinusoid is made by the model.
class PixArtTimestepEmbedding : public GGMLBlock {
public:
    PixArtTimestepEmbedding(int64_t in_features, int64_t out_features);
    // t [in, N] -> [out, N]
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* t);
};

// Self-attention ("qkv", "proj") or cross-attention ("q_linear", "kv_linear", "proj").
class PixArtAttention : public GGMLBlock {
public:
    int64_t num_heads;
    bool self_attention;

    PixArtAttention(int64_t dim, int64_t num_heads, int64_t kv_dim, bool self_attention);
    // x [dim, T, N], kv_source [kv_dim, L, N] (x itself for self-attention),
    // mask null or additive [L, 1, 1, 1] -> [dim, T, N]
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* kv_source, ggml_tensor* mask);
};

class PixArtBlock : public GGMLBlock {
public:
    int64_t hidden_size;

    PixArtBlock(int64_t hidden_size, int64_t num_heads, int64_t context_dim, int64_t mlp_hidden);
    // "scale_shift_table" [hidden, 6]
    void init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, std::string prefix) override;
    // x [D, T, N], t0 [6·D, N], y [D_ctx, L, N], mask null or [L, 1, 1, 1] -> [D, T, N]
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* t0, ggml_tensor* y, ggml_tensor* mask);
};

class PixArtModel : public GGMLBlock {
public:
    PixArtConfig config;

    explicit PixArtModel(const PixArtConfig& config);
    // "final_layer.scale_shift_table" [hidden, 2]
    void init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, std::string prefix) override;
    // x [W, H, C_in, N], timesteps [N], context [D_cap, L, N], pos [D, (H/p)·(W/p), 1],
    // mask null or [L, 1, 1, 1] -> [W, H, C_out, N] for sides that are multiples of p.
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* timesteps, ggml_tensor* context,
                         ggml_tensor* pos, ggml_tensor* mask);
};

class PixArtRunner : public DiffusionModelRunner {
public:
    vx::PECache pe_cache{1};
    PixArtConfig config;
    PixArtModel model;

    // Reads the configuration from the weights, then the model arguments
    // "pixart_pos_embed_base_size" and "pixart_interpolation_scale" (`model_args`
    // may be null). A configuration the network cannot be built for throws
    // std::runtime_error.
    PixArtRunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map, const std::string& prefix,
                 std::shared_ptr<DeviceResidencyManager> residency, const char* model_args);
    ~PixArtRunner() override;

    std::string get_desc() override { return "pixart"; }

    // y is the caption mask. Inputs the network cannot take give an error line
    // and an empty result.
    vx::Tensor<float> compute(int n_threads, const DiffusionParams& params) override;
    using DiffusionModelRunner::compute;
    vx::Tensor<float> compute(int n_threads, const vx::Tensor<float>& x, const vx::Tensor<float>& timesteps,
                              const vx::Tensor<float>& context, const vx::Tensor<float>& y);

    // One latent [W, H, in_channels(, 1)] whose sides are whole patches.
    std::string latent_error(const vx::TensorShape& shape) const override;

    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string prefix) override;

    ggml_cgraph* build_graph(const vx::Tensor<float>& x, const vx::Tensor<float>& timesteps,
                             const vx::Tensor<float>& context, const vx::Tensor<float>& y);

private:
    std::string input_error(const vx::Tensor<float>& x, const vx::Tensor<float>& timesteps,
                            const vx::Tensor<float>& context, const vx::Tensor<float>& y) const;
};

} // namespace PixArt
