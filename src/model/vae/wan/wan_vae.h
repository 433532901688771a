// The Wan autoencoder runner: whole-clip encoding and decoding of the Wan
// block tree, decoding by temporal tiles that carry the decoder's causal
// state from one tile graph to the next, and the mapping between diffusion
// latents and the autoencoder's latents by per-channel statistics.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "model/common/ggml_block.h"
#include "model/vae/carried_tensors.h"
#include "model/vae/vae.h"
#include "model/vae/wan/wan_vae_blocks.h"

namespace WAN {

// Latent frames [start, end) of the temporal tiles of one stateful decode,
// and the latent frames each decoder call takes inside a tile.
struct WanTemporalTilePlan {
    std::vector<std::pair<int64_t, int64_t>> tiles;
    int decode_frames = 1;
};

class WanVAERunner : public VAE {
public:
    bool decode_only;
    float scale_factor = 1.0f; // latent scale of the statistics mapping
    std::unique_ptr<WanVAE> network;
    // Precision of the frames a decode in several graphs carries between
    // them. Half by default: of full precision they take 3.8 GB at 832 x 480
    // (two frames for each causal convolution, most at the two top
    // resolutions); half precision rounds the carried frames only.
    ggml_type carried_type = GGML_TYPE_F16;

    // The network's layout follows the version; the stored decoder.conv1
    // weight decides between 3-D and per-frame 2-D convolutions. Narrower
    // widths come only from a test's network override under "wan_vae".
    WanVAERunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map, const std::string& prefix,
                 bool decode_only, VXVersion version, std::shared_ptr<DeviceResidencyManager> residency_manager);
    ~WanVAERunner() override;

    std::string get_desc() override { return "wan_vae"; }
    // Pixels [W, H, T, C, 1] or an image [W, H, C, 1]; latents alike. Inputs
    // the network cannot take are logged and give an empty result.
    vx::Tensor<float> _compute(int n_threads, const vx::Tensor<float>& x, bool decode) override;
    bool supports_temporal_tiling(VAETemporalDirection direction) const override;
    int get_temporal_tile_output_scale(VAETemporalDirection direction) const override;
    vx::Tensor<float> _compute_temporal_tiled(int n_threads, const vx::Tensor<float>& x,
                                              VAETemporalDirection direction,
                                              const VAETemporalTilingConfig& config) override;
    int get_encoder_output_channels(int channels) override;
    vx::Tensor<float> vae_output_to_latents(const vx::Tensor<float>& raw,
                                            const std::shared_ptr<RNG>& generator) override;
    vx::Tensor<float> diffusion_to_vae_latents(const vx::Tensor<float>& latents) override;
    vx::Tensor<float> vae_to_diffusion_latents(const vx::Tensor<float>& latents) override;
    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) override;

    bool conv_2d() const { return network->conv_2d; }
    // The tiles of a stateful decode of `frames` latent frames (no overlap).
    WanTemporalTilePlan plan_temporal_tiles(int64_t frames, const VAETemporalTilingConfig& config) const;

    ggml_cgraph* build_graph(const vx::Tensor<float>& x, bool decode);
    // One tile's graph: the decoder reads the frames carried from the tile
    // before and overwrites them, in place, with those the next tile needs.
    virtual ggml_cgraph* build_temporal_tile_graph(const vx::Tensor<float>& slice, int64_t tile_start,
                                                   int64_t decode_frames);
    // Bytes of the frames a stateful decode carries from tile to tile now
    // (none outside a decode).
    size_t carried_bytes() const;
    // Per-channel mean and std shaped like the latents' rank, 1 on every axis
    // but the channel axis; false (logged) for a channel count without a table.
    bool get_latents_mean_std(const vx::Tensor<float>& latents, vx::Tensor<float>& mean,
                              vx::Tensor<float>& std_dev) const;

private:
    // Logs and returns false when x cannot go through the encoder or decoder.
    bool check_input(const vx::Tensor<float>& x, bool decode) const;
    // The tiles in order, each one graph, the decoder's causal state carried
    // from tile to tile; their frames written into one clip of the final
    // length as each tile ends (empty when one fails).
    vx::Tensor<float> decode_tiles(int n_threads, const vx::Tensor<float>& x, const WanTemporalTilePlan& plan,
                                   bool log_tiles);
    void release_carried();

    // The decoder's slots during a stateful decode: tensors of
    // carried_memory_, one copy for the whole decode.
    FeatureCache carried_;
    CarriedTensors carried_memory_;
};

} // namespace WAN
