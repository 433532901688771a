// Configuration of the LTX audio autoencoder (spectrogram decoder and
// vocoder). Nothing of it is stored in the model file: detect_from_weights
// reads it from the presence and extents of marker tensors. Every block of
// the network keeps its own copy.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "model/common/ggml_block.h"

namespace LTXAV {

struct LTXAudioVAEConfig {
    int32_t sample_rate           = 16000; // vocoder output rate without bandwidth extension
    int32_t mel_hop_length        = 160;   // samples per mel frame at the vocoder's rate
    int32_t mel_bins              = 64;    // always 4 × latent_frequency_bins
    int32_t latent_channels       = 8;
    int32_t latent_frequency_bins = 16;
    int32_t out_channels          = 2; // audio channels

    int32_t              base_channels       = 128;
    std::vector<int32_t> channel_multipliers = {1, 2, 4}; // decoder width of each level / base_channels
    int32_t              num_res_blocks      = 2;         // a level holds num_res_blocks + 1 blocks

    int32_t                           upsample_initial_channels = 1536;
    std::vector<int32_t>              upsample_rates            = {5, 2, 2, 2, 2, 2}; // product mel_hop_length
    std::vector<int32_t>              upsample_kernel_sizes     = {11, 4, 4, 4, 4, 4};
    std::vector<int32_t>              resblock_kernel_sizes     = {3, 7, 11};
    std::vector<std::vector<int32_t>> resblock_dilations        = {{1, 3, 5}, {1, 3, 5}, {1, 3, 5}};

    bool                              has_bwe                       = false;
    int32_t                           bwe_input_sample_rate         = 16000;
    int32_t                           bwe_output_sample_rate        = 48000;
    int32_t                           bwe_hop_length                = 80;
    int32_t                           bwe_n_fft                     = 512;
    int32_t                           bwe_mel_bins                  = 64;
    int32_t                           bwe_upsample_initial_channels = 512;
    std::vector<int32_t>              bwe_upsample_rates            = {6, 5, 2, 2, 2};
    std::vector<int32_t>              bwe_upsample_kernel_sizes     = {12, 11, 4, 4, 4};
    std::vector<int32_t>              bwe_resblock_kernel_sizes     = {3, 7, 11};
    std::vector<std::vector<int32_t>> bwe_resblock_dilations        = {{1, 3, 5}, {1, 3, 5}, {1, 3, 5}};

    // Reads the configuration from the catalogue. The marker tensors are
    // looked up under `prefix` + "." (bare with an empty prefix); the level,
    // block and vocoder tensors always without prefix. A missing marker gives
    // the defaults; a later step that finds nothing usable ends detection with
    // the fields read so far. When detection ends on something the network
    // cannot be built from (latent statistics whose length is not a multiple
    // of the latent channels, fewer vocoder up-sampling kernels than rates),
    // `error` (when given) receives the reason; it is cleared otherwise.
    // Throws std::runtime_error for a decoder level index that is not a number.
    static LTXAudioVAEConfig detect_from_weights(const TensorStorageMap& tensors, const std::string& prefix,
                                                 std::string* error = nullptr);
};

} // namespace LTXAV
