// The autoencoder interface shared by image and video autoencoders: every
// autoencoder turns pixels into latents (encode) and latents into pixels
// (decode) through this runner, which owns the pixel value range, whole,
// spatially tiled and temporally tiled computation, tile sizing and the
// spatial scale factor of the model version.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "core/execution/ggml_runner.h"
#include "core/records/config_records.h"
#include "core/tensor/rng.h"
#include "core/tensor/tensor.h"
#include "model/vae/vae_tiling.h"
#include "registry/vx_version.h"

enum class VAETemporalDirection : int {
    Encode = 0,
    Decode = 1,
};

class VAE : public GGMLRunner {
public:
    VAE(VXVersion version, ggml_backend_t backend, std::string prefix,
        std::shared_ptr<DeviceResidencyManager> residency_manager);
    ~VAE() override;

    // One whole network pass: the decoder when `decode` is set, else the encoder.
    virtual vx::Tensor<float> _compute(int n_threads, const vx::Tensor<float>& x, bool decode) = 0;

    virtual bool supports_temporal_tiling(VAETemporalDirection direction) const;
    virtual int get_default_temporal_tile_frames(VAETemporalDirection direction) const;
    virtual int get_default_temporal_tile_overlap(VAETemporalDirection direction) const;
    // Output frames per input frame step of a decoded temporal window.
    virtual int get_temporal_tile_output_scale(VAETemporalDirection direction) const;
    virtual vx::Tensor<float> _compute_temporal_tiled(int n_threads, const vx::Tensor<float>& x,
                                                      VAETemporalDirection direction,
                                                      const VAETemporalTilingConfig& config);

    // Channels of the raw encoder output for a caller's latent channel count.
    virtual int get_encoder_output_channels(int channels) = 0;
    virtual vx::TilingConfig resolve_tiling_params(const vx::TilingConfig& tiling) const;

    // Pixels [W, H, C, N] (or a video [W, H, T, C, N]) in [0, 1] to the raw
    // encoder output; empty on failure.
    virtual vx::Tensor<float> encode(int n_threads, const vx::Tensor<float>& x, vx::TilingConfig tiling,
                                     bool circular_x, bool circular_y);
    // Latents (already in the autoencoder's space) to pixels; empty on failure.
    virtual vx::Tensor<float> decode(int n_threads, const vx::Tensor<float>& z, vx::TilingConfig tiling, bool video,
                                     bool circular_x, bool circular_y, bool silent);

    virtual vx::Tensor<float> vae_output_to_latents(const vx::Tensor<float>& raw,
                                                    const std::shared_ptr<RNG>& generator) = 0;
    virtual vx::Tensor<float> diffusion_to_vae_latents(const vx::Tensor<float>& latents) = 0;
    virtual vx::Tensor<float> vae_to_diffusion_latents(const vx::Tensor<float>& latents) = 0;
    // Adds every weight of the network under prefix_ + "." + its path.
    virtual void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) = 0;
    virtual void set_conv2d_scale(float scale);

    // The encode and decode workers; release_after ends the runner's use of
    // its back-end after the call.
    vx::Tensor<float> encode(int n_threads, const vx::Tensor<float>& x, vx::TilingConfig tiling, bool circular_x,
                             bool circular_y, bool release_after);
    vx::Tensor<float> decode(int n_threads, const vx::Tensor<float>& z, vx::TilingConfig tiling, bool video,
                             bool circular_x, bool circular_y, bool silent, bool release_after);

    // Tile sizes in latent units and the overlap fraction for a latent of
    // latent_w x latent_h; false (logged) for settings that cannot be used.
    bool get_tile_sizes(int& tile_w, int& tile_h, float& overlap, const vx::TilingConfig& tiling, int64_t latent_w,
                        int64_t latent_h) const;

    // Spatially tiled pass of the encode and decode workers (tile sizes in latent units).
    vx::Tensor<float> tiled_compute(const vx::Tensor<float>& x, int n_threads, int out_w, int out_h, int scale,
                                    int tile_w, int tile_h, float overlap, bool circular_x, bool circular_y,
                                    bool decode, const vx::TilingConfig& tiling, const std::string& error_message,
                                    bool silent);
    // Whole pass, or windows along time for a video when the settings ask for it.
    vx::Tensor<float> compute_with_temporal_tiling(int n_threads, const vx::Tensor<float>& x,
                                                   VAETemporalDirection direction, const vx::TilingConfig& tiling);

    VXVersion version() const { return version_; }
    bool signed_pixel_range() const { return signed_pixel_range_; }
    // Pixels per latent along each spatial axis of an autoencoder built for the version.
    static int scale_factor_for(VXVersion version);

protected:
    VXVersion version_;
    std::string prefix_;
    // The network works on [-1, 1]: encode maps [0, 1] inputs there and decode maps back.
    bool signed_pixel_range_ = true;

private:
    // Pixels per latent along each spatial axis for version_.
    int get_scale_factor() const;
};
