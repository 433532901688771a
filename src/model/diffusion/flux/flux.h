// The Flux-family diffusion runner: one denoising evaluation of any of the
// eleven Flux-structured versions as a graph. It turns the evaluation's host
// tensors into graph inputs, builds the rotary table over the text, image and
// reference-image tokens (kept in the runner's positional cache under
// "flux.pe"), the Chroma modulation index list and the Chroma Radiance DCT
// table, and runs the network's forward pass.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/execution/pe_cache.h"
#include "model/common/rope.h"
#include "model/diffusion/flux/flux_config.h"
#include "model/diffusion/flux/flux_extra.h"
#include "model/diffusion/flux/flux_model.h"
#include "model/diffusion/model.h"
#include "registry/vx_version.h"

namespace Flux {

// Entries of the Chroma modulation index list (0, 1, ..., 343).
constexpr int64_t kModulationIndexCount = 344;

// The id axes that carry a text token's position: {3} for Flux.2, Flux.2
// klein and SeFi-Image, {1, 2} for Ovis Image, none otherwise (Longcat-Image
// places its text on axes 1 and 2 by a rule of its own).
std::set<int> text_position_axes(VXVersion version);

// The reference index mode an evaluation uses: the Flux.2 versions always
// give each further reference image a higher index.
Rope::RefIndexMode effective_ref_index_mode(VXVersion version, Rope::RefIndexMode requested);

// The position ids of one evaluation: L text tokens, the W x H latent in
// patches, then each reference latent {W, H} in order (see rope_ids).
struct RopeIdInputs {
    int64_t width       = 0;
    int64_t height      = 0;
    int     batch       = 1;
    int64_t context_len = 0;
    std::vector<std::pair<int64_t, int64_t>> ref_sizes; // {W, H} per reference latent
    Rope::RefIndexMode ref_index_mode = Rope::RefIndexMode::FIXED; // after effective_ref_index_mode
};

// Text ids (zeros, the token position on the text axes), the image grid
// (index 0; Longcat-Image: index 1 and rows and columns shifted by L), then
// the references with their index and offsets: fixed mode places each
// reference below or to the right of the ones before (offsets in latent
// pixels), increase / decrease step the index, which is scaled by
// ref_index_scale. Image regions are recorded for the circular switches.
Rope::Embedding flux_rope_ids(const FluxConfig& config, const RopeIdInputs& in);

class FluxRunner : public DiffusionModelRunner {
public:
    vx::PECache   pe_cache{1};
    FluxConfig    config;
    FluxModelArgs args;
    Flux          model;
    VXVersion     version;
    bool          use_dit_mask = true;

    // Detects the network's sizes under `prefix` and reads "chroma_use_dit_mask"
    // from `model_args` (may be null). Sizes the network cannot be built for
    // throw std::runtime_error.
    FluxRunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map, const std::string& prefix,
               VXVersion version, std::shared_ptr<DeviceResidencyManager> residency,
               const char* model_args = nullptr);
    ~FluxRunner() override;

    std::string get_desc() override { return "flux"; }
    int get_patch_size() const override { return config.patch_size; }
    // A latent [W, H, C(, 1)] with the channels the network predicts (pixels
    // [W, H, 3(, 1)] for Chroma Radiance).
    std::string latent_error(const vx::TensorShape& shape) const override;
    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string prefix) override;

    // Guidance, skip layers and PuLID id tokens come from the Flux record,
    // which the evaluation must carry; reference latents only with the
    // reference switch on. Inputs the network cannot take give an error line
    // and an empty result.
    vx::Tensor<float> compute(int n_threads, const DiffusionParams& params) override;
    using DiffusionModelRunner::compute;
    vx::Tensor<float> compute(int n_threads, const vx::Tensor<float>& x, const vx::Tensor<float>& timesteps,
                              const vx::Tensor<float>& context, const vx::Tensor<float>& c_concat,
                              const vx::Tensor<float>& y, const vx::Tensor<float>& guidance,
                              const std::vector<vx::Tensor<float>>& ref_latents, Rope::RefIndexMode ref_index_mode,
                              std::vector<int> skip_layers, const vx::Tensor<float>& pulid_id, float pulid_weight);

    ggml_cgraph* build_graph(const vx::Tensor<float>& x, const vx::Tensor<float>& timesteps,
                             const vx::Tensor<float>& context, const vx::Tensor<float>& c_concat,
                             const vx::Tensor<float>& y, const vx::Tensor<float>& guidance,
                             const std::vector<vx::Tensor<float>>& ref_latents, Rope::RefIndexMode ref_index_mode,
                             std::vector<int> skip_layers, const vx::Tensor<float>& pulid_id, float pulid_weight);

    // The rotary table of flux_rope_ids after the circular adjustment:
    // [2, 2, axes_dim_sum / 2, tokens].
    vx::Tensor<float> rope_table(const RopeIdInputs& in);

    // The Chroma Radiance pixel head's DCT table: P² pixels (x fastest) of
    // F² values cos(pi·k·px)·cos(pi·l·py) / (1 + k·l), px and py in [0, 1].
    static std::vector<float> fetch_dct_pos(int patch_size, int max_freqs);

    // The guidance values the last graph read (zeros for Chroma).
    const vx::Tensor<float>& guidance_input() const { return guidance_; }

private:
    std::string input_error(const vx::Tensor<float>& x, const vx::Tensor<float>& timesteps,
                            const vx::Tensor<float>& context, const vx::Tensor<float>& c_concat,
                            const vx::Tensor<float>& y, const vx::Tensor<float>& guidance,
                            const std::vector<vx::Tensor<float>>& ref_latents,
                            const std::vector<int>& skip_layers, const vx::Tensor<float>& pulid_id) const;

    std::vector<float> mod_index_arange_;
    std::vector<float> dct_;
    vx::Tensor<float>  guidance_;
};

} // namespace Flux
