// Z-Image L2P diffusion runner: one denoising evaluation of the pixel-space
// Z-Image network on a 3-channel image, with the rotary table of Z-Image
// (caption positions 1 .. Lp, then the patch grid, both padded to multiples
// of 32 tokens) kept in the runner's positional cache.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "core/execution/pe_cache.h"
#include "model/diffusion/model.h"
#include "model/diffusion/z_image/z_image_l2p_model.h"

namespace ZImageL2P {

class ZImageL2PRunner : public DiffusionModelRunner {
public:
    vx::PECache     pe_cache{1};
    ZImageL2PConfig config;
    ZImageL2PModel  model;

    // Detects the sizes under `prefix`. Sizes the network cannot be built for
    // throw std::runtime_error, among them every patch side but 16: the local
    // decoder meets the transformer's features after four halvings.
    ZImageL2PRunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map, const std::string& prefix,
                    std::shared_ptr<DeviceResidencyManager> residency);
    ~ZImageL2PRunner() override;

    std::string get_desc() override { return "z_image_l2p"; }

    // Inputs the network cannot take (no x or timesteps, an image it cannot
    // evaluate, reference latents, no or a mismatched caption) give an error
    // line and an empty result.
    vx::Tensor<float> compute(int n_threads, const DiffusionParams& params) override;
    using DiffusionModelRunner::compute;

    // One image [W, H, 3(, 1)] whose sides are multiples of the patch.
    std::string latent_error(const vx::TensorShape& shape) const override;

    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string prefix) override;

    // The rotary table of an image [W, H, 3, N] and a caption of
    // `context_len` tokens: [2, 2, axes_dim_sum/2, N·(Lp + h·w + image padding)].
    vx::Tensor<float> rope_table(const vx::TensorShape& x_shape, int64_t context_len);

    ggml_cgraph* build_graph(const vx::Tensor<float>& x, const vx::Tensor<float>& timesteps,
                             const vx::Tensor<float>& context);
};

} // namespace ZImageL2P
