// Transformer decoder of the ZoduRuv-U3 video autoencoder: latent tokens plus
// register tokens through pre-norm blocks, then 16 x 16 pixel patches of 1 or
// 4 frames per token. The windowed ("sol") decoder alternates the aligned and
// the shifted window grid from block to block and writes its output chunk by
// chunk of 5 latent frames.
#pragma once

#include <array>
#include <cstdint>

#include "model/common/ggml_block.h"
#include "model/vae/minimax_h3/minimax_h3_vae_attention.h"
#include "model/vae/minimax_h3/minimax_h3_vae_config.h"

namespace MiniMaxH3VAE {

class DecoderFeedForward : public GGMLBlock {
public:
    explicit DecoderFeedForward(int64_t hidden);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);
};

class DecoderBlock : public GGMLBlock {
public:
    int64_t hidden;

    explicit DecoderBlock(int64_t hidden);
    void init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, std::string prefix) override;

    // x [hidden, M]; `chunk` > 0: the feed-forward runs on chunks of that many
    // tokens written through the inputs' row index. Result [hidden, M].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* rope,
                         const SolAttentionPlan::Inputs* inputs, int64_t chunk);
};

// The two bound plans of a windowed decode: aligned grid, shifted grid.
using SolInputsPair = std::array<SolAttentionPlan::Inputs, 2>;

class Decoder : public GGMLBlock {
public:
    int64_t hidden_size;
    int     layers;
    int     patch_size_t;
    bool    sol;

    explicit Decoder(const MiniMaxH3VAEConfig& config);
    void init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, std::string prefix) override;

    // z [W, H, T, 24]; image mean and deviation [1, 1, 1, 3]; `rope_shifted` and
    // `inputs` only for the windowed decoder. Result [16W, 16H, frames, 3] in [0, 1].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* z, ggml_tensor* rope, ggml_tensor* rope_shifted,
                         const SolInputsPair* inputs, ggml_tensor* image_mean, ggml_tensor* image_std);

private:
    std::string block_name(int k) const;
};

} // namespace MiniMaxH3VAE
