// The Wan 2.x diffusion runner: one denoising evaluation of the Wan video
// transformer as a graph. The model's name and widths come from its block
// count and kind (the checkpoints carry neither); the rotary table of the
// latent (and of a speech-driven model's reference latent) is kept in the
// runner's positional cache under "wan.pe".
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "core/execution/pe_cache.h"
#include "model/diffusion/model.h"
#include "model/diffusion/wan/wan_config.h"
#include "model/diffusion/wan/wan_extra.h"
#include "model/diffusion/wan/wan_model.h"
#include "registry/vx_version.h"

namespace WAN {

// A smaller network in place of a released size (tests, through the network
// override registered under "wan"): `network` gives the widths and block
// count; the model kind still comes from the stored names, and the model
// name is the one the size table gives `named_layers` blocks.
struct WanNetworkOverride {
    WanConfig network;
    int32_t named_layers = 30;
};

// The rotary table of a latent of T x H x W cells (and of a reference
// latent of ref_T x ref_H x ref_W cells placed after it, from frame
// max(T, 21) + 9, when ref_T > 0): [2, 2, pe_head_dim / 2, tokens].
vx::Tensor<float> wan_rope_table(const WanConfig& config, int64_t T, int64_t H, int64_t W, int64_t ref_T = 0,
                                 int64_t ref_H = 0, int64_t ref_W = 0);

class WanRunner : public DiffusionModelRunner {
public:
    vx::PECache pe_cache{1};
    std::string desc = "wan";
    WanConfig   config;
    std::unique_ptr<Wan> wan;
    // Tables built since construction (the cache's misses).
    int64_t rope_builds = 0;

    // Detects the model under `prefix` and builds it; a block count other
    // than 30 or 40 throws std::runtime_error "invalid num_layers(<n>) of wan".
    WanRunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map, const std::string& prefix,
              VXVersion version, std::shared_ptr<DeviceResidencyManager> residency);
    ~WanRunner() override;

    std::string get_desc() override { return desc; }

    // The inputs of the detected variant (config.variant).
    VideoInputs video_inputs() const override;

    // Inputs the network cannot take (channels of x and c_concat other than
    // in_dim, a context of another width, timesteps neither one nor one per
    // frame, an image model without an image embedding, a control latent off
    // the latent's grid or of other than vace_in_channels channels, speech
    // features other than [audio_feature_dim, 4·T, 25], ...) give an error line
    // and an empty result.
    vx::Tensor<float> compute(int n_threads, const DiffusionParams& params) override;
    using DiffusionModelRunner::compute;
    vx::Tensor<float> compute(int n_threads, const vx::Tensor<float>& x, const vx::Tensor<float>& timesteps,
                              const vx::Tensor<float>& context, const vx::Tensor<float>& clip_fea,
                              const vx::Tensor<float>& c_concat, const vx::Tensor<float>& vace_context,
                              float vace_strength, const vx::Tensor<float>& audio_embed,
                              const vx::Tensor<float>& ref_latent);

    // One latent [W, H, T, C(, 1)].
    std::string latent_error(const vx::TensorShape& shape) const override;

    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string prefix) override;

    ggml_cgraph* build_graph(const vx::Tensor<float>& x, const vx::Tensor<float>& timesteps,
                             const vx::Tensor<float>& context, const vx::Tensor<float>& clip_fea,
                             const vx::Tensor<float>& c_concat, const vx::Tensor<float>& vace_context,
                             float vace_strength, const vx::Tensor<float>& audio_embed,
                             const vx::Tensor<float>& ref_latent);

private:
    std::string input_error(const vx::Tensor<float>& x, const vx::Tensor<float>& timesteps,
                            const vx::Tensor<float>& context, const vx::Tensor<float>& clip_fea,
                            const vx::Tensor<float>& c_concat, const vx::Tensor<float>& vace_context,
                            const vx::Tensor<float>& audio_embed, const vx::Tensor<float>& ref_latent) const;
};

} // namespace WAN
