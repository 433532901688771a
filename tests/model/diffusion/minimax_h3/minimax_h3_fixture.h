// The small ZoduRuv-U3 network the folder's tests share, its catalogue and
// the torch references of tests/fixtures/minimax_h3/generate.py.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "model/diffusion/minimax_h3/minimax_h3_model.h"
#include "support/block_catalogue.h"
#include "support/fixture_values.h"

namespace minimax_h3_test {

inline const std::string kRoot = "model.diffusion_model";

// 64 wide in 4 heads of 16, 2 video and 4 audio channels, a 48-wide prompt,
// two refiner and two transformer layers, no low-rank projections.
inline MiniMaxH3::Config small_config() {
    MiniMaxH3::Config c;
    c.hidden                = 64;
    c.heads                 = 4;
    c.head_dim              = 16;
    c.ffn                   = 96;
    c.time_freq_dim         = 24;
    c.time_hidden_dim       = 40;
    c.time_embed_dim        = 32;
    c.video_latent_channels = 2;
    c.audio_latent_channels = 4;
    c.text_dim              = 48;
    c.rope_freqs            = 2;
    c.refiner_layers        = 2;
    c.layers                = 2;
    c.low_rank              = {};
    return c;
}

// Entries of every weight of a network of `c` under kRoot, stored as the
// network asks for.
inline TensorStorageMap catalogue(const MiniMaxH3::Config& c) {
    return vx_test::block_catalogue(MiniMaxH3::MiniMaxH3Transformer3DModel(c), kRoot, std::nullopt);
}

inline const std::vector<float>& reference(const std::string& name) {
    static const auto arrays = vx_test::read_reference_arrays(VX_TEST_FIXTURES_DIR "/minimax_h3/refs.bin");
    return vx_test::reference_array(arrays, name);
}

// `count` inputs in [-1, 1] seeded by `name`.
inline std::vector<float> inputs(const std::string& name, int64_t count) {
    return vx_test::fixture_values(name, count, -1.0, 1.0);
}

} // namespace minimax_h3_test
