// The learned upsampler of LTX video latents: 3-D convolutions and residual
// blocks around one upsampling stage that enlarges width and height (by 2,
// 4, 1.5 or another square factor) or the frames (T -> 2·T − 1), as the
// checkpoint's shapes select. Latents are raw autoencoder latents
// [W, H, T, C] or [W, H, T, C, 1]; the caller normalises around the call.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "core/execution/ggml_runner.h"
#include "core/tensor/tensor.h"
#include "model/common/ggml_block.h"

namespace LTXVUpsampler {

struct LatentUpsamplerConfig {
    int64_t in_channels          = 128;
    int64_t mid_channels         = 1024;
    int32_t num_blocks_per_stage = 4;
    int32_t dims                 = 3; // only 3-D convolutions are supported
    bool    spatial_upsample     = true;
    bool    temporal_upsample    = false;
    bool    rational_resampler   = false;
    float   spatial_scale        = 2.0f; // informational; logged
    int32_t rational_num         = 2;    // pixel-shuffle factor of the rational resampler
    int32_t rational_den         = 1;    // its blur stride
    int32_t temporal_up_factor   = 1;

    // Read off the names and shapes under `prefix` (empty: the top level).
    // A catalogue without any marker leaves both upsampling flags false. A
    // residual block numbered beyond the blocks a model may have throws
    // std::runtime_error.
    static LatentUpsamplerConfig detect_from_weights(const TensorStorageMap& tensor_storage_map,
                                                     const std::string& prefix);
};

class LatentUpsampler : public GGMLBlock {
public:
    LatentUpsamplerConfig config;

    explicit LatentUpsampler(const LatentUpsamplerConfig& config);
    // x [W, H, T, in_channels] -> [W', H', T', in_channels]
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);
};

class LatentUpsamplerRunner : public GGMLRunner {
public:
    LatentUpsamplerConfig config;

    LatentUpsamplerRunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map,
                          const std::string& prefix, std::shared_ptr<DeviceResidencyManager> residency_manager);
    ~LatentUpsamplerRunner() override;

    std::string get_desc() override { return "ltx_latent_upsampler"; }

    // Null when the checkpoint's configuration cannot be built.
    LatentUpsampler* network() const { return network_.get(); }
    void             get_param_tensors(std::map<std::string, ggml_tensor*>& tensors);
    ggml_cgraph*     build_graph(const vx::Tensor<float>& latent);
    // The upsampled latent with the input's rank; empty after an error line
    // (no network, rank not 4 or 5, batch not 1, channel mismatch) or a failed
    // run. The run stays open; the caller ends it.
    vx::Tensor<float> compute(int n_threads, const vx::Tensor<float>& latent);

private:
    std::string                      prefix_;
    std::unique_ptr<LatentUpsampler> network_;
};

} // namespace LTXVUpsampler
