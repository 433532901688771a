// Hunyuan Video diffusion runner: one denoising evaluation of the Hunyuan
// Video transformer as a graph. The latent [W, H, T, C] is joined with the
// condition channels and zero-padded up to the patch embedding's channels;
// the rotary table (text-side tokens at the origin, then the frame, row and
// column grid of the patches) is kept in the runner's positional cache.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "core/execution/pe_cache.h"
#include "model/diffusion/hunyuan_video/hunyuan_video_extra.h"
#include "model/diffusion/hunyuan_video/hunyuan_video_model.h"
#include "model/diffusion/model.h"
#include "registry/vx_version.h"

namespace HunyuanVideo {

class HunyuanVideoRunner : public DiffusionModelRunner {
public:
    vx::PECache pe_cache{1};
    HunyuanVideoConfig config;
    HunyuanVideoModel model;
    VXVersion version;

    // Detects the sizes under `prefix`. Sizes the network cannot be built for
    // (a width that does not split into heads of the rotary width, a final
    // layer that is not a whole number of patches) throw std::runtime_error.
    HunyuanVideoRunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map, const std::string& prefix,
                       VXVersion version, std::shared_ptr<DeviceResidencyManager> residency);

    std::string get_desc() override { return "hunyuan_video"; }

    // Inputs the network cannot take (no context, a latent without
    // out_channels channels, more channels than the patch embedding reads,
    // glyph states, vision tokens, a pooled vector, guidance or a reference
    // timestep of another shape than the network reads) give an error line
    // and an empty result. Optional inputs the network has no part for are
    // ignored.
    vx::Tensor<float> compute(int n_threads, const DiffusionParams& params) override;
    using DiffusionModelRunner::compute;
    vx::Tensor<float> compute(int n_threads, const vx::Tensor<float>& x, const vx::Tensor<float>& timesteps,
                              const vx::Tensor<float>& context, const vx::Tensor<float>& c_concat,
                              const vx::Tensor<float>& y, const vx::Tensor<float>& guidance,
                              const vx::Tensor<float>& byt5_context, const vx::Tensor<float>& vision_context,
                              const vx::Tensor<float>& timestep_r);

    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string prefix) override;

    ggml_cgraph* build_graph(const vx::Tensor<float>& x, const vx::Tensor<float>& timesteps,
                             const vx::Tensor<float>& context, const vx::Tensor<float>& c_concat,
                             const vx::Tensor<float>& y, const vx::Tensor<float>& guidance,
                             const vx::Tensor<float>& byt5_context, const vx::Tensor<float>& vision_context,
                             const vx::Tensor<float>& timestep_r);

    // The text-side token count the network puts before the image tokens:
    // the text states, plus glyph and vision tokens when the network takes them.
    int64_t text_length(const vx::Tensor<float>& context, const vx::Tensor<float>& byt5_context,
                        const vx::Tensor<float>& vision_context) const;

    // [2, 2, axes_dim_sum / 2, text_len + t_len·h_len·w_len] for a latent
    // [W, H, T, C]: text-side rows at position 0, then the patch grid with the
    // column fastest, then the row, then the frame.
    vx::Tensor<float> rope_table(const vx::TensorShape& x_shape, int64_t text_len);

private:
    std::string input_error(const vx::Tensor<float>& x, const vx::Tensor<float>& timesteps,
                            const vx::Tensor<float>& context, const vx::Tensor<float>& c_concat) const;
    std::string extra_error(const vx::Tensor<float>& y, const vx::Tensor<float>& guidance,
                            const vx::Tensor<float>& byt5_context, const vx::Tensor<float>& vision_context,
                            const vx::Tensor<float>& timestep_r) const;
};

} // namespace HunyuanVideo
