// Ernie Image diffusion runner: one denoising evaluation of the Ernie Image
// transformer as a graph, with its rotary table (image tokens at (L, row,
// column), then text token j at (j, 0, 0); cosine and sine planes) kept in
// the runner's positional cache.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "core/execution/pe_cache.h"
#include "model/common/ggml_block.h"
#include "model/common/rope.h"
#include "model/diffusion/ernie_image/ernie_image_model.h"
#include "model/diffusion/model.h"

namespace ErnieImage {

// The position ids of a w x h patch grid, `batch` items and `text_len` text
// tokens, per item: the grid row-major as (text_len, row, column), then text
// token j as (j, 0, 0). The grid is recorded as the image region.
Rope::Embedding ernie_image_rope_ids(int64_t w, int64_t h, int32_t batch, int64_t text_len);

class ErnieImageRunner : public DiffusionModelRunner {
public:
    vx::PECache      pe_cache{1};
    ErnieImageConfig config;
    ErnieImageModel  model;

    // Detects the sizes under `prefix`; sizes the network cannot be built for
    // throw std::runtime_error (check_buildable).
    ErnieImageRunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map, const std::string& prefix,
                     std::shared_ptr<DeviceResidencyManager> residency);
    ~ErnieImageRunner() override;

    std::string get_desc() override { return "ernie_image"; }

    // Inputs the network cannot take (no x or timesteps, more than one
    // latent, no or a mismatched context) give an error line and an empty
    // result; an empty context is refused with "!context_tensor.empty()".
    vx::Tensor<float> compute(int n_threads, const DiffusionParams& params) override;
    using DiffusionModelRunner::compute;
    vx::Tensor<float> compute(int n_threads, const vx::Tensor<float>& x, const vx::Tensor<float>& timesteps,
                              const vx::Tensor<float>& context);

    // One latent [W, H, in_channels(, 1)], W and H multiples of the patch size.
    std::string latent_error(const vx::TensorShape& shape) const override;

    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string prefix) override;

    ggml_cgraph* build_graph(const vx::Tensor<float>& x, const vx::Tensor<float>& timesteps,
                             const vx::Tensor<float>& context);

    // The rotary table of a latent [W, H, C, B] and text_len tokens:
    // [rope_dim, 1, B·(n + text_len), 2].
    vx::Tensor<float> rope_table(const vx::TensorShape& x_shape, int64_t text_len);

private:
    std::string input_error(const vx::Tensor<float>& x, const vx::Tensor<float>& timesteps,
                            const vx::Tensor<float>& context) const;
};

} // namespace ErnieImage
