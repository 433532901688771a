// MiniT2I diffusion runner: one denoising evaluation of the MiniT2I network on
// a square RGB image, with the text mask of the conditioner and three position
// tables (the image tokens' sine-cosine embedding, the text rotary table and
// the joint text-and-image rotary table) kept in the runner's position cache.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "core/execution/pe_cache.h"
#include "model/diffusion/minit2i/minit2i_extra.h"
#include "model/diffusion/minit2i/minit2i_model.h"
#include "model/diffusion/model.h"

namespace MiniT2I {

class MiniT2IRunner : public DiffusionModelRunner {
public:
    vx::PECache pe_cache{1};
    MiniT2IConfig config;
    MMJiT model;
    // How often each table was computed (by table name).
    std::map<std::string, int> table_builds;

    // Reads the sizes under `prefix`; throws std::runtime_error for a
    // checkpoint the network cannot be built for.
    MiniT2IRunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map, const std::string& prefix,
                  std::shared_ptr<DeviceResidencyManager> residency);
    ~MiniT2IRunner() override;

    std::string get_desc() override { return "MiniT2I"; }

    // Needs the image, the timesteps, the text states and the text mask of the
    // MiniT2I record; inputs of other shapes give an error line and an empty result.
    vx::Tensor<float> compute(int n_threads, const DiffusionParams& params) override;
    using DiffusionModelRunner::compute;
    vx::Tensor<float> compute(int n_threads, const vx::Tensor<float>& x, const vx::Tensor<float>& timesteps,
                              const vx::Tensor<float>& context, const vx::Tensor<float>& mask);

    // A square image [S, S, in_channels(, N)] whose side is a multiple of the patch.
    std::string latent_error(const vx::TensorShape& shape) const override;

    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string prefix) override;

    ggml_cgraph* build_graph(const vx::Tensor<float>& x, const vx::Tensor<float>& timesteps,
                             const vx::Tensor<float>& context, const vx::Tensor<float>& mask);
};

} // namespace MiniT2I
