// The Hunyuan video autoencoder runner: RGB clips (or single images) to
// 32-channel latents with 16x spatial and 4x temporal compression, and back.
// The decoder carries causal state between latent frames inside one graph
// and keeps nothing between calls; the base's temporal tiling (decoding only)
// decodes tiles independently and blends their overlaps. Latents map to the
// diffusion model's by one plain scale.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "model/vae/hunyuan/hunyuan_vae_blocks.h"
#include "model/vae/vae.h"

namespace Hunyuan {

// Diffusion latents are the autoencoder's times this factor.
constexpr float kLatentScale = 1.03682f;

class HunyuanVideoVAERunner : public VAE {
public:
    HunyuanVideoVAEConfig config;
    bool                  decode_only;
    std::unique_ptr<Encoder> encoder; // null when decode_only
    std::unique_ptr<Decoder> decoder;

    // decode_only also holds when the catalogue has no
    // prefix + ".encoder.conv_in.conv.weight". The widths are the released
    // model's unless a test's network override holds a HunyuanVideoVAEConfig
    // under "hunyuan_video_vae".
    HunyuanVideoVAERunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map,
                          const std::string& prefix, bool decode_only, VXVersion version,
                          std::shared_ptr<DeviceResidencyManager> residency_manager);
    ~HunyuanVideoVAERunner() override;

    std::string get_desc() override { return "hunyuan_video_vae"; }
    // Pixels [W, H, T, 3, 1] or an image [W, H, 3, 1]; latents alike. Inputs
    // the network cannot take (see input_error) give an error line and an
    // empty result.
    vx::Tensor<float> _compute(int n_threads, const vx::Tensor<float>& x, bool decode) override;
    bool supports_temporal_tiling(VAETemporalDirection direction) const override;
    int get_temporal_tile_output_scale(VAETemporalDirection direction) const override;
    int get_encoder_output_channels(int channels) override;
    vx::Tensor<float> vae_output_to_latents(const vx::Tensor<float>& raw,
                                            const std::shared_ptr<RNG>& generator) override;
    vx::Tensor<float> diffusion_to_vae_latents(const vx::Tensor<float>& latents) override;
    vx::Tensor<float> vae_to_diffusion_latents(const vx::Tensor<float>& latents) override;
    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) override;

    ggml_cgraph* build_graph(const vx::Tensor<float>& x, bool decode);

    // Why x cannot go through the encoder (decode false) or the decoder:
    // one sample; 32 latent channels to decode; 3 channels, sides multiples
    // of 16 and 1 + 4k frames to encode. Empty when it can.
    std::string input_error(const vx::Tensor<float>& x, bool decode) const;
};

} // namespace Hunyuan
