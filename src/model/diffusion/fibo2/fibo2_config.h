// The size record of the Fibo 2.0 transformer, read from the stored weights.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "model/common/ggml_block.h"

namespace Fibo2 {

// The text feature bundles the network reads side by side in its context:
// the first feeds the perceiver, the others one gated block each.
constexpr int64_t kTextBundles = 6;
// The most gated blocks a network may have (one per bundle after the first).
constexpr int64_t kMaxCrossAttentionLayers = kTextBundles - 1;
// The most blocks or perceiver layers of each kind a model file may declare.
constexpr int64_t kMaxFibo2Blocks = 1024;

struct Fibo2Config {
    int64_t dim                  = 3584; // width of every token
    int64_t channels             = 128;  // latent channels in and out
    int64_t text_dim             = 7680; // width of one text feature bundle
    int64_t head_dim             = 128;
    int64_t depth                = 44;   // main blocks "layers.<i>"
    int64_t noise_refiner_layers = 2;    // blocks "noise_refiner.<i>"
    int64_t perceiver_layers     = 2;
    int64_t num_latents          = 512;  // learned perceiver queries
    int64_t ffn_hidden_dim       = 9536;
    bool    fused_qkv            = false;
    bool    fused_kv             = false;
    bool    fused_w13            = false;
    std::vector<int32_t> cross_attention_layers = {6, 14, 22, 30, 38}; // increasing

    int64_t heads() const { return dim / head_dim; }
    // Width of the timestep embedding that modulates the blocks.
    int64_t adaln_dim() const { return dim < 256 ? dim : 256; }
    // Rotary dims of the sequence, row and column axes: a quarter and twice
    // three eighths of a head ((32, 48, 48) for heads of 128).
    std::vector<int> rope_axes() const;

    // The sizes the tensors under `prefix` describe; missing tensors leave the
    // defaults. A block index that is not a number throws std::runtime_error.
    static Fibo2Config detect_from_weights(const TensorStorageMap& tensor_storage_map, const std::string& prefix);
};

// Throws std::runtime_error "Fibo 2.0: unsupported model: <reason>" for sizes
// the network cannot be built for: more gated blocks than text bundles after
// the first, a gated index beyond the blocks, heads that do not divide the
// width or cannot carry the rotary axes, block counts beyond kMaxFibo2Blocks.
void check_buildable(const Fibo2Config& config);

} // namespace Fibo2
