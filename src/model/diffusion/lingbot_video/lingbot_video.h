// LingBot Video diffusion runner: one denoising evaluation of the LingBot
// Video transformer as a graph, with the rotary table of the video and text
// tokens kept in the runner's positional cache under "lingbot_video.pe".
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/execution/pe_cache.h"
#include "model/diffusion/lingbot_video/lingbot_video_config.h"
#include "model/diffusion/lingbot_video/lingbot_video_model.h"
#include "model/diffusion/model.h"

namespace LingBotVideo {

// The positions (frame, row, column) of the tokens of one video of
// t_len x h_len x w_len patches followed by text_len text tokens: video token
// (t, h, w), frame slowest, at (text_len + 1 + t, h, w), then text token j at
// (j + 1, 0, 0).
std::vector<std::vector<float>> lingbot_video_positions(int64_t t_len, int64_t h_len, int64_t w_len,
                                                        int64_t text_len);

class LingBotVideoRunner : public DiffusionModelRunner {
public:
    vx::PECache        pe_cache{1};
    LingBotVideoConfig config;
    LingBotVideoModel  model;
    // Tables built since construction (the cache's misses).
    int64_t rope_builds = 0;

    // Detects the sizes under `prefix` (detect_from_weights, which throws for
    // sizes the network cannot run). The model arguments are not read.
    LingBotVideoRunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map, const std::string& prefix,
                       std::shared_ptr<DeviceResidencyManager> residency, const std::string& model_args = "");
    ~LingBotVideoRunner() override;

    std::string get_desc() override { return "lingbot_video"; }

    // Inputs the network cannot take (see input_error) give an error line
    // and an empty result.
    vx::Tensor<float> compute(int n_threads, const DiffusionParams& params) override;
    using DiffusionModelRunner::compute;
    vx::Tensor<float> compute(int n_threads, const vx::Tensor<float>& x, const vx::Tensor<float>& timesteps,
                              const vx::Tensor<float>& context);

    // One video latent [W, H, T, in_channels, 1] with W and H multiples of
    // the patch; the failed condition's text otherwise ("x_tensor.dim() ==
    // 5", "x->ne[3] == config.in_channels" (a batch too), ...).
    std::string latent_error(const vx::TensorShape& shape) const override;

    // latent_error, then one timestep, then a context [text_dim, L(, 1)] of at
    // least one token ("!context_tensor.empty()" when there is none).
    std::string input_error(const vx::Tensor<float>& x, const vx::Tensor<float>& timesteps,
                            const vx::Tensor<float>& context) const;

    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string prefix) override;

    ggml_cgraph* build_graph(const vx::Tensor<float>& x, const vx::Tensor<float>& timesteps,
                             const vx::Tensor<float>& context);

    // The rotary table of a latent [W, H, T, ...] and text_len tokens:
    // [2, 2, head_dim / 2, T'·H'·W' + text_len].
    vx::Tensor<float> rope_table(int64_t W, int64_t H, int64_t T, int64_t text_len);
};

} // namespace LingBotVideo
