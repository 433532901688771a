// Krea2 diffusion runner: one denoising evaluation of the Krea2 transformer
// as a graph. Its rotary table ("krea2.pe": text tokens at (0, 0, 0), the
// image grid at index 0, each reference grid after it) lives in the runner's
// positional cache; the reference-timestep switch does not shape it.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/execution/pe_cache.h"
#include "model/common/rope.h"
#include "model/diffusion/krea2/krea2_model.h"
#include "model/diffusion/model.h"
#include "registry/ref_image_presets.h"

namespace Krea2 {

// The position ids of a latent [W, H, C, N], a text of `context_len` tokens
// and reference latents of the given shapes: context_len·N zero rows, the
// image grid (index 0), then each reference grid placed by `mode` ("fixed":
// index 1, each one beside or below the ones before; "increase": index 1, 2,
// ...; "decrease": index 0, -1, ...). The grids are recorded as image regions.
Rope::Embedding rope_ids(const Krea2Config& config, const vx::TensorShape& x_shape, int64_t context_len,
                         const std::vector<vx::TensorShape>& ref_shapes, Rope::RefIndexMode mode);

class Krea2Runner : public DiffusionModelRunner {
public:
    vx::PECache pe_cache{1};
    Krea2Config config;
    Krea2Model  model;

    // Sizes the network cannot be built for throw std::runtime_error.
    Krea2Runner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map, const std::string& prefix,
                std::shared_ptr<DeviceResidencyManager> residency);
    ~Krea2Runner() override;

    std::string get_desc() override { return "krea2"; }

    // Reference latents enter only with pass_to_dit. Inputs the network cannot
    // take (no x or timesteps, more than one image, no or a mismatched text,
    // mismatched reference latents) give an error line and an empty result.
    vx::Tensor<float> compute(int n_threads, const DiffusionParams& params) override;
    using DiffusionModelRunner::compute;
    vx::Tensor<float> compute(int n_threads, const vx::Tensor<float>& x, const vx::Tensor<float>& timesteps,
                              const vx::Tensor<float>& context, const std::vector<vx::Tensor<float>>& ref_latents,
                              const RefImageParams& ref_params);

    // One latent [W, H, channels(, 1)].
    std::string latent_error(const vx::TensorShape& shape) const override;

    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string prefix) override;

    ggml_cgraph* build_graph(const vx::Tensor<float>& x, const vx::Tensor<float>& timesteps,
                             const vx::Tensor<float>& context, const std::vector<vx::Tensor<float>>& ref_latents,
                             const RefImageParams& ref_params);

    // The rotary table of rope_ids: [2, 2, rope_dim/2, L].
    vx::Tensor<float> rope_table(const vx::TensorShape& x_shape, int64_t context_len,
                                 const std::vector<vx::TensorShape>& ref_shapes, Rope::RefIndexMode mode);

private:
    std::string input_error(const vx::Tensor<float>& x, const vx::Tensor<float>& timesteps,
                            const vx::Tensor<float>& context,
                            const std::vector<vx::Tensor<float>>& ref_latents) const;
};

} // namespace Krea2
