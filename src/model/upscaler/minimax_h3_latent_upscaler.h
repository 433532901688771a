// The ZoduRuv-U3 latent upscaler: a learned spatial enlargement of 24-channel
// video latents between the two sampling passes of a video generation. It
// runs as two graphs around a host resize: stage A (input convolution and the
// input chain of residual and temporal blocks) at the latent's own size, a
// bilinear resize of the feature video on the host, and stage B (the output
// chain, output norm and convolution) at the target size. An embedding of the
// upscale factor conditions every residual block; the latent is normalised
// with fixed per-channel statistics before stage A and restored after stage B.
// Graph video tensors are [W, H, T, C].
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/execution/ggml_runner.h"
#include "core/tensor/tensor.h"
#include "model/common/ggml_block.h"

namespace MiniMaxH3VUpsampler {

struct MiniMaxH3LatentUpscalerConfig {
    int64_t in_channels     = 24;  // latent channels in and out
    int64_t mid_channels    = 512; // working channels of both chains
    int32_t embed_dim       = 64;  // width of the scale embedding
    int32_t temporal_kernel = 5;   // frames of the depthwise temporal convolution
    // Block indices of each chain, ascending.
    std::vector<int32_t> in_res;
    std::vector<int32_t> in_temporal;
    std::vector<int32_t> out_res;
    std::vector<int32_t> out_temporal;
    bool valid = false; // a checkpoint the network can be built for

    // Reads the sizes and block lists off the names and shapes under `prefix`
    // (empty: every name). A missing input convolution, unreadable channel
    // counts, attention blocks, a chain without residual blocks or a chain
    // whose indices leave a gap give an error line and `valid` false.
    static MiniMaxH3LatentUpscalerConfig detect_from_weights(const TensorStorageMap& tensor_storage_map,
                                                      const std::string& prefix);
};

// The scale embedding: Linear 1 -> d, silu, Linear d -> d.
class MiniMaxH3Embed : public GGMLBlock {
public:
    int32_t embed_dim;

    explicit MiniMaxH3Embed(int32_t embed_dim);
    void init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, std::string prefix) override;
    // s: one value -> [d, 1]
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* s);
};

// Norm, silu, 3x3x3 convolution; the embedding gives a per-channel scale and
// shift after the second norm; silu, 3x3x3 convolution, plus the input.
class MiniMaxH3ResBlock : public GGMLBlock {
public:
    int64_t channels;
    int32_t embed_dim;

    MiniMaxH3ResBlock(int64_t channels, int32_t embed_dim);
    void init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, std::string prefix) override;
    // x [W, H, T, ch], e [d, 1] -> [W, H, T, ch]
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* e);
};

// A k-tap filter along the frames per channel, zero frames padded k/2 on each
// side (an even k reaches one frame further back than forward), plus a bias.
// The weight is F16 [1, 1, k, ch]; the products are taken in F32.
class MiniMaxH3TemporalDWConv3d : public UnaryBlock {
public:
    int64_t     channels;
    int32_t     kernel;
    bool        bias = true;
    std::string prefix; // full dotted name followed by "."

    MiniMaxH3TemporalDWConv3d(int64_t channels, int32_t kernel);
    void init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, std::string prefix) override;
    // [W, H, T, ch] -> [W, H, T, ch]
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;
};

// x + pwconv(dwconv(silu(norm(x)))), pwconv a 1x1x1 convolution.
class MiniMaxH3TemporalConv : public GGMLBlock {
public:
    int64_t channels;
    int32_t kernel;

    MiniMaxH3TemporalConv(int64_t channels, int32_t kernel);
    void init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, std::string prefix) override;
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);
};

class MiniMaxH3LatentUpscaler : public GGMLBlock {
public:
    MiniMaxH3LatentUpscalerConfig config;

    explicit MiniMaxH3LatentUpscaler(const MiniMaxH3LatentUpscalerConfig& config);
    // x [W, H, T, c] (normalised latent), s (scale - 1) -> [W, H, T, m]
    ggml_tensor* forward_stage_a(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* s);
    // h [W', H', T, m] (resized features), s -> [W', H', T, c]
    ggml_tensor* forward_stage_b(GGMLRunnerContext* ctx, ggml_tensor* h, ggml_tensor* s);

private:
    ggml_tensor* run_chain(GGMLRunnerContext* ctx, const std::string& chain, const std::vector<int32_t>& res,
                           const std::vector<int32_t>& temporal, ggml_tensor* h, ggml_tensor* e);
};

class MiniMaxH3LatentUpscalerRunner : public GGMLRunner {
public:
    MiniMaxH3LatentUpscalerConfig config;

    MiniMaxH3LatentUpscalerRunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map,
                           const std::string& prefix, std::shared_ptr<DeviceResidencyManager> residency_manager);
    ~MiniMaxH3LatentUpscalerRunner() override;

    std::string get_desc() override { return "h3_latent_upscaler"; }

    // Null when the checkpoint was refused.
    MiniMaxH3LatentUpscaler* network() const { return net_.get(); }
    const std::string& prefix() const { return prefix_; }
    // Every parameter under its full name; nothing without a network.
    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors);
    // The latent [W, H, T, 24(, 1)] enlarged to target_w x target_h latent
    // cells (even, positive, not shrinking by more than 0.1 %), with the
    // input's rank; empty after an error line. Each stage's run is ended
    // inside.
    vx::Tensor<float> compute(int n_threads, const vx::Tensor<float>& x, int64_t target_w, int64_t target_h);

private:
    std::optional<vx::Tensor<float>> run_stage(int n_threads, const vx::Tensor<float>& input,
                                               const vx::Tensor<float>& scale, bool stage_a);

    std::string                       prefix_;
    std::unique_ptr<MiniMaxH3LatentUpscaler> net_;
};

} // namespace MiniMaxH3VUpsampler
