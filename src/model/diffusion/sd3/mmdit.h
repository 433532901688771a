// The multimodal diffusion transformer of the SD3.x family: image tokens and
// text tokens run through joint blocks that attend over both sequences at
// once, modulated by the timestep and pooled-text embedding. One runner
// serves every SD3.x checkpoint; what differs between them is read from the
// stored tensors' names and shapes.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/tensor/tensor.h"
#include "model/common/block_dit_embedders.h"
#include "model/common/ggml_block.h"
#include "model/diffusion/model.h"
#include "model/diffusion/model_extras.h"


struct MMDiTConfig {
    int32_t patch_size               = 2;
    int64_t in_channels              = 16;
    int64_t out_channels             = 16;
    int64_t num_layers               = 24; // joint blocks; also the number of attention heads
    int64_t num_mmdit_x_layers       = 0;  // leading blocks whose image stream has a second self-attention
    int64_t hidden_size              = 1536;
    float mlp_ratio                  = 4.0f;
    int64_t adm_in_channels          = 2048; // -1: no pooled-vector embedder
    int64_t context_size             = 4096;
    int64_t context_embedder_out_dim = 1536;
    int64_t pos_embed_max_size       = 192; // side of the stored positional grid
    int64_t num_patches              = 36864;
    std::string qk_norm; // "rms", "ln" or empty

    // The configuration the names and shapes of the tensors under `prefix`
    // describe (missing tensors leave the defaults). A joint block numbered
    // beyond the blocks a model may have throws std::runtime_error.
    static MMDiTConfig detect_from_weights(const TensorStorageMap& tensor_storage_map, const std::string& prefix);
};

// ---- blocks ------------------------------------------------------------------------------

// "mlp.0" and "mlp.2", both F32, SiLU between.
class VectorEmbedder : public GGMLBlock {
public:
    VectorEmbedder(int64_t input_dim, int64_t hidden_size);
    // x [input_dim, N] -> [hidden_size, N]
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);
};

// Fused query/key/value projection "qkv", optional per-head normalisation
// ("ln_q", "ln_k") and the output projection "proj" (absent when pre_only).
class SelfAttention : public GGMLBlock {
public:
    int64_t num_heads;
    bool pre_only;
    std::string qk_norm;

    SelfAttention(int64_t dim, int64_t num_heads, bool qkv_bias, const std::string& qk_norm, bool pre_only);

    struct QKV {
        ggml_tensor* q; // [d, L, heads·N]
        ggml_tensor* k; // [d, L, heads·N]
        ggml_tensor* v; // [d, heads, L, N]
    };
    // x [dim, L, N]
    QKV pre_attention(GGMLRunnerContext* ctx, ggml_tensor* x);
    // x [dim, L, N] -> [dim, L, N]
    ggml_tensor* post_attention(GGMLRunnerContext* ctx, ggml_tensor* x);
};

// One stream of a joint block: adaptive layer norms around the attention and
// the perceptron; the attention itself runs in the joint block.
class DismantledBlock : public GGMLBlock {
public:
    int64_t hidden_size;
    int64_t num_heads;
    bool pre_only;
    bool self_attn;

    DismantledBlock(int64_t hidden_size, int64_t num_heads, float mlp_ratio, const std::string& qk_norm,
                    bool qkv_bias, bool pre_only, bool self_attn);

    // What the attention leaves for post_attention: the input and the gates.
    struct Intermediates {
        ggml_tensor* x         = nullptr;
        ggml_tensor* gate_msa  = nullptr;
        ggml_tensor* shift_mlp = nullptr;
        ggml_tensor* scale_mlp = nullptr;
        ggml_tensor* gate_mlp  = nullptr;
        ggml_tensor* gate_msa2 = nullptr;
    };
    SelfAttention::QKV pre_attention(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* c, Intermediates* out);
    // The block with self_attn: the second attention's inputs in *qkv2.
    SelfAttention::QKV pre_attention_x(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* c,
                                       SelfAttention::QKV* qkv2, Intermediates* out);
    ggml_tensor* post_attention(GGMLRunnerContext* ctx, ggml_tensor* attn, const Intermediates& in);
    ggml_tensor* post_attention_x(GGMLRunnerContext* ctx, ggml_tensor* attn, ggml_tensor* attn2,
                                  const Intermediates& in);

private:
    // adaLN_modulation.1(SiLU(c)) cut into k chunks [hidden, 1, N].
    std::vector<ggml_tensor*> modulation(GGMLRunnerContext* ctx, ggml_tensor* c, int k);
    ggml_tensor* mlp_step(GGMLRunnerContext* ctx, ggml_tensor* x, const Intermediates& in);
};

