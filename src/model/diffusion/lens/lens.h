// Lens diffusion runner: one denoising evaluation of the Lens transformer as a
// graph, with its rotary table (the latent grid centred on 0, then the text
// tokens on one ramp) kept in the runner's positional cache.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "core/execution/pe_cache.h"
#include "model/common/ggml_block.h"
#include "model/common/rope.h"
#include "model/diffusion/lens/lens_model.h"
#include "model/diffusion/model.h"

namespace Lens {

// The position ids of a W x H latent, `batch` items and `text_len` text
// tokens, per item: the grid row-major as (0, row, column) with rows from
// -(H / 2) and columns from -(W / 2), then text token k as (p, p, p) with p
// on the ramp from s to s + text_len (s = max(H / 2, W / 2); one token: s).
// The grid is recorded as the image region.
Rope::Embedding lens_rope_ids(int64_t W, int64_t H, int32_t batch, int64_t text_len, size_t axes);

class LensRunner : public DiffusionModelRunner {
public:
    vx::PECache pe_cache{1};
    LensConfig  config;
    LensModel   model;

    // Detects the sizes under `prefix` (the text-layer width is fixed; tests
    // replace it through the network override). Sizes the network cannot be
    // built for throw std::runtime_error (check_buildable).
    LensRunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map, const std::string& prefix,
               std::shared_ptr<DeviceResidencyManager> residency);
    ~LensRunner() override;

    std::string get_desc() override { return "lens"; }

    // Inputs the network cannot take (no x or timesteps, more than one
    // latent, no or a mismatched context) give an error line and an empty
    // result; an empty context is refused with "!context_tensor.empty()".
    vx::Tensor<float> compute(int n_threads, const DiffusionParams& params) override;
    using DiffusionModelRunner::compute;
    vx::Tensor<float> compute(int n_threads, const vx::Tensor<float>& x, const vx::Tensor<float>& timesteps,
                              const vx::Tensor<float>& context);

    // One latent [W, H, in_channels(, 1)].
    std::string latent_error(const vx::TensorShape& shape) const override;

    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string prefix) override;

    ggml_cgraph* build_graph(const vx::Tensor<float>& x, const vx::Tensor<float>& timesteps,
                             const vx::Tensor<float>& context);

    // The rotary table of a latent [W, H, C, N] and text_len tokens:
    // [2, 2, axes_dim_sum / 2, N·(H·W + text_len)].
    vx::Tensor<float> rope_table(const vx::TensorShape& x_shape, int64_t text_len);

private:
    std::string input_error(const vx::Tensor<float>& x, const vx::Tensor<float>& timesteps,
                            const vx::Tensor<float>& context) const;
};

} // namespace Lens
