// The LTX video autoencoder's block tree: an encoder of 4 x 4-patchified RGB
// frames into 128 latent channels, a decoder back to frames, and the
// per-channel latent statistics. The kind, count and widths of the encoder's
// and decoder's stages are read from the names and bias lengths of the
// checkpoint's tensors, so one tree serves every stage layout built from the
// stage kinds below. A catalogue the tree cannot be built from makes the
// constructors throw a runtime error naming the failed condition.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "model/common/ggml_block.h"
#include "model/vae/ltxav/ltxav_vae_blocks.h"

namespace LTXAVVAE {

// Stage kinds: "res_x" (residual layers, both sides); encoder
// "compress_space_res", "compress_time_res", "compress_all_res"; decoder
// "compress_space", "compress_time", "compress_all".
struct EncoderConfig {
    struct Block {
        std::string name;
        int         num_layers = 0; // "res_x" only
        int         multiplier = 1; // width growth of a resampling stage
    };
};

struct DecoderConfig {
    struct Block {
        std::string name;
        int         num_layers = 0; // "res_x" only
        int         multiplier = 1; // channel reduction of a resampling stage
    };
};

// The encoder's stages read from the catalogue under `prefix` (the tensors
// "<prefix>.encoder.down_blocks.<k>..."); empty when there are none.
std::vector<EncoderConfig::Block> discover_encoder_blocks(const TensorStorageMap& catalogue,
                                                          const std::string& prefix);
// The stage list of a version-2 checkpoint that names no encoder stage.
std::vector<EncoderConfig::Block> default_encoder_blocks();
// The decoder's stages ("<prefix>.decoder.up_blocks.<k>..."), walking from
// the width `first_width` of "conv_in".
std::vector<DecoderConfig::Block> discover_decoder_blocks(const TensorStorageMap& catalogue,
                                                          const std::string& prefix, int64_t first_width);

class Encoder : public GGMLBlock {
public:
    int                               version;
    int                               patch_size;
    int64_t                           in_channels;
    int64_t                           latent_channels;
    std::vector<EncoderConfig::Block> stages;

    Encoder(int version, const TensorStorageMap& catalogue, const std::string& prefix, int patch_size = 4,
            int64_t in_channels = 3, int64_t latent_channels = 128);
    // x [W/p, H/p, T, in·p²] -> [W/p/s, H/p/s, T', 2·latent]: the means, then
    // the log-variance repeated over the second half.
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);
};

class Decoder : public GGMLBlock {
public:
    int                               version;
    int                               patch_size;
    bool                              causal;
    bool                              timestep_conditioning;
    int64_t                           latent_channels;
    int64_t                           base_channels;
    std::vector<DecoderConfig::Block> stages;

    Decoder(int version, const TensorStorageMap& catalogue, const std::string& prefix, int patch_size = 4,
            bool causal = false, bool timestep_conditioning = false, int64_t latent_channels = 128,
            int64_t base_channels = 128);
    void init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, std::string prefix) override;
    // z [w, h, t, latent] and timestep [1] (needed with timestep conditioning)
    // go through the decoder in steps over the clip (forward_step) or one
    // temporal tile at a time (forward_tiled_frame).
    //
    // One temporal tile of a streaming decode: every convolution streams
    // through `carry` with the current trim, which starts at the latent frames
    // the next tile decodes again and is multiplied by each upsampling stage's
    // time factor (on return it counts frames of the output resolution).
    ggml_tensor* forward_tiled_frame(GGMLRunnerContext* ctx, ggml_tensor* z, ggml_tensor* timestep,
                                     TemporalCarry& carry, int& trim);
    // One step of a stepped decode: z the next latent frames (or null once
    // they are all in) -> the output frames they complete [w·s, h·s, n, 3·p²],
    // or null.
    ggml_tensor* forward_step(GGMLRunnerContext* ctx, ggml_tensor* z, ggml_tensor* timestep, FrameStream& stream);
    // Frames and sides of the output of t latent frames, of a latent side.
    int64_t decoded_frames(int64_t t) const;
    int64_t decoded_side(int64_t side) const;
    // Latent frames a step of the stepped decode of t latent frames takes:
    // one, or more for clips so long that their steps would outgrow a graph.
    static int64_t step_frames(int64_t t);
    // Graph nodes of the stepped decode of t latent frames, at most.
    size_t stepped_graph_nodes(int64_t t) const;

private:
    ggml_tensor* run(GGMLRunnerContext* ctx, ggml_tensor* z, ggml_tensor* timestep, TemporalCarry* carry, int* trim,
                     FrameStream* stream);
};

// "encoder" (unless decode_only), "decoder" and "per_channel_statistics".
class VideoVAE : public GGMLBlock {
public:
    int   version;
    float decode_timestep;
    bool  timestep_conditioning;
    int   patch_size;
    bool  decode_only;

    VideoVAE(int version, bool decode_only, bool timestep_conditioning, int patch_size,
             const TensorStorageMap& catalogue, const std::string& prefix, float decode_timestep = 0.05f);

    // frames [W, H, T, 3] -> normalised latent means [W/32, H/32, T', 128] (standard layout)
    ggml_tensor* encode(GGMLRunnerContext* ctx, ggml_tensor* frames);
    // normalised latent [w, h, t, 128], timestep or null -> frames [W, H, T, 3]:
    // the whole clip's decode, run in steps of Decoder::step_frames latent
    // frames so that the graph holds one step's work beside the output frames
    // (when ctx has its graph: each step's nodes go in as they are made).
    ggml_tensor* decode(GGMLRunnerContext* ctx, ggml_tensor* z, ggml_tensor* timestep);
    // One temporal tile [w, h, t, 128] starting at latent frame carry.tile_start
    // whose last `overlap` latent frames the next tile decodes again: the
    // frames of the tile without those the next tile makes, [W, H, T', 3].
    ggml_tensor* decode_tiled_chunk(GGMLRunnerContext* ctx, ggml_tensor* z, ggml_tensor* timestep,
                                    TemporalCarry& carry, int overlap);
    ggml_tensor* normalize_latents(GGMLRunnerContext* ctx, ggml_tensor* z);
    ggml_tensor* un_normalize_latents(GGMLRunnerContext* ctx, ggml_tensor* z);
};

} // namespace LTXAVVAE
