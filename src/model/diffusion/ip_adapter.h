// The IP-Adapter: projects the CLIP vision embedding of a reference image into
// a short sequence of image tokens of the UNet's cross-attention width.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "core/execution/ggml_runner.h"
#include "core/ordered_map.h"
#include "core/records/tensor_storage.h"
#include "core/tensor/tensor.h"
#include "model/common/ggml_block.h"

class DeviceResidencyManager;

namespace IPAdapter {

// The plain projection: one Linear from the pooled embedding to
// num_tokens·cross_attention_dim, then a LayerNorm per token.
class ImageProjModel : public GGMLBlock {
public:
    int64_t num_tokens;
    int64_t cross_attention_dim;
    int64_t clip_embeddings_dim;

    ImageProjModel(int64_t num_tokens, int64_t cross_attention_dim, int64_t clip_embeddings_dim);
    // x [clip_embeddings_dim, B] -> [cross_attention_dim, num_tokens, B].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);
};

// The resampler: learned latent queries attend over the projected hidden
// states of the CLIP vision encoder, layer by layer.
class Resampler : public GGMLBlock {
public:
    int64_t dim;
    int64_t depth;
    int64_t num_queries;
    int64_t embedding_dim;
    int64_t output_dim;
    int64_t ff_inner_dim;
    int64_t dim_head = 64;
    int64_t heads;

    Resampler(int64_t dim, int64_t depth, int64_t num_queries, int64_t embedding_dim, int64_t output_dim,
              int64_t ff_inner_dim);
    void init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, std::string prefix) override;
    // x [embedding_dim, L, B] -> [output_dim, num_queries, B].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);
};

class IPAdapterRunner : public GGMLRunner {
public:
    std::unique_ptr<ImageProjModel> image_proj;
    std::unique_ptr<Resampler>      resampler;
    // The file holds the resampler variant (prefix + ".image_proj.latents"
    // exists); the engine then feeds it the hidden states of the CLIP vision
    // encoder instead of its pooled embedding.
    bool    use_resampler    = false;
    int64_t num_image_tokens = 4;

    IPAdapterRunner(ggml_backend_t backend, const OrderedMap<std::string, TensorStorage>& tensors,
                    const std::string& prefix, std::shared_ptr<DeviceResidencyManager> residency_manager);
    ~IPAdapterRunner() override;

    std::string get_desc() override { return "ip_adapter"; }
    // The chosen block's weights under the runner's own prefix + ".image_proj"; `prefix` is not used.
    virtual void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string& prefix = "");

    // The image tokens [token width, tokens] of a CLIP vision output; empty on failure.
    virtual std::optional<vx::Tensor<float>> compute(int n_threads, const vx::Tensor<float>& clip_output);
    ggml_cgraph* build_graph(const vx::Tensor<float>& clip_output);

protected:
    std::string prefix_;
};

} // namespace IPAdapter
