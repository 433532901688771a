// The Qwen-Image diffusion runner (Qwen Image and Qwen Image Layered): one
// denoising evaluation of the transformer as a graph, with the rotary table
// of text, latent and reference tokens kept in the runner's positional cache,
// the per-token modulation index of networks with a timestep-0 modulation and
// the integer timestep condition of the layered network.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/execution/pe_cache.h"
#include "model/common/ggml_block.h"
#include "model/common/rope.h"
#include "model/diffusion/model.h"
#include "model/diffusion/qwen_image/qwen_image_model.h"
#include "registry/vx_version.h"

namespace QwenImage {

// The most blocks a model file may declare (the released network has 60).
constexpr int32_t kMaxQwenImageBlocks = 1024;

// The position ids of `context_len` text tokens, a latent of W x H in
// `frames` frames and reference latents of the given (width, height), for
// `batch` identical items, with patch side config.patch_size:
//   text i:            (s0 + i, s0 + i, s0 + i), s0 = max(h, w) / 2
//   latent:            (frame, row - h/2, column - w/2)
//   references:        by `mode`: each its own frame index (increase 1, 2,
//                      ...; decrease -1, -2, ...) centred, or (fixed) index 1
//                      placed beside or below the earlier ones, offsets in
//                      latent cells
// with h = (H + p/2) / p and w likewise. Each image is recorded as a region.
Rope::Embedding qwen_image_rope_ids(const QwenImageConfig& config, int64_t W, int64_t H, int64_t frames,
                                    int32_t batch, int64_t context_len,
                                    const std::vector<std::pair<int64_t, int64_t>>& ref_sizes,
                                    Rope::RefIndexMode mode);

// The modulation index of a W x H latent and its references: one 0 per
// latent token (one frame), then one 1 per reference token.
std::vector<float> qwen_image_modulate_index(const QwenImageConfig& config, int64_t W, int64_t H,
                                             const std::vector<std::pair<int64_t, int64_t>>& ref_sizes);

class QwenImageRunner : public DiffusionModelRunner {
public:
    vx::PECache     pe_cache{1};
    QwenImageConfig config;
    VXVersion       version;
    QwenImageModel  model;

    // Detects the block count and the timestep-0 modulation under `prefix`;
    // the model argument "qwen_image_zero_cond_t=true" switches the latter on
    // (false keeps the detected value). The layered version adds the integer
    // timestep condition. A block count beyond kMaxQwenImageBlocks throws
    // std::runtime_error.
    QwenImageRunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map, const std::string& prefix,
                    VXVersion version, std::shared_ptr<DeviceResidencyManager> residency,
                    const char* model_args = nullptr);
    ~QwenImageRunner() override;

    std::string get_desc() override { return "qwen_image"; }

    // Reference latents enter when the reference switch passes them to the
    // network. Inputs the network cannot take give an error line and an empty
    // result.
    vx::Tensor<float> compute(int n_threads, const DiffusionParams& params) override;
    using DiffusionModelRunner::compute;
    vx::Tensor<float> compute(int n_threads, const vx::Tensor<float>& x, const vx::Tensor<float>& timesteps,
                              const vx::Tensor<float>& context, const std::vector<vx::Tensor<float>>& ref_latents,
                              Rope::RefIndexMode ref_index_mode);

    // One latent [W, H, C(, 1)], or for the layered version also
    // [W, H, F, C, 1], with C = in_channels / patch_size².
    std::string latent_error(const vx::TensorShape& shape) const override;

    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string prefix) override;

    ggml_cgraph* build_graph(const vx::Tensor<float>& x, const vx::Tensor<float>& timesteps,
                             const vx::Tensor<float>& context, const std::vector<vx::Tensor<float>>& ref_latents,
                             Rope::RefIndexMode ref_index_mode);

    // The rotary table of qwen_image_rope_ids after the circular adjustment:
    // [2, 2, axes_dim_sum / 2, batch · tokens].
    vx::Tensor<float> rope_table(int64_t W, int64_t H, int64_t frames, int32_t batch, int64_t context_len,
                                 const std::vector<std::pair<int64_t, int64_t>>& ref_sizes, Rope::RefIndexMode mode);

    // The inputs of the last graph built (empty when it had none).
    const vx::Tensor<float>& last_modulate_index() const { return modulate_index_; }
    const vx::Tensor<int>&   last_addition_t_cond() const { return addition_t_cond_; }

private:
    std::string input_error(const vx::Tensor<float>& x, const vx::Tensor<float>& timesteps,
                            const vx::Tensor<float>& context,
                            const std::vector<vx::Tensor<float>>& ref_latents) const;

    // Back the graph inputs until the graph has run.
    vx::Tensor<float> modulate_index_;
    vx::Tensor<int>   addition_t_cond_;
};

} // namespace QwenImage
