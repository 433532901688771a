// The image-text connector: a normalised linear projection of text-encoder
// hidden states (width 12800) to the width 5120 of the diffusion networks
// that take them, whose first output row is a learned sink embedding.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "core/execution/ggml_runner.h"
#include "core/tensor/tensor.h"
#include "model/common/ggml_block.h"

class PH3ImageTextConnector : public UnaryBlock {
public:
    int64_t in_features;
    int64_t out_features;

    explicit PH3ImageTextConnector(int64_t in_features = 12800, int64_t out_features = 5120);

    void init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, std::string prefix) override;
    // x [in_features, rows, ...] -> [out_features, rows, ...], row 0 the sink embedding.
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;
};

class PH3ImageTextConnectorRunner : public GGMLRunner {
public:
    PH3ImageTextConnector connector;

    PH3ImageTextConnectorRunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map,
                                std::shared_ptr<DeviceResidencyManager> residency_manager);
    ~PH3ImageTextConnectorRunner() override = default;

    std::string get_desc() override { return "ph3_image_text_connector"; }
    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors);

    // x [12800, rows, ...] (rank 1 to 5) -> [5120, rows, ...] less trailing
    // extents of 1; empty when x has another width (logged) or the run fails.
    vx::Tensor<float> compute(int n_threads, const vx::Tensor<float>& x);
};
