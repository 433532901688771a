// Boogu Image diffusion runner: one denoising evaluation of the Boogu Image
// transformer as a graph. Text token j sits at (j, j, j); each reference
// image k, then the noisy image, takes one first-axis index (the text length
// plus the larger grid sides of the references before it) with its patch
// rows and columns on the other two axes. The rotary table is kept in the
// runner's positional cache.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/execution/pe_cache.h"
#include "model/common/ggml_block.h"
#include "model/common/rope.h"
#include "model/diffusion/boogu_image/boogu_image_model.h"
#include "model/diffusion/model.h"
#include "registry/vx_version.h"

namespace BooguImage {

// Appends `batch` times the h·w ids (index, r, c), r outer and c inner; nothing
// when h or w is not positive.
void append_spatial_ids(std::vector<std::vector<float>>& ids, int32_t batch, float index, int64_t h, int64_t w);

// The position ids of `text_len` text tokens, the references of
// `ref_shapes` ([Wr, Hr, ...] each) and a latent of `x_shape` ([W, H, C, N])
// in patches of p, with one image region per reference and one for the latent.
Rope::Embedding boogu_rope_ids(const vx::TensorShape& x_shape, int64_t text_len,
                               const std::vector<vx::TensorShape>& ref_shapes, int64_t p);

class BooguImageRunner : public DiffusionModelRunner {
public:
    vx::PECache     pe_cache{1};
    BooguImageConfig     config;
    BooguImageModel model;

    // Detects the sizes under `prefix`; sizes the network cannot be built for
    // throw std::runtime_error (check_buildable). The version is not read.
    BooguImageRunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map, const std::string& prefix,
                     VXVersion version, std::shared_ptr<DeviceResidencyManager> residency);
    ~BooguImageRunner() override;

    std::string get_desc() override { return "boogu_image"; }

    // Inputs the network cannot take (no x or timesteps, more than one
    // latent, no or a mismatched context, a reference of other channels) give
    // an error line and an empty result; an empty context is refused with
    // "!context_tensor.empty()". Reference latents enter only when the
    // request passes them to the network.
    vx::Tensor<float> compute(int n_threads, const DiffusionParams& params) override;
    using DiffusionModelRunner::compute;
    vx::Tensor<float> compute(int n_threads, const vx::Tensor<float>& x, const vx::Tensor<float>& timesteps,
                              const vx::Tensor<float>& context, const std::vector<vx::Tensor<float>>& refs);

    // One latent [W, H, in_channels(, 1)].
    std::string latent_error(const vx::TensorShape& shape) const override;

    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string prefix) override;

    ggml_cgraph* build_graph(const vx::Tensor<float>& x, const vx::Tensor<float>& timesteps,
                             const vx::Tensor<float>& context, const std::vector<vx::Tensor<float>>& refs);

    // The rotary table [2, 2, rope_dim/2, tokens] of boogu_rope_ids.
    vx::Tensor<float> rope_table(const vx::TensorShape& x_shape, int64_t text_len,
                                 const std::vector<vx::TensorShape>& ref_shapes);

private:
    std::string input_error(const vx::Tensor<float>& x, const vx::Tensor<float>& timesteps,
                            const vx::Tensor<float>& context, const std::vector<vx::Tensor<float>>& refs) const;
};

} // namespace BooguImage
