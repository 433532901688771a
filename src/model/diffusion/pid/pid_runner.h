// PiD diffusion runner: one denoising evaluation of the PiD network on an RGB
// image, conditioned on text-encoder hidden states and on the first reference
// latent, with its four positional tables (the image and text rotary tables
// of the patch blocks, the absolute pixel positions and the patch rotary
// table of the pixel blocks) kept in the runner's positional cache.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "core/execution/pe_cache.h"
#include "model/diffusion/model.h"
#include "model/diffusion/pid/pid_config.h"
#include "model/diffusion/pid/pid_model.h"

namespace Pid {

class PiDRunner : public DiffusionModelRunner {
public:
    vx::PECache    pe_cache{1};
    PixelDiTConfig config;
    PixelDiT       model;
    // How often each table was computed (by table name).
    std::map<std::string, int> table_builds;

    // Detects the sizes under `prefix`, starting from the real sizes unless
    // the network override gives others (tests). Throws std::runtime_error
    // for an unsupported checkpoint.
    PiDRunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map, const std::string& prefix,
              std::shared_ptr<DeviceResidencyManager> residency);
    ~PiDRunner() override;

    std::string get_desc() override { return "PiD"; }

    // Without x, timesteps, text features or a reference latent: "PiD requires
    // ..." and an empty result. Only the first reference latent is used; the
    // gates see sigma 0.
    vx::Tensor<float> compute(int n_threads, const DiffusionParams& params) override;
    using DiffusionModelRunner::compute;

    // x [W, H, 3(, 1)], timesteps [1], context [context_dim, n_ctx(, 1)], lq
    // [w, h, lq_latent_channels(, 1)], sigma [1] -> [W, H, 3(, 1)]; inputs of
    // other shapes give an error line and an empty result.
    vx::Tensor<float> compute(int n_threads, const vx::Tensor<float>& x, const vx::Tensor<float>& timesteps,
                              const vx::Tensor<float>& context, const vx::Tensor<float>& lq,
                              const vx::Tensor<float>& sigma);

    // One image [W, H, 3(, 1)] of any size (it is padded to whole patches).
    std::string latent_error(const vx::TensorShape& shape) const override;

    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string prefix) override;

    ggml_cgraph* build_graph(const vx::Tensor<float>& x, const vx::Tensor<float>& timesteps,
                             const vx::Tensor<float>& context, const vx::Tensor<float>& lq,
                             const vx::Tensor<float>& sigma);

private:
    std::string input_error(const vx::Tensor<float>& x, const vx::Tensor<float>& timesteps,
                            const vx::Tensor<float>& context, const vx::Tensor<float>& lq,
                            const vx::Tensor<float>& sigma) const;
};

} // namespace Pid
