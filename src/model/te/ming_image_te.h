// The Ming-Image text encoder: a mixture-of-experts LLM (with a router of
// its own for image tokens) reads the prompt followed by learned query
// embeddings; a small connector transformer refines the final states at the
// queries into the query condition, and a normed projection of three of the
// LLM's layers at the prompt tokens gives the direct condition.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/execution/ggml_runner.h"
#include "core/tensor/tensor.h"
#include "model/common/ggml_block.h"
#include "model/te/llm.h"

namespace MingImageTE {

// Ids appended after the prompt: the query run opens with kQueryStart, holds
// `queries` placeholders whose embeddings the learned queries replace, and
// closes with kQueryEnd.
constexpr int32_t kQueryStart       = 157158;
constexpr int32_t kQueryPlaceholder = 157157;
constexpr int32_t kQueryEnd         = 157159;
// Frequency pairs rotated per head by the host-made tables.
constexpr int64_t kRotaryPairs = 32;

struct MingImageTEConfig {
    LLM::LLMConfig backbone;  // architecture BAILING_MOE
    LLM::LLMConfig connector; // architecture QWEN2
    int64_t        queries       = 256;
    int64_t        caption_dim   = 2560;
    int64_t        diffusion_dim = 3840;

    // The one accepted shape: backbone and connector as detected from the
    // released encoder, 256 queries, conditions of 2560 and 3840.
    static MingImageTEConfig released();

    // Reads the configuration under `prefix` and throws std::runtime_error
    // for int8 experts, missing queries / projections, or any shape other
    // than `accepted`'s (layer counts, widths, queries, condition widths).
    static MingImageTEConfig detect_from_weights(const TensorStorageMap& tensor_storage_map,
                                                 const std::string& prefix,
                                                 const MingImageTEConfig& accepted = released());
};

// The connector: an LLM text model fed with embeddings, so without its own
// token embedding.
class ConnectorModel : public LLM::TextModel {
public:
    explicit ConnectorModel(const LLM::LLMConfig& config);
};

class MingImageTextModel : public GGMLBlock {
public:
    LLM::LLMConfig backbone_config;
    LLM::LLMConfig connector_config;
    int64_t        queries;
    int64_t        caption_dim;
    int64_t        diffusion_dim;

    explicit MingImageTextModel(const MingImageTEConfig& config);

    void init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, std::string prefix) override;

    // ids I32 [T] (T = n + queries + 2); mask [T, T]; image_mask [1, T];
    // rope_cos / rope_sin [32, 1, T]; query_positions I32 [queries]
    // -> [diffusion_dim, queries + n]: the query condition (zero past
    // caption_dim) then the direct condition.
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* ids, int64_t n, ggml_tensor* mask,
                         ggml_tensor* image_mask, ggml_tensor* rope_cos, ggml_tensor* rope_sin,
                         ggml_tensor* query_positions);
};

// The host-side inputs of one prompt of n ids.
struct HostInputs {
    std::vector<int32_t> ids;             // [T]
    std::vector<float>   mask;            // [T, T], row i column j at i * T + j
    std::vector<float>   image_mask;      // [T]
    std::vector<float>   rope_cos;        // [32, 1, T], pair k of token i at i * 32 + k
    std::vector<float>   rope_sin;
    std::vector<int32_t> query_positions; // [queries]
    // Rotary position of token i on pair k (what the tables are made of).
    std::vector<float>   positions;       // [32, T]
};

HostInputs make_host_inputs(const std::vector<int32_t>& prompt_ids, int64_t queries, float rope_theta);

class MingImageTextRunner : public GGMLRunner {
public:
    MingImageTEConfig  config;
    MingImageTextModel model;
    std::string        prefix;

    // Throws std::runtime_error when the stored encoder is refused.
    MingImageTextRunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map, const std::string& prefix,
                        std::shared_ptr<DeviceResidencyManager> residency_manager);

    std::string get_desc() override { return "ming_image_text"; }
    void        get_param_tensors(std::map<std::string, ggml_tensor*>& tensors);

    // prompt ids -> [diffusion_dim, queries + n]; empty when the ids are empty
    // or the graph cannot be computed. Ends the runner after the run.
    vx::Tensor<float> compute(int n_threads, const std::vector<int32_t>& prompt_ids);

private:
    HostInputs inputs_;
};

} // namespace MingImageTE