// "context_block" and "x_block" over one joint attention.
class JointBlock : public GGMLBlock {
public:
    JointBlock(int64_t hidden_size, int64_t num_heads, float mlp_ratio, const std::string& qk_norm, bool qkv_bias,
               bool pre_only, bool self_attn_x);

    // context [hidden, L_ctx, N], x [hidden, L_x, N], c [hidden, N] -> (context
    // out, null for a pre_only context block; x out).
    std::pair<ggml_tensor*, ggml_tensor*> forward(GGMLRunnerContext* ctx, ggml_tensor* context, ggml_tensor* x,
                                                  ggml_tensor* c);
};

class FinalLayer : public GGMLBlock {
public:
    FinalLayer(int64_t hidden_size, int patch_size, int64_t out_channels);
    // x [hidden, L, N], c [hidden, N] -> [p·p·out_channels, L, N]
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* c);
};

class MMDiT : public GGMLBlock {
public:
    MMDiTConfig config;

    explicit MMDiT(const MMDiTConfig& config);

    void init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, std::string prefix) override;

    // Why a latent of w x h cells cannot be evaluated ("" when it can): the
    // patch grid must fit the stored positional grid.
    std::string latent_error(int64_t w, int64_t h) const;

    // The central hp x wp block of the positional grid, row by row: [hidden, hp·wp, 1].
    ggml_tensor* cropped_pos_embed(ggml_context* ctx, int64_t h, int64_t w);
    // x [hidden, L_x, N], c [hidden, N], context [hidden', L_ctx, N] -> [p·p·out, L_x, N].
    ggml_tensor* forward_core_with_concat(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* c,
                                          ggml_tensor* context, const std::vector<int>& skip_layers);
    // x [W, H, in_channels, N], t [N], y [adm, N] or null, context [context_size, L, N]
    // -> [W, H, out_channels, N].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* t, ggml_tensor* y,
                         ggml_tensor* context, const std::vector<int>& skip_layers);
};

// ---- runner ------------------------------------------------------------------------------

class MMDiTRunner : public DiffusionModelRunner {
public:
    MMDiTConfig config;
    MMDiT mmdit;

    MMDiTRunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map, const std::string& prefix,
                std::shared_ptr<DeviceResidencyManager> residency);
    ~MMDiTRunner() override;

    std::string get_desc() override { return "mmdit"; }

    // Needs the record of skipped layers; a missing text context, inputs of
    // the wrong widths or batch, or a latent beyond the positional grid give
    // an error line and an empty result.
    vx::Tensor<float> compute(int n_threads, const DiffusionParams& params) override;
    using DiffusionModelRunner::compute;
    vx::Tensor<float> compute(int n_threads, const vx::Tensor<float>& x, const vx::Tensor<float>& timesteps,
                              const vx::Tensor<float>& context, const vx::Tensor<float>& y,
                              std::vector<int> skip_layers);

    std::string latent_error(const vx::TensorShape& shape) const override;

    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string prefix) override;

    ggml_cgraph* build_graph(const vx::Tensor<float>& x, const vx::Tensor<float>& timesteps,
                             const vx::Tensor<float>& context, const vx::Tensor<float>& y,
                             const std::vector<int>& skip_layers);

private:
    // Why these inputs cannot be evaluated ("" when they can).
    std::string input_error(const vx::Tensor<float>& x, const vx::Tensor<float>& timesteps,
                            const vx::Tensor<float>& context, const vx::Tensor<float>& y) const;
};
