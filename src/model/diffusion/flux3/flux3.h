// The Flux.3 Image Klein diffusion runner: one denoising evaluation of the
// three-stream transformer as a graph. Reference latents (at most 10) enter
// only with the reference switch on, as tokens of their own stream. The
// rotary table over image, reference and text tokens is kept in the runner's
// positional cache under "flux3.pe". Flow-map checkpoints need the step's
// target timestep.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/execution/pe_cache.h"
#include "model/common/rope.h"
#include "model/diffusion/flux3/flux3_config.h"
#include "model/diffusion/flux3/flux3_extra.h"
#include "model/diffusion/flux3/flux3_model.h"
#include "model/diffusion/model.h"

namespace Flux3 {

// References the transformer takes in one evaluation.
constexpr size_t kMaxReferenceImages = 10;

// Four position ids per token: the W x H latent row by row at
// (0, row / 2, column / 2, 0), reference k (from 1, sizes {W, H}) likewise at
// index -k, then the text tokens j at (0, 0, 0, j). Each image grid is
// recorded as a region (rows on axis 1, columns on axis 2) for the circular
// switches.
Rope::Embedding rope_ids(int64_t width, int64_t height, const std::vector<std::pair<int64_t, int64_t>>& ref_sizes,
                         int64_t text_len);

class Flux3Runner : public DiffusionModelRunner {
public:
    vx::PECache       pe_cache{1};
    Flux3Config       config;
    Model             model;
    vx::Tensor<float> clean_timestep; // [1], 0

    // Sizes the network cannot be built for throw std::runtime_error.
    Flux3Runner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map, const std::string& prefix,
                std::shared_ptr<DeviceResidencyManager> residency);
    ~Flux3Runner() override;

    std::string get_desc() override { return "flux3"; }

    // A latent [W, H, in_channels(, 1)].
    std::string latent_error(const vx::TensorShape& shape) const override;
    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string prefix) override;

    // The evaluation must carry the Flux.3 record. More than 10 references
    // passed to the transformer, a flow-map checkpoint without the target
    // timestep and inputs the network cannot take give an error line and an
    // empty result.
    vx::Tensor<float> compute(int n_threads, const DiffusionParams& params) override;
    using DiffusionModelRunner::compute;
    vx::Tensor<float> compute(int n_threads, const vx::Tensor<float>& x, const vx::Tensor<float>& timesteps,
                              const vx::Tensor<float>& context, const std::vector<vx::Tensor<float>>& ref_latents,
                              const vx::Tensor<float>& target_timestep);

    ggml_cgraph* build_graph(const vx::Tensor<float>& x, const vx::Tensor<float>& timesteps,
                             const vx::Tensor<float>& context, const std::vector<vx::Tensor<float>>& ref_latents,
                             const vx::Tensor<float>& target_timestep);

    // The rotary table of rope_ids after the circular adjustment: [2, 2, 64, L].
    vx::Tensor<float> rope_table(int64_t width, int64_t height,
                                 const std::vector<std::pair<int64_t, int64_t>>& ref_sizes, int64_t text_len);

private:
    std::string input_error(const vx::Tensor<float>& x, const vx::Tensor<float>& timesteps,
                            const vx::Tensor<float>& context, const std::vector<vx::Tensor<float>>& ref_latents,
                            const vx::Tensor<float>& target_timestep) const;
};

} // namespace Flux3
