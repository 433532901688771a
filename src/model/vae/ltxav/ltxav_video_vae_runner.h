// The LTX video autoencoder runner: RGB frames to normalised 128-channel
// latents and back, whole or decoded in temporal tiles that hand every
// convolution's left context from one tile graph to the next, and the
// per-channel latent statistics on their own.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "model/vae/carried_tensors.h"
#include "model/vae/ltxav/ltxav_vae.h"
#include "model/vae/ltxav/ltxav_video_vae.h"

namespace LTXAVVAE {

// 2 when the encoder's stage 1 is a downsampling convolution, else 1.
int detect_ltx_vae_version(const TensorStorageMap& catalogue, const std::string& prefix);
// Whether the decoder is modulated by an embedding of the decode timestep.
bool detect_ltx_vae_timestep_conditioning(const TensorStorageMap& catalogue, const std::string& prefix);

// Encoder inputs keep the largest 8k + 1 frame count not above `frames` (1 up to 8 frames).
int64_t trimmed_encode_frames(int64_t frames);

class LTXVideoVAERunner : public LTXVideoVAE {
public:
    static constexpr int   kPatchSize      = 4;
    static constexpr float kDecodeTimestep = 0.05f;

    bool decode_only;
    int  ltx_version;
    bool timestep_conditioning;
    int  patch_size = kPatchSize;
    vx::Tensor<float>         decode_timestep;
    std::unique_ptr<VideoVAE> network;

    // Throws std::runtime_error naming the condition when the catalogue's
    // autoencoder cannot be built.
    LTXVideoVAERunner(ggml_backend_t backend, const TensorStorageMap& catalogue, const std::string& prefix,
                      bool decode_only, VXVersion version, std::shared_ptr<DeviceResidencyManager> residency_manager);
    ~LTXVideoVAERunner() override;

    std::string get_desc() override { return "ltx_video_vae"; }
    // Decode: latents [w, h, t, 128(, N)]. Encode: frames [W, H, T, 3(, N)] or
    // images [W, H, 3, N] (one frame); a 5-D latent either way. Inputs the
    // network cannot take are logged and give an empty result.
    vx::Tensor<float> _compute(int n_threads, const vx::Tensor<float>& x, bool decode) override;
    bool supports_temporal_tiling(VAETemporalDirection direction) const override;
    int get_default_temporal_tile_frames(VAETemporalDirection direction) const override;
    int get_default_temporal_tile_overlap(VAETemporalDirection direction) const override;
    vx::Tensor<float> _compute_temporal_tiled(int n_threads, const vx::Tensor<float>& z,
                                              VAETemporalDirection direction,
                                              const VAETemporalTilingConfig& config) override;
    // The latent channels `encode` returns (the normalised means).
    int get_encoder_output_channels(int channels) override;
    vx::Tensor<float> vae_output_to_latents(const vx::Tensor<float>& raw,
                                            const std::shared_ptr<RNG>& generator) override;
    vx::Tensor<float> diffusion_to_vae_latents(const vx::Tensor<float>& latents) override;
    vx::Tensor<float> vae_to_diffusion_latents(const vx::Tensor<float>& latents) override;
    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) override;
    vx::Tensor<float> apply_latent_statistics(int n_threads, const vx::Tensor<float>& latents,
                                              bool normalize) override;

    // Decodes z [w, h, t, 128(, 1)] tile by tile; frames [W, H, T, 3(, 1)] with
    // as many frames as a whole decode, or empty when a tile fails.
    vx::Tensor<float> decode_temporal_tiled_streaming(int n_threads, const vx::Tensor<float>& z, size_t rank,
                                                      const VAETemporalTilingConfig& config);

    ggml_cgraph* build_graph(const vx::Tensor<float>& x, bool decode);
    ggml_cgraph* build_latent_statistics_graph(const vx::Tensor<float>& latents, bool normalize);
    // One tile's graph: each convolution reads the frames carried from the
    // previous tile and overwrites them, in place, with those the next tile
    // needs.
    virtual ggml_cgraph* build_temporal_tile_graph(const vx::Tensor<float>& slice, int tile_start, int overlap);
    // Bytes of the frames a tiled decode carries from tile to tile now (none
    // outside a decode).
    size_t carried_bytes() const { return carried_memory_.bytes(); }

private:
    // Logs and returns false when x cannot go through the decoder.
    bool check_latents(const vx::Tensor<float>& z, const char* what) const;

    // The convolutions' slots during a tiled decode: tensors of
    // carried_memory_, one copy for the whole decode.
    std::vector<ggml_tensor*> carried_;
    CarriedTensors            carried_memory_;
};

} // namespace LTXAVVAE
