// The ZoduRuv-U3 autoencoder runner: one class for the video autoencoder, the
// windowed ("sol") decoder and the two single-frame variants. Frames are in
// [0, 1] on both sides ([W, H, T, 3(, N)], or [W, H, 3, N] for one frame);
// latents have 24 channels. Videos are encoded in 17-frame tiles, decoded by
// the full-attention decoder in tiles of 7 latent frames with a crossfade,
// and by the windowed decoder in smootherstep-blended tiles.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "model/vae/minimax_h3/minimax_h3_vae_config.h"
#include "model/vae/minimax_h3/minimax_h3_vae_network.h"
#include "model/vae/vae.h"

namespace MiniMaxH3VAE {

constexpr int64_t kLatentChannels = 24;

// The configuration a checkpoint's tensor names and sizes describe. Throws
// std::runtime_error for a temporal patch other than 1 or 4.
MiniMaxH3VAEConfig detect_from_weights(const TensorStorageMap& catalogue, const std::string& prefix);

// x with a frame axis: [W, H, C, N] -> [W, H, 1, C, N]; empty for a rank other than 4 or 5.
vx::Tensor<float> ensure_video_shape(const vx::Tensor<float>& x);
// x with its last frame (axis 2) appended `count` times.
vx::Tensor<float> repeat_last_frame(const vx::Tensor<float>& x, int64_t count);
// current, its first n = min(frames of both, `frames`) frames a linear blend
// from the last n frames of previous (weight 1 - k/n) to current (k/n).
vx::Tensor<float> blend_temporal(const vx::Tensor<float>& previous, const vx::Tensor<float>& current,
                                 int64_t frames);

class MiniMaxH3VideoVAERunner : public VAE {
public:
    MiniMaxH3VAEConfig                 config;
    std::unique_ptr<MiniMaxH3VideoVAE> network;
    vx::Tensor<float>                  image_mean; // [1, 1, 1, 3]
    vx::Tensor<float>                  image_std;
    vx::Tensor<float>                  latents_mean; // [1, 1, 1, 24]
    vx::Tensor<float>                  latents_std;
    vx::Tensor<float>                  rope_pe; // rotary table of the latest decode

    // Throws std::runtime_error when the catalogue's decoder cannot be built.
    MiniMaxH3VideoVAERunner(ggml_backend_t backend, const TensorStorageMap& catalogue, const std::string& prefix,
                            std::shared_ptr<DeviceResidencyManager> residency_manager);
    ~MiniMaxH3VideoVAERunner() override;

    std::string get_desc() override;
    vx::Tensor<float> _compute(int n_threads, const vx::Tensor<float>& x, bool decode) override;
    bool supports_temporal_tiling(VAETemporalDirection direction) const override;
    int get_default_temporal_tile_frames(VAETemporalDirection direction) const override;
    int get_default_temporal_tile_overlap(VAETemporalDirection direction) const override;
    vx::Tensor<float> _compute_temporal_tiled(int n_threads, const vx::Tensor<float>& x,
                                              VAETemporalDirection direction,
                                              const VAETemporalTilingConfig& config) override;
    int get_encoder_output_channels(int channels) override;
    vx::TilingConfig resolve_tiling_params(const vx::TilingConfig& tiling) const override;
    vx::Tensor<float> encode(int n_threads, const vx::Tensor<float>& x, vx::TilingConfig tiling, bool circular_x,
                             bool circular_y) override;
    vx::Tensor<float> decode(int n_threads, const vx::Tensor<float>& z, vx::TilingConfig tiling, bool video,
                             bool circular_x, bool circular_y, bool silent) override;
    // 24 mean channels as they are; for the single-frame variants a sample of
    // the 48-channel mean / log-variance output drawn with a fixed seed.
    vx::Tensor<float> vae_output_to_latents(const vx::Tensor<float>& raw,
                                            const std::shared_ptr<RNG>& generator) override;
    vx::Tensor<float> diffusion_to_vae_latents(const vx::Tensor<float>& latents) override;
    vx::Tensor<float> vae_to_diffusion_latents(const vx::Tensor<float>& latents) override;
    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) override;

    using VAE::decode;
    using VAE::encode;

private:
    ggml_cgraph* build_graph(const vx::Tensor<float>& x, bool decode);

    vx::Tensor<float> rope_shifted_;
    vx::Tensor<int>   row_index_;
    std::unique_ptr<SolAttentionPlan> plan_aligned_;
    std::unique_ptr<SolAttentionPlan> plan_shifted_;
};

} // namespace MiniMaxH3VAE
