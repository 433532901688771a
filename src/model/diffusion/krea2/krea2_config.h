// The size record of the Krea2 transformer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "model/common/ggml_block.h"

namespace Krea2 {

struct Krea2Config {
    int32_t patch_size    = 2;
    int64_t channels      = 16;   // latent channels read
    int64_t out_channels  = 16;   // latent channels written
    int64_t features      = 6144; // model width
    int64_t time_dim      = 256;  // width of the sinusoidal timestep embedding
    int64_t text_dim      = 2560; // width of one LLM hidden layer
    int64_t text_layers   = 12;   // LLM hidden layers handed over per token
    int64_t layers        = 28;   // single-stream blocks
    int64_t heads         = 48;   // query heads of the main blocks
    int64_t kv_heads      = 12;   // key/value heads of the main blocks
    int64_t text_heads    = 20;   // query heads of the text-fusion blocks
    int64_t text_kv_heads = 20;   // key/value heads of the text-fusion blocks
    int64_t mlp_ratio     = 4;    // multiplier of the SwiGLU hidden width
    float   theta         = 1000.0f;
    float   eps           = 1e-5f; // of every RMS norm
    std::vector<int32_t> axes_dim = {32, 48, 48}; // rotary dims of the index, row and column axes
    int32_t rope_dim      = 128;                  // sum of axes_dim, the main head width

    // The sizes the tensors under `prefix` describe; missing tensors keep the
    // defaults, and `layers` is the counted block number (at least 1). The
    // rotary axes follow the main head width d: {d - 12·(d/16), 6·(d/16), 6·(d/16)}.
    static Krea2Config detect_from_weights(const TensorStorageMap& tensor_storage_map, const std::string& prefix);
    // One more than the largest index i of the names "<prefix>.<stem><i>.…"
    // ("<stem><i>.…" for an empty prefix); 0 when there is none. An index
    // beyond the blocks a model may have throws std::runtime_error.
    static int64_t count_blocks(const TensorStorageMap& tensor_storage_map, const std::string& prefix,
                                const std::string& stem);
};

} // namespace Krea2
