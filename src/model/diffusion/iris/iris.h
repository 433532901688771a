// Iris-3B diffusion runner: one denoising evaluation of the Iris-3B network on
// an RGB image, with its three positional tables (the joint text-and-patch
// rotary table, the patch rotary table of the pixel blocks and the absolute
// pixel positions) kept in the runner's positional cache, and the text mask
// built from the padding mask in `y`.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "core/execution/pe_cache.h"
#include "model/diffusion/iris/iris_model.h"
#include "model/diffusion/model.h"

namespace Iris {

class IrisRunner : public DiffusionModelRunner {
public:
    vx::PECache pe_cache{1};
    IrisConfig  config;
    IrisModel   model;
    // Read by the graph when it runs: rewritten by every graph build.
    vx::Tensor<float> mask_buffer;
    // How often each table was computed (by table name).
    std::map<std::string, int> table_builds;

    // Detects the sizes under `prefix`; the accepted text side is the real
    // one unless the network override gives another (tests). Throws
    // std::runtime_error for a missing weight or an unsupported checkpoint.
    IrisRunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map, const std::string& prefix,
               std::shared_ptr<DeviceResidencyManager> residency);
    ~IrisRunner() override;

    std::string get_desc() override { return "Iris-3B"; }

    // Without x, timesteps, text features or a non-empty padding mask `y`:
    // "Iris-3B requires text features and their padding mask" and an empty
    // result; inputs of other shapes give an error line and an empty result.
    vx::Tensor<float> compute(int n_threads, const DiffusionParams& params) override;
    using DiffusionModelRunner::compute;

    // One image [W, H, 3(, 1)] whose sides are multiples of the patch.
    std::string latent_error(const vx::TensorShape& shape) const override;

    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string prefix) override;

    // The nt x nt text mask (row: query slot, column: key slot): 0 where the
    // key is a real token (y != 0) or the query itself, -inf elsewhere.
    static vx::Tensor<float> text_mask(const vx::Tensor<float>& y);

    // The tables of an H x W image.
    vx::Tensor<float> joint_table(int64_t H, int64_t W) const;
    vx::Tensor<float> pixel_table(int64_t H, int64_t W) const;
    vx::Tensor<float> pixel_positions(int64_t H, int64_t W) const;

    ggml_cgraph* build_graph(const vx::Tensor<float>& x, const vx::Tensor<float>& timesteps,
                             const vx::Tensor<float>& context, const vx::Tensor<float>& y);
};

} // namespace Iris
