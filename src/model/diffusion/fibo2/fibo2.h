// Fibo 2.0 diffusion runner: one denoising evaluation of the Fibo 2.0
// transformer as a graph. The perceiver's output length follows the prompt's
// token count; the rotary table (latent tokens on the first axis, then the
// image and the reference grids) is kept in the runner's positional cache.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/execution/pe_cache.h"
#include "model/common/rope.h"
#include "model/diffusion/fibo2/fibo2_model.h"
#include "model/diffusion/model.h"

namespace Fibo2 {

// The perceiver's output length for a prompt of `tokens` tokens: 256 up to
// 256 tokens, then growing in steps of 64 to num_latents from 2048 tokens on
// (never more than num_latents).
int64_t used_latents(int64_t tokens, int64_t num_latents);

class Fibo2Runner : public DiffusionModelRunner {
public:
    vx::PECache pe_cache{1};
    Fibo2Config config;
    Fibo2Model  model;

    // Detects the sizes under `prefix`; a block index that is not a number and
    // sizes the network cannot be built for (more than five gated blocks, ...)
    // throw std::runtime_error.
    Fibo2Runner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map, const std::string& prefix,
                std::shared_ptr<DeviceResidencyManager> residency);
    ~Fibo2Runner() override;

    std::string get_desc() override { return "fibo2"; }

    // Inputs the network cannot take give an error line and an empty result:
    // no latent, timesteps or context, or a context that is not six bundles
    // wide ("Fibo 2.0 requires six text feature bundles"); a latent or a
    // reference latent that is not [W, H, channels, 1].
    vx::Tensor<float> compute(int n_threads, const DiffusionParams& params) override;
    using DiffusionModelRunner::compute;

    // One latent [W, H, channels(, 1)].
    std::string latent_error(const vx::TensorShape& shape) const override;

    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string prefix) override;

    // The position ids: latent token k at (k, 0, 0) for k = 1 .. used, the
    // image at (num_latents + 1, row, column), reference i at
    // (num_latents + 2 + i, row, column); each grid is an image region.
    Rope::Embedding rope_ids(const vx::TensorShape& x_shape, int64_t used,
                             const std::vector<vx::TensorShape>& ref_shapes) const;
    // Their rotary table [2, 2, head_dim/2, tokens].
    vx::Tensor<float> rope_table(const vx::TensorShape& x_shape, int64_t used,
                                 const std::vector<vx::TensorShape>& ref_shapes);

private:
    std::string input_error(const vx::Tensor<float>& x, const vx::Tensor<float>& context,
                            const std::vector<vx::Tensor<float>>& refs) const;
    ggml_cgraph* build_graph(const vx::Tensor<float>& x, const vx::Tensor<float>& timesteps,
                             const vx::Tensor<float>& context, const std::vector<vx::Tensor<float>>& refs);
};

} // namespace Fibo2
