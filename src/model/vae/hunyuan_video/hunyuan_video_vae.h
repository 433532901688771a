// The Hunyuan video autoencoder runner: RGB clips (or single images) to
// 32-channel latents with 16x spatial and 4x temporal compression, and back.
// A decode runs one graph over the whole sequence's latents (the input
// convolution and the middle block), then one graph per latent frame for the
// upsampling path, the causal convolutions' tails carried from frame to frame
// in tensors the runner holds for that call only; the base's temporal tiling
// (decoding only) decodes tiles independently and blends their overlaps.
// Latents map to the diffusion model's by one plain scale.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "model/vae/carried_tensors.h"
#include "model/vae/hunyuan_video/hunyuan_video_vae_blocks.h"
#include "model/vae/vae.h"

namespace HunyuanVideo {

// Diffusion latents are the autoencoder's times this factor.
constexpr float kLatentScale = 1.03682f;

class HunyuanVideoVAERunner : public VAE {
public:
    HunyuanVideoVAEConfig config;
    bool                  decode_only;
    std::unique_ptr<Encoder> encoder; // null when decode_only
    std::unique_ptr<Decoder> decoder;
    // Precision of the tails a decode carries from frame to frame. Half by
    // default: at 848 x 480 those of full precision alone take 5.6 GB (a
    // copy of two frames for each of the 35 causal convolutions, 2.9 GB of
    // them at full resolution); half precision rounds the carried frames only.
    ggml_type carried_type = GGML_TYPE_F16;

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
    // The decode's graph over the whole sequence: latents [w, h, T, latent]
    // -> features [w, h, T, C0].
    ggml_cgraph* build_head_graph(const vx::Tensor<float>& z);
    // The decode's graph of one latent frame of those features, reading the
    // tails the previous frame left (carried) and leaving its own (keep).
    ggml_cgraph* build_frame_graph(const vx::Tensor<float>& features, bool carried, bool keep);
    // Bytes of the tails a decode carries from frame to frame now (none
    // outside a decode).
    size_t carried_bytes() const;

    // Why x cannot go through the encoder (decode false) or the decoder:
    // one sample; 32 latent channels to decode; 3 channels, sides multiples
    // of 16 and 1 + 4k frames to encode. Empty when it can.
    std::string input_error(const vx::Tensor<float>& x, bool decode) const;

private:
    // Latents [w, h, T, latent, 1] -> pixels [16w, 16h, 1 + 4(T − 1), 3, 1];
    // empty when a graph fails.
    vx::Tensor<float> decode_frames(int n_threads, const vx::Tensor<float>& z);
    KeptConvTails carried_; // the tails, tensors of carried_memory_
    CarriedTensors carried_memory_;
};

} // namespace HunyuanVideo
