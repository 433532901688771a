// The Anima main-network blocks.

#include "model/diffusion/anima_blocks.h"

#include <memory>

#include "model/diffusion/anima_attention.h"

namespace Anima {

// The constructors here register each block's layers under fixed string keys. Those keys form the
// parameter names, so changing one breaks the match with stored weights. The bias flag is false
// for every linear layer.
XEmbedder::XEmbedder(int64_t in_dim, int64_t out_dim) {
    blocks["proj.1"] = std::make_shared<Linear>(in_dim, out_dim, false);
}

TimestepEmbedder::TimestepEmbedder(int64_t width, int64_t output_dim) {
    blocks["1.linear_1"] = std::make_shared<Linear>(width, width, false);
    blocks["1.linear_2"] = std::make_shared<Linear>(width, output_dim, false);
}

// The output of "2" is three vectors of hidden_size side by side, so 2048 gives 6144. The norm has
// no weights of its own; scaling and shifting come from this projection.
AdaLayerNormZero::AdaLayerNormZero(int64_t hidden_size, int64_t rank) : hidden_size(hidden_size) {
    blocks["norm"] = std::make_shared<LayerNorm>(hidden_size, 1e-6f, false, false);
    blocks["1"]    = std::make_shared<Linear>(hidden_size, rank, false);
    blocks["2"]    = std::make_shared<Linear>(rank, 3 * hidden_size, false);
}

// Two vectors suffice here because no gate is produced.
AdaLayerNorm::AdaLayerNorm(int64_t hidden_size, int64_t rank) : hidden_size(hidden_size) {
    blocks["norm"] = std::make_shared<LayerNorm>(hidden_size, 1e-6f, false, false);
    blocks["1"]    = std::make_shared<Linear>(hidden_size, rank, false);
    blocks["2"]    = std::make_shared<Linear>(rank, 2 * hidden_size, false);
}

AnimaMLP::AnimaMLP(int64_t dim, int64_t hidden_dim) {
    blocks["layer1"] = std::make_shared<Linear>(dim, hidden_dim, false);
    blocks["layer2"] = std::make_shared<Linear>(hidden_dim, dim, false);
}

// Every sublayer gets its own modulation, so the three adapt independently to the timestep. Only
// cross_attn reads keys and values at context_dim; self_attn uses hidden_size on both sides.
TransformerBlock::TransformerBlock(int64_t hidden_size, int64_t context_dim, int64_t num_heads, int64_t head_dim,
                                   int64_t mlp_ratio, int64_t rank) {
    blocks["adaln_modulation_self_attn"] = std::make_shared<AdaLayerNormZero>(hidden_size, rank);
    blocks["self_attn"] = std::make_shared<AnimaAttention>(hidden_size, hidden_size, num_heads, head_dim, "output_proj");
    blocks["adaln_modulation_cross_attn"] = std::make_shared<AdaLayerNormZero>(hidden_size, rank);
    blocks["cross_attn"] = std::make_shared<AnimaAttention>(hidden_size, context_dim, num_heads, head_dim, "output_proj");
    blocks["adaln_modulation_mlp"] = std::make_shared<AdaLayerNormZero>(hidden_size, rank);
    blocks["mlp"]                  = std::make_shared<AnimaMLP>(hidden_size, mlp_ratio * hidden_size);
}

// The projection gives all values of one patch per token: a patch size of 2 with 16 channels makes
// 64. The rank of the modulation is fixed at 256.
FinalLayer::FinalLayer(int64_t hidden_size, int64_t patch_size, int64_t out_channels)
    : hidden_size(hidden_size), patch_size(patch_size), out_channels(out_channels) {
    blocks["adaln_modulation"] = std::make_shared<AdaLayerNorm>(hidden_size, 256);
    blocks["linear"]           = std::make_shared<Linear>(hidden_size, patch_size * patch_size * out_channels, false);
}

} // namespace Anima
