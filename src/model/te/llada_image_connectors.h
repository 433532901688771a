// The three networks between the LLaDA-Image text encoder and its diffusion
// transformer: the query former (256 learned queries read the prompt's token
// embeddings), the text projection (encoder hidden states to caption
// features) and the SigVQ encoder (a vision transformer whose patch features
// are quantised against a codebook and embedded). Widths are fixed; tests
// replace them through the network override under each runner's description.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/execution/ggml_runner.h"
#include "core/tensor/tensor.h"
#include "model/common/ggml_block.h"

namespace LLaDAImageTE {

struct QueryFormerConfig {
    int64_t num_queries       = 256;
    int64_t hidden_size       = 2048;
    int64_t num_blocks        = 1;
    int64_t num_heads         = 16;
    int64_t intermediate_size = 8192;
    float   eps               = 1e-6f;
};

struct TextProjectionConfig {
    int64_t hidden_size       = 2048;
    int64_t intermediate_size = 8960;
    int64_t num_layers        = 6;
    int64_t num_heads         = 32;
    int64_t out_dim           = 2560;
    float   eps               = 1e-6f;
};

struct SigVQConfig {
    int64_t image_size        = 2048;
    int32_t patch_size        = 16;
    int64_t num_channels      = 3;
    int64_t hidden_size       = 1536;
    int64_t intermediate_size = 6144;
    int64_t num_layers        = 40;
    int64_t num_heads         = 16;
    int64_t codebook_size     = 16384;
    int64_t codebook_dim      = 2048;
    int64_t prior_dim         = 4096;
    float   eps               = 1e-6f;

    // Cells per side of the position-embedding grid.
    int64_t grid_side() const { return image_size / patch_size; }
};

// ---- query former ------------------------------------------------------------------------

class QueryAttention : public GGMLBlock {
public:
    int64_t hidden_size;
    int64_t num_heads;

    QueryAttention(int64_t hidden_size, int64_t num_heads);
    void init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, std::string prefix) override;
    // x [h, Lq, N], t [h, Lk, N] -> [h, Lq, N]
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* t, ggml_tensor* mask);
};

class QueryFormerBlock : public GGMLBlock {
public:
    explicit QueryFormerBlock(const QueryFormerConfig& config);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* q, ggml_tensor* t, ggml_tensor* mask);
};

class QueryFormerModel : public GGMLBlock {
public:
    QueryFormerConfig config;

    explicit QueryFormerModel(const QueryFormerConfig& config);
    void init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, std::string prefix) override;
    // t [h, n, 1] -> [h, num_queries, 1]
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* t, ggml_tensor* mask);
};

class QueryFormerRunner : public GGMLRunner {
public:
    QueryFormerConfig config;
    QueryFormerModel  model;
    std::string       prefix;

    QueryFormerRunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map, std::string prefix,
                      std::shared_ptr<DeviceResidencyManager> residency_manager);
    std::string get_desc() override { return "llada_image_queryformer"; }
    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors);

    // tokens [h, n] or [h, n, 1] -> [h, num_queries] of the input's rank; empty on failure.
    vx::Tensor<float> compute(int n_threads, const vx::Tensor<float>& tokens);
};

// ---- text projection ------------------------------------------------------------------------

class TextProjectionAttention : public UnaryBlock {
public:
    int64_t hidden_size;
    int64_t num_heads;

    TextProjectionAttention(int64_t hidden_size, int64_t num_heads, float eps);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;
};

class TextProjectionBlock : public UnaryBlock {
public:
    explicit TextProjectionBlock(const TextProjectionConfig& config);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;
};

class TextProjectionModel : public UnaryBlock {
public:
    TextProjectionConfig config;

    explicit TextProjectionModel(const TextProjectionConfig& config);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;
};

class TextProjectionRunner : public GGMLRunner {
public:
    TextProjectionConfig config;
    TextProjectionModel  model;
    std::string          prefix;

    TextProjectionRunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map, std::string prefix,
                         std::shared_ptr<DeviceResidencyManager> residency_manager);
    std::string get_desc() override { return "llada_image_text_projection"; }
    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors);

    // hidden [hidden_size, L, ...] -> [out_dim, L, ...] of the input's rank; empty on failure.
    vx::Tensor<float> compute(int n_threads, const vx::Tensor<float>& hidden);
};

// ---- SigVQ encoder ------------------------------------------------------------------------

class SigVQAttention : public UnaryBlock {
public:
    int64_t num_heads;
    int64_t head_dim;
    int64_t hidden_size;

    explicit SigVQAttention(const SigVQConfig& config);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;
};

class SigVQBlock : public UnaryBlock {
public:
    explicit SigVQBlock(const SigVQConfig& config);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;
};

class SigVQModel : public GGMLBlock {
public:
    SigVQConfig config;

    explicit SigVQModel(const SigVQConfig& config);
    void init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, std::string prefix) override;
    // One corner of the resampled position embedding: the rows at `index`
    // ([n] I32) times `weight` ([1, n]) -> [hidden, n].
    ggml_tensor* resample_pos_embed(GGMLRunnerContext* ctx, ggml_tensor* index, ggml_tensor* weight);
    // image [W, H, C, 1] -> the vision tower's tokens [hidden, n, 1], n = (W/p)(H/p).
    ggml_tensor* encode(GGMLRunnerContext* ctx, ggml_tensor* image, const std::vector<ggml_tensor*>& index,
                        const std::vector<ggml_tensor*>& weight);
    // image [W, H, C, 1] -> code embeddings [prior_dim, n, 1].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* image, const std::vector<ggml_tensor*>& index,
                         const std::vector<ggml_tensor*>& weight);
};

class SigVQRunner : public GGMLRunner {
public:
    SigVQConfig config;
    SigVQModel  model;
    std::string prefix;

    // Bilinear taps into the position-embedding grid, one entry per patch
    // (row-major), one table per corner: (y0,x0), (y0,x1), (y1,x0), (y1,x1).
    std::vector<int32_t> tap_index[4];
    std::vector<float>   tap_weight[4];

    SigVQRunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map, std::string prefix,
                std::shared_ptr<DeviceResidencyManager> residency_manager);
    std::string get_desc() override { return "llada_image_sigvq"; }
    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors);

    // Rebuilds the tap tables for a grid of grid_h rows and grid_w columns.
    void build_pos_embed_taps(int64_t grid_h, int64_t grid_w);
    // image [W, H, C, 1] in [-1, 1] -> [prior_dim, (W/p)(H/p), 1]; empty on failure.
    vx::Tensor<float> compute(int n_threads, const vx::Tensor<float>& image);
};

} // namespace LLaDAImageTE
