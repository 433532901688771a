// The MoSR image upscaler: a stack of gated convolution blocks beside a
// convolutional shortcut, closed by a convolution whose channels a pixel
// shuffle turns into an integer enlargement. Its sizes are read off the
// checkpoint's tensor names and shapes. Images are [W, H, C, N], taken and
// returned without normalising or clamping.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "core/execution/ggml_runner.h"
#include "core/tensor/tensor.h"
#include "model/common/ggml_block.h"

struct MoSRConfig {
    int scale       = 4; // 0 when the upsampler's channels give no integer factor
    int n_block     = 24;
    int in_ch       = 3;
    int dim         = 64;
    int hidden      = 96;
    int conv_ch     = 64;
    int kernel_size = 7;

    // Sizes from the markers under `prefix` (empty: the top level); a marker
    // missing or not four-dimensional gives the defaults with n_block 0.
    static MoSRConfig detect_from_weights(const TensorStorageMap& tensor_storage_map, const std::string& prefix);
};

// Layer normalisation of every pixel's channel vector (eps 1e-6).
class MoSRLayerNorm2d : public UnaryBlock {
public:
    int64_t channels;

    explicit MoSRLayerNorm2d(int64_t channels);
    void init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, std::string prefix) override;
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;
};

// One k x k kernel per channel (F32), stride 1, padding k/2, with a bias.
class MoSRDepthwiseConv2d : public UnaryBlock {
public:
    int64_t channels;
    int     kernel_size;

    MoSRDepthwiseConv2d(int64_t channels, int kernel_size);
    void init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, std::string prefix) override;
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;
};

// Two mish-activated 3x3 convolutions plus a 1x1 projection of the input.
class MoSRConvBlock : public GGMLBlock {
public:
    MoSRConvBlock(int64_t in_channels, int64_t out_channels);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);
};

// Norm, projection to a gate and a value part (the value's last conv_ch
// channels through the depthwise convolution), gated product, projection
// back, plus the input shifted by -0.5.
class MoSRGatedCNNBlock : public GGMLBlock {
public:
    int hidden;
    int conv_ch;

    MoSRGatedCNNBlock(int dim, int hidden, int conv_ch, int kernel_size);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);
};

class MoSRNet : public GGMLBlock {
public:
    MoSRConfig config;

    explicit MoSRNet(const MoSRConfig& config);
    // [W, H, in_ch, N] -> [scale*W, scale*H, in_ch, N]
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);
    // [W, H, C*r*r, N] -> [W*r, H*r, C, N]: output (x*r + j, y*r + i) of channel c
    // is input channel c*r*r + i*r + j at (x, y).
    static ggml_tensor* pixel_shuffle(ggml_context* ctx, ggml_tensor* x, int r);
};

class MoSR : public GGMLRunner {
public:
    // More gated blocks than this cannot be held in a runner's parameter
    // context (8 weights each).
    static constexpr int kMaxBlocks = 4000;

    MoSRConfig config;

    MoSR(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map,
         std::shared_ptr<DeviceResidencyManager> residency_manager);
    ~MoSR() override;

    std::string get_desc() override { return "mosr"; }

    // Whether `config` describes a network this runner builds.
    static bool accepts(const MoSRConfig& config);
    // Null when the checkpoint's sizes were refused.
    MoSRNet*     network() const { return net_.get(); }
    void         get_param_tensors(std::map<std::string, ggml_tensor*>& tensors);
    ggml_cgraph* build_graph(const vx::Tensor<float>& x);
    // The upscaled image, empty on failure (no network, an input that is not
    // an in_ch-channel image of rank 3 to 5, or a failed run). The runner's
    // session stays open; the owner ends it after its last tile.
    vx::Tensor<float> compute(int n_threads, const vx::Tensor<float>& x);

private:
    std::unique_ptr<MoSRNet> net_;
};
