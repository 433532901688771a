// The encoder half of the gated T5 network (gated-GELU feed-forward, RMS
// norms without bias, relative position bias, no projection biases), for the
// T5 and UMT5 checkpoints. Sizes are read from the stored weights.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/execution/ggml_runner.h"
#include "core/tensor/tensor.h"
#include "model/common/ggml_block.h"

struct T5Config {
    int64_t num_layers                  = 24;
    int64_t model_dim                   = 4096;
    int64_t inner_dim                   = 4096;
    int64_t ff_dim                      = 10240;
    int64_t num_heads                   = 64;
    int64_t vocab_size                  = 32128;
    bool relative_bias_first_block_only = true;

    // The defaults (UMT5's when `umt5`), overridden by what the catalogue
    // holds under the prefix; never fails.
    static T5Config detect_from_weights(const TensorStorageMap& tensor_storage_map, const std::string& prefix,
                                        bool umt5);
};

using T5Output = std::pair<ggml_tensor*, ggml_tensor*>; // (output, the position bias used or null)

class T5LayerNorm : public UnaryBlock {
public:
    int64_t hidden_size_;
    float eps_;

    explicit T5LayerNorm(int64_t hidden_size, float eps = 1e-6f) : hidden_size_(hidden_size), eps_(eps) {}
    void init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, std::string prefix) override;
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;
};

class T5DenseGatedActDense : public UnaryBlock {
public:
    T5DenseGatedActDense(int64_t model_dim, int64_t ff_dim);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;
};

class T5LayerFF : public UnaryBlock {
public:
    T5LayerFF(int64_t model_dim, int64_t ff_dim);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;
};

class T5Attention : public GGMLBlock {
public:
    int64_t model_dim_;
    int64_t inner_dim_;
    int64_t num_heads_;
    bool has_relative_attention_bias_;
    int64_t num_buckets_  = 32;
    int64_t max_distance_ = 128;

    T5Attention(int64_t model_dim, int64_t inner_dim, int64_t num_heads, bool has_relative_attention_bias);
    // buckets [n_keys, n_queries] I32 -> bias [n_keys, n_queries, num_heads].
    ggml_tensor* compute_bias(GGMLRunnerContext* ctx, ggml_tensor* buckets);
    // x [model_dim, n, N] -> [model_dim, n, N].
    T5Output forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* past_bias, ggml_tensor* mask,
                     ggml_tensor* buckets);
};

class T5LayerSelfAttention : public GGMLBlock {
public:
    T5LayerSelfAttention(int64_t model_dim, int64_t inner_dim, int64_t num_heads, bool has_relative_attention_bias);
    T5Output forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* past_bias, ggml_tensor* mask,
                     ggml_tensor* buckets);
};

class T5Block : public GGMLBlock {
public:
    T5Block(const T5Config& config, bool has_relative_attention_bias);
    T5Output forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* past_bias, ggml_tensor* mask,
                     ggml_tensor* buckets);
};

class T5Stack : public GGMLBlock {
public:
    int64_t num_layers_;

    explicit T5Stack(const T5Config& config);
    // Each block's output is a graph-cut point of group cut_prefix + ".block." + i
    // (none when cut_prefix is empty).
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* past_bias, ggml_tensor* mask,
                         ggml_tensor* buckets, const std::string& cut_prefix);
};

class T5 : public GGMLBlock {
public:
    T5Config config;

    explicit T5(const T5Config& config);
    // ids [n, N] I32 -> [model_dim, n, N].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* input_ids, ggml_tensor* past_bias, ggml_tensor* mask,
                         ggml_tensor* buckets);
};

class T5Runner : public GGMLRunner {
public:
    T5Config config_;
    T5 model_;
    std::vector<int> relative_position_bucket_;

    // Throws std::runtime_error when the stored sizes cannot form the network
    // (an attention width that does not split into the heads).
    T5Runner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map, std::string prefix, bool umt5,
             std::shared_ptr<DeviceResidencyManager> residency_manager);
    ~T5Runner() override = default;

    std::string get_desc() override { return "t5"; }
    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors);

    // ids [n] or [n, N]; mask empty or additive per key, broadcastable to
    // [n, n, num_heads]. Returns [model_dim, n, N], empty when the inputs do
    // not fit the network or the graph fails.
    vx::Tensor<float> compute(int n_threads, const vx::Tensor<int>& input_ids, const vx::Tensor<float>& attention_mask,
                              bool free_compute_buffer_immediately);
    ggml_cgraph* build_graph(const vx::Tensor<int>& input_ids, const vx::Tensor<float>& attention_mask);

    // Flat [q, k] table: element i * k + j is the bucket of query i and key j.
    static std::vector<int> compute_relative_position_bucket(int query_length, int key_length);
    static std::vector<int> _relative_position_bucket(const std::vector<int>& relative_position, bool bidirectional,
                                                      int num_buckets, int max_distance);

private:
    std::string prefix_;
};
