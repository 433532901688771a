// The Mage Flow diffusion runner: the Qwen-Image transformer at a fixed size
// (128 latent channels in patches of 1, 12 blocks, a 2560-wide text
// condition) whose timestep projection is computed on the host and rounded
// through bf16 as the released network computes it, with rotary positions of
// its own: text tokens all at the origin, every image grid centred on zero.
#pragma once

#include <array>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/execution/pe_cache.h"
#include "model/common/ggml_block.h"
#include "model/common/rope.h"
#include "model/diffusion/model.h"
#include "model/diffusion/qwen_image/qwen_image_blocks.h"
#include "model/diffusion/qwen_image/qwen_image_config.h"
#include "model/diffusion/qwen_image/qwen_image_model.h"

namespace MageFlow {

// Features of the sinusoidal timestep projection (cosines, then sines).
constexpr int kTimestepDim = 256;

// The released network's sizes.
QwenImage::QwenImageConfig mage_flow_config();

// The timestep projection through "timestep_embedder" (the only child): the
// sinusoid is computed by prepare() on the host, every value rounded to bf16.
class MageFlowTimestepProjEmbeddings : public QwenImage::QwenTimestepProjEmbeddings {
public:
    explicit MageFlowTimestepProjEmbeddings(int64_t embedding_dim);

    // The 256 projection values of each timestep t, in order: with
    // b = bf16(t / 1000) and a_i = (b · freq[i]) · 1000, bf16(cos a_i) for
    // i < 128, then bf16(sin a_i).
    void prepare(const std::vector<float>& timesteps);

    // timesteps [N] (the values prepare() saw), no additional condition -> [D, N].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* timesteps, ggml_tensor* addition_t_cond) override;

    // freq[i] = bf16(exp(i · -ln(10000) / 128)).
    const std::array<float, kTimestepDim / 2>& frequencies() const { return freq_; }
    const std::vector<float>& projection() const { return timesteps_proj_; }

private:
    std::array<float, kTimestepDim / 2> freq_{};
    std::vector<float> timesteps_proj_;
};

class MageFlowRunner : public DiffusionModelRunner {
public:
    vx::PECache           pe_cache{1};
    QwenImage::QwenImageConfig config;
    std::shared_ptr<MageFlowTimestepProjEmbeddings> time_embed;
    QwenImage::QwenImageModel  model;

    // The sizes are fixed (the test-only network override may replace them
    // under "mage_flow"); nothing is detected from the weights.
    MageFlowRunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map, const std::string& prefix,
                   std::shared_ptr<DeviceResidencyManager> residency);
    ~MageFlowRunner() override;

    std::string get_desc() override { return "mage_flow"; }

    // Reference latents enter when the reference switch passes them to the
    // network. Inputs the network cannot take give an error line and an empty
    // result.
    vx::Tensor<float> compute(int n_threads, const DiffusionParams& params) override;
    using DiffusionModelRunner::compute;
    vx::Tensor<float> compute(int n_threads, const vx::Tensor<float>& x, const vx::Tensor<float>& timesteps,
                              const vx::Tensor<float>& context, const std::vector<vx::Tensor<float>>& ref_latents);

    // One latent [W, H, in_channels(, 1)].
    std::string latent_error(const vx::TensorShape& shape) const override;

    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string prefix) override;

    ggml_cgraph* build_graph(const vx::Tensor<float>& x, const vx::Tensor<float>& timesteps,
                             const vx::Tensor<float>& context, const std::vector<vx::Tensor<float>>& ref_latents);

    // The rotary table of `batch` items of context_len text tokens at the
    // origin, a W x H latent (index 0) and reference latents of the given
    // (width, height) (index 1, 2, ...), each grid centred: row
    // r - ceil(h/2), column c - ceil(w/2). [2, 2, axes_dim_sum / 2, tokens].
    vx::Tensor<float> rope_table(int64_t W, int64_t H, int32_t batch, int64_t context_len,
                                 const std::vector<std::pair<int64_t, int64_t>>& ref_sizes);

private:
    std::string input_error(const vx::Tensor<float>& x, const vx::Tensor<float>& timesteps,
                            const vx::Tensor<float>& context,
                            const std::vector<vx::Tensor<float>>& ref_latents) const;
};

} // namespace MageFlow
