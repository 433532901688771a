// LLaDA-Image diffusion runner: one denoising evaluation of the LLaDA-Image
// transformer, as the text-to-image graph or, with a reference latent, as the
// editing graph; their rotary tables ("llada_image.pe" and
// "llada_image.pe1") are kept in the runner's positional cache.
#pragma once

#include <memory>
#include <string>

#include "core/execution/pe_cache.h"
#include "model/common/rope.h"
#include "model/diffusion/llada_image/llada_image_config.h"
#include "model/diffusion/llada_image/llada_image_extra.h"
#include "model/diffusion/llada_image/llada_image_model.h"
#include "model/diffusion/model.h"

namespace LLaDAImage {

// The position ids of the text-to-image sequence of a latent [W, H, C, N]
// and a caption of `cap_len` tokens, per item: caption (t + 1, 0, 0) for t <
// cap_len and (0, 0, 0) up to cap_pad, then the h x w patch grid with
// (cap_pad + 1, row, column) and (0, 0, 0) up to a multiple of 32.
Rope::Embedding text_rope_ids(const LLaDAImageConfig& config, const vx::TensorShape& x_shape, int64_t cap_len);

// The position ids of the editing sequence (batch 1; EditLayout gives the
// parts and their first ids): caption copy 1 from 1, caption copy 2 from
// cap_len + 3, the reference grid at cap_len + 1, the latent grid at
// 2·cap_len + 3, the SigVQ tokens from 2·cap_pad + 2·img_pad + 1; every
// padding token (0, 0, 0).
Rope::Embedding edit_rope_ids(const LLaDAImageConfig& config, const vx::TensorShape& x_shape, int64_t cap_len,
                              int64_t n_sig);

class LLaDAImageRunner : public DiffusionModelRunner {
public:
    vx::PECache      pe_cache{1};
    LLaDAImageConfig config;
    LLaDAImageModel  model;

    // Detects the sizes under `prefix`; sizes the network cannot be built for
    // throw std::runtime_error.
    LLaDAImageRunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map, const std::string& prefix,
                     std::shared_ptr<DeviceResidencyManager> residency);
    ~LLaDAImageRunner() override;

    std::string get_desc() override { return "llada_image"; }

    // Without a reference latent the text-to-image graph (SigVQ features are
    // then ignored, with a warning); with one of x's shape the editing graph.
    // A reference of another shape and inputs the network cannot take (no
    // caption features among them) give an error line and an empty result.
    vx::Tensor<float> compute(int n_threads, const DiffusionParams& params) override;
    using DiffusionModelRunner::compute;
    // The text-to-image graph.
    vx::Tensor<float> compute(int n_threads, const vx::Tensor<float>& x, const vx::Tensor<float>& timesteps,
                              const vx::Tensor<float>& context);

    // One latent [W, H, in_channels(, 1)].
    std::string latent_error(const vx::TensorShape& shape) const override;

    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string prefix) override;

    ggml_cgraph* build_graph(const vx::Tensor<float>& x, const vx::Tensor<float>& timesteps,
                             const vx::Tensor<float>& context);
    ggml_cgraph* build_edit_graph(const vx::Tensor<float>& x, const vx::Tensor<float>& timesteps,
                                  const vx::Tensor<float>& context, const vx::Tensor<float>& sigvq,
                                  const vx::Tensor<float>& ref);

    // The rotary tables of the ids above: [2, 2, axes_dim_sum/2, tokens].
    vx::Tensor<float> text_rope_table(const vx::TensorShape& x_shape, int64_t cap_len);
    vx::Tensor<float> edit_rope_table(const vx::TensorShape& x_shape, int64_t cap_len, int64_t n_sig);

private:
    std::string input_error(const vx::Tensor<float>& x, const vx::Tensor<float>& timesteps,
                            const vx::Tensor<float>& context, const vx::Tensor<float>& sigvq) const;
    vx::Tensor<float> rope_table(Rope::Embedding embedding);
};

} // namespace LLaDAImage
