// The ESRGAN-type image upscaler: a trunk of residual-in-residual dense
// blocks between a first and a body convolution, then one or two nearest-
// neighbour doublings with a convolution each, and two closing convolutions.
// Its size (the enlargement factor and the number of blocks) is read off the
// checkpoint's tensor names. Images are [W, H, C, N], taken and returned
// without normalising or clamping.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "core/execution/ggml_runner.h"
#include "core/tensor/tensor.h"
#include "model/common/ggml_block.h"

struct ESRGANConfig {
    int scale       = 4; // 1, 2 or 4
    int num_block   = 23;
    int num_in_ch   = 3;
    int num_out_ch  = 3;
    int num_feat    = 64;
    int num_grow_ch = 32;

    // Scale and block count from the names under `prefix` (empty: the top
    // level). A catalogue without any ESRGAN name gives the defaults, quietly.
    static ESRGANConfig detect_from_weights(const TensorStorageMap& tensor_storage_map, const std::string& prefix);
};

// Five 3x3 convolutions, each seeing the block input and every earlier output.
class ResidualDenseBlock : public GGMLBlock {
public:
    int num_feat;
    int num_grow_ch;

    ResidualDenseBlock(int num_feat, int num_grow_ch);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);
};

// Three dense blocks with a scaled residual around them.
class RRDB : public GGMLBlock {
public:
    RRDB(int num_feat, int num_grow_ch);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);
};

class RRDBNet : public GGMLBlock {
public:
    ESRGANConfig config;

    explicit RRDBNet(const ESRGANConfig& config);
    // [W, H, num_in_ch, N] -> [scale*W, scale*H, num_out_ch, N]
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);
};

class ESRGAN : public GGMLRunner {
public:
    // More blocks than this cannot be held in a runner's parameter context
    // (30 weights each); such a checkpoint builds no network.
    static constexpr int kMaxBlocks = 1000;

    ESRGANConfig config;

    ESRGAN(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map,
           std::shared_ptr<DeviceResidencyManager> residency_manager);
    ~ESRGAN() override;

    std::string get_desc() override { return "esrgan"; }

    // Null when the checkpoint's size cannot be built.
    RRDBNet*     network() const { return rrdb_net_.get(); }
    void         get_param_tensors(std::map<std::string, ggml_tensor*>& tensors);
    ggml_cgraph* build_graph(const vx::Tensor<float>& x);
    // The upscaled image, empty on failure (no network, an input that is not
    // a num_in_ch-channel image of rank 1 to 5, or a failed run). The runner's
    // session stays open; the owner ends it after its last tile.
    vx::Tensor<float> compute(int n_threads, const vx::Tensor<float>& x);

private:
    std::unique_ptr<RRDBNet> rrdb_net_;
};
