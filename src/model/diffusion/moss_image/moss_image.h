// MOSS-Image diffusion runner: one denoising evaluation of the MOSS-Image
// transformer as a graph, with the sinusoidal timestep features made on the
// host and its four-axis rotary table (image tokens at (0, L_txt, centred
// row, centred column), then text token j at (0, j, 0, 0)) kept in the
// runner's positional cache.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/execution/pe_cache.h"
#include "model/common/ggml_block.h"
#include "model/common/rope.h"
#include "model/diffusion/model.h"
#include "model/diffusion/model_extras.h"
#include "model/diffusion/moss_image/moss_image_model.h"

namespace MOSSImage {

// The position ids of a W x H latent and text_len text tokens: the grid
// row-major as (0, text_len, row - (H - 1) / 2, column - (W - 1) / 2), then
// text token j as (0, j, 0, 0). The grid is recorded as the image region
// (row axis 2, column axis 3).
Rope::Embedding moss_image_rope_ids(int64_t w, int64_t h, int64_t text_len);

// The sinusoidal features of timestep t: cos(t·ω_i) for i < n / 2, then
// sin(t·ω_i), ω_i = 10000^(-i / (n / 2)); an odd n leaves its last entry 0.
void moss_image_timestep_features(float t, int64_t n, std::vector<float>& out);

class MOSSImageRunner : public DiffusionModelRunner {
public:
    vx::PECache cache{2};
    MOSSImageConfig config;
    Model model;

    // Detects the sizes under `prefix`; sizes the network cannot be built for
    // throw std::runtime_error (check_buildable).
    MOSSImageRunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map, const std::string& prefix,
                    std::shared_ptr<DeviceResidencyManager> residency);
    ~MOSSImageRunner() override;

    std::string get_desc() override { return "MOSS-Image"; }

    // Inputs the network cannot take (no text features, a batch other than 1,
    // other channels or text width) give the error line
    // "MOSS-Image requires latents, timesteps and text features" and an empty
    // result. The skip-layer record's joint blocks are left out.
    vx::Tensor<float> compute(int n_threads, const DiffusionParams& params) override;
    using DiffusionModelRunner::compute;
    vx::Tensor<float> compute(int n_threads, const vx::Tensor<float>& x, const vx::Tensor<float>& timesteps,
                              const vx::Tensor<float>& text, const std::vector<int>& skip_layers = {});

    // One latent [W, H, channels(, 1)].
    std::string latent_error(const vx::TensorShape& shape) const override;

    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string prefix) override;

    // The rotary table of a W x H latent and text_len tokens:
    // [2, 2, head_dim/2, W·H + text_len].
    vx::Tensor<float> rope_table(int64_t w, int64_t h, int64_t text_len);

private:
    std::vector<float> t_features_;

    bool inputs_usable(const vx::Tensor<float>& x, const vx::Tensor<float>& timesteps,
                       const vx::Tensor<float>& text) const;
    ggml_cgraph* build_graph(const vx::Tensor<float>& x, const vx::Tensor<float>& timesteps,
                             const vx::Tensor<float>& text, const std::vector<int>& skip_layers);
};

} // namespace MOSSImage
