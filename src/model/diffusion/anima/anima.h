// Anima diffusion runner: one evaluation of the Anima transformer as a graph.
// It reads the T5 ids and weights from the family record, checks the ids
// against the adapter's table, and keeps the image table and the adapter's
// two one-dimensional tables in its positional cache.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/execution/pe_cache.h"
#include "model/common/rope.h"
#include "model/diffusion/anima/anima_config.h"
#include "model/diffusion/anima/anima_extra.h"
#include "model/diffusion/anima/anima_model.h"
#include "model/diffusion/model.h"

namespace Anima {

class AnimaRunner : public DiffusionModelRunner {
public:
    vx::PECache pe_cache{1};
    AnimaConfig config;
    AnimaNet    net;

    // The block count is read from the weights under prefix + ".net"; the
    // widths are the real ones unless a test registers others for "anima".
    AnimaRunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map, const std::string& prefix,
                std::shared_ptr<DeviceResidencyManager> residency);

    std::string get_desc() override { return "anima"; }

    // Reference latents enter only with pass_to_dit. Ids outside the adapter's
    // table, or ids without a context, give an error line and an empty result.
    vx::Tensor<float> compute(int n_threads, const DiffusionParams& params) override;
    using DiffusionModelRunner::compute;
    vx::Tensor<float> compute(int n_threads, const vx::Tensor<float>& x, const vx::Tensor<float>& timesteps,
                              const vx::Tensor<float>& context, const vx::Tensor<int>& ids,
                              const vx::Tensor<float>& weights, const std::vector<vx::Tensor<float>>& ref_latents);

    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string prefix) override;

    // Empty host tensors stand for absent inputs.
    ggml_cgraph* build_graph(const vx::Tensor<float>& x, const vx::Tensor<float>& timesteps,
                             const vx::Tensor<float>& context, const vx::Tensor<int>& ids,
                             const vx::Tensor<float>& weights, const std::vector<vx::Tensor<float>>& ref_latents);

    // The image rotary table of an h x w latent (in latent cells) and its
    // references: ids (0, row, column) for the image's patch grid, then for
    // each reference (1, row_off + row, col_off + column), placed to the right
    // of or below what the previous ones used; per-axis bases theta scaled by
    // ratio^(d / (d - 2)) (axis 0 rt, 1 rh, 2 rw; 1 for a ratio of 1 or d < 3).
    // Rows of (cos, -sin, sin, cos) groups, axis after axis.
    static Rope::Embedding gen_anima_image_pe_vec(int32_t bs, int32_t h, int32_t w, int32_t p, int32_t theta,
                                                  const std::vector<int32_t>& axes_dim, float rh, float rw, float rt,
                                                  const std::vector<ggml_tensor*>& ref_latents);

    // The base of axis `axis` for the given ratios (see above).
    static float axis_base(int32_t theta, int32_t d, float ratio);
};

} // namespace Anima
