// Z-Image diffusion runner: one denoising evaluation of the Z-Image
// transformer as a graph, with its rotary table (text positions 1 .. Lp, then
// the image grid, both padded to multiples of 32 tokens) kept in the runner's
// positional cache. The optional control branch lives inside the network; the
// engine registers its weights itself through has_control_weights and
// control_blocks.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/execution/pe_cache.h"
#include "model/common/ggml_block.h"
#include "model/common/rope.h"
#include "model/diffusion/model.h"
#include "model/diffusion/z_image/z_image_extra.h"
#include "model/diffusion/z_image/z_image_model.h"
#include "registry/vx_version.h"

namespace ZImage {

// Why a text condition of `shape` is no caption [cap_feat_dim, L, 1] of at
// least one token for a network of `config`; empty when it is one.
std::string caption_error(const ZImageConfig& config, const vx::TensorShape& shape);

// Throws std::runtime_error "<family>: unsupported model: <reason>" for
// sizes the joint-transformer network cannot be built for (block counts
// beyond kMaxZImageBlocks, heads narrower than the rotary table, ...).
void check_buildable(const ZImageConfig& config, const std::string& family);

// The position ids of an input [W, H, C, N] cut into patches of
// config.patch_size (the grid padded up to whole patches) and a caption of
// `context_len` tokens, per item: the caption padded to Lp (a multiple of 32)
// with ids (i + 1, 0, 0), the h x w patch grid with (Lp + 1, row, column),
// then (0, 0, 0) up to a multiple of 32 image tokens; the grid is recorded as
// the image region.
Rope::Embedding joint_rope_ids(const ZImageConfig& config, const vx::TensorShape& x_shape, int64_t context_len);

class ZImageRunner : public DiffusionModelRunner {
public:
    vx::PECache  pe_cache{1};
    ZImageConfig config;
    ZImageModel  model;

    // Detects the sizes under `prefix` and finds the control branch in the
    // catalogue. Sizes the network cannot be built for (block counts beyond
    // kMaxZImageBlocks, heads narrower than the rotary table, ...) and a
    // refused control branch throw std::runtime_error.
    ZImageRunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map, const std::string& prefix,
                 VXVersion version, std::shared_ptr<DeviceResidencyManager> residency);
    ~ZImageRunner() override;

    std::string get_desc() override { return "z_image"; }

    // Whether the model files hold the control branch's weights.
    bool has_control_weights() const override { return model.control_enabled; }
    // The control blocks by name; a block's weights are registered with its
    // name as prefix.
    std::map<std::string, std::shared_ptr<GGMLBlock>> control_blocks() override { return model.control_blocks; }

    // The control latent and strength come from the family record when the
    // evaluation carries one. Inputs the network cannot take (no x or
    // timesteps, more than one image, no or a mismatched context, a refused
    // control latent, reference latents) give an error line and an empty
    // result.
    vx::Tensor<float> compute(int n_threads, const DiffusionParams& params) override;
    using DiffusionModelRunner::compute;
    vx::Tensor<float> compute(int n_threads, const vx::Tensor<float>& x, const vx::Tensor<float>& timesteps,
                              const vx::Tensor<float>& context, const std::vector<vx::Tensor<float>>& ref_latents,
                              Rope::RefIndexMode ref_index_mode, const vx::Tensor<float>& control_latent,
                              float control_strength);

    // One latent [W, H, in_channels(, 1)].
    std::string latent_error(const vx::TensorShape& shape) const override;

    // The network's parameters; the control blocks are not among them.
    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string prefix) override;

    ggml_cgraph* build_graph(const vx::Tensor<float>& x, const vx::Tensor<float>& timesteps,
                             const vx::Tensor<float>& context, const std::vector<vx::Tensor<float>>& ref_latents,
                             Rope::RefIndexMode ref_index_mode, const vx::Tensor<float>& control_latent,
                             float control_strength);

    // The position ids of a latent (joint_rope_ids).
    Rope::Embedding rope_ids(const vx::TensorShape& x_shape, int64_t context_len) const;
    // Their rotary table: [2, 2, axes_dim_sum/2, N·(Lp + h·w + image padding)].
    vx::Tensor<float> rope_table(const vx::TensorShape& x_shape, int64_t context_len);

private:
    std::string input_error(const vx::Tensor<float>& x, const vx::Tensor<float>& timesteps,
                            const vx::Tensor<float>& context, const std::vector<vx::Tensor<float>>& ref_latents,
                            const vx::Tensor<float>& control_latent) const;
};

} // namespace ZImage
