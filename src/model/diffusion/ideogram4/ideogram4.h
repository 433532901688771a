// Ideogram 4 diffusion runner: one denoising evaluation of the Ideogram 4
// transformer as a graph. The text tokens (when the condition has text) come
// first, then the latent's tokens in row-major order; a token's indicator id
// is 0 for text and 1 for image, and its rotary positions are (j, j, j) for
// text token j and (65536, 65536 + row, 65536 + column) for an image token,
// over a table of three interleaved axes kept in the runner's positional
// cache. A checkpoint may hold a second, unconditional transformer under
// "<prefix>.uncond."; it then answers the text-free evaluations that carry a
// vector condition (the unconditional branch of guidance).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/execution/pe_cache.h"
#include "model/common/rope.h"
#include "model/diffusion/ideogram4/ideogram4_config.h"
#include "model/diffusion/ideogram4/ideogram4_network.h"
#include "model/diffusion/model.h"

namespace Ideogram4 {

// The most layers a model file may declare (the released network has 34).
constexpr int64_t kMaxIdeogram4Layers = 1024;
// Image tokens sit this far from the text positions on every axis.
constexpr float kImagePositionOffset = 65536.0f;

// The positions of n_text text tokens followed by an H x W latent's tokens,
// three axes per token, with the image recorded as the region after the text.
Rope::Embedding rope_ids(int64_t W, int64_t H, int64_t n_text);

class Ideogram4Runner : public DiffusionModelRunner {
public:
    vx::PECache     pe_cache{1};
    Ideogram4Config config;
    Ideogram4Transformer transformer;
    // Built only when the catalogue holds weights under uncond_prefix.
    std::unique_ptr<Ideogram4Transformer> uncond_transformer;
    bool        has_uncond = false;
    std::string uncond_prefix;
    // The indicator input's data; rewritten by every graph build and read
    // when that graph runs.
    std::vector<int32_t> image_indicator_ids;

    // Detects the layer count under `prefix` (widths from the test-only
    // network override "ideogram4" when one is registered) and finds the
    // unconditional transformer. A layer count the network cannot be built
    // for throws std::runtime_error.
    Ideogram4Runner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map, const std::string& prefix,
                    std::shared_ptr<DeviceResidencyManager> residency);
    ~Ideogram4Runner() override;

    std::string get_desc() override { return "ideogram4"; }

    // The unconditional transformer answers when it exists, the evaluation has
    // no text and carries a vector condition. Inputs the network cannot take
    // give an error line and an empty result.
    vx::Tensor<float> compute(int n_threads, const DiffusionParams& params) override;
    using DiffusionModelRunner::compute;
    vx::Tensor<float> compute(int n_threads, const vx::Tensor<float>& x, const vx::Tensor<float>& timesteps,
                              const vx::Tensor<float>& context, bool use_uncond_model);

    // One latent [W, H, in_channels(, 1)].
    std::string latent_error(const vx::TensorShape& shape) const override;

    // The main transformer under `prefix`, the unconditional one under
    // uncond_prefix.
    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string prefix) override;

    ggml_cgraph* build_graph(const vx::Tensor<float>& x, const vx::Tensor<float>& timesteps,
                             const vx::Tensor<float>& context, bool use_uncond_model);

    // The rotary table of an H x W latent after n_text text tokens:
    // [2, 2, head_dim/2, n_text + H·W].
    vx::Tensor<float> rope_table(int64_t W, int64_t H, int64_t n_text);

private:
    std::string input_error(const vx::Tensor<float>& x, const vx::Tensor<float>& timesteps,
                            const vx::Tensor<float>& context) const;
};

} // namespace Ideogram4
