// Detection of the LTX audio autoencoder's configuration from its tensors.

#include "model/vae/ltxav/ltxav_audio_vae_config.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <utility>

#include "core/log.h"

namespace LTXAV {

namespace {

// The returned pointer refers into the map and stays valid only while the map holds that entry.
const TensorStorage* find(const TensorStorageMap& tensors, const std::string& name) {
    auto it = tensors.find(name);
    return it == tensors.end() ? nullptr : &it->second;
}

// Extent k of a stored tensor, innermost first (1 beyond its dimensions).
int32_t extent(const TensorStorage& t, int k) {
    return static_cast<int32_t>(t.ne[k]);
}

// The decimal level index between the name's fixed start and end.
int32_t level_index(const std::string& name, const std::string& text) {
    // At most nine digits are accepted, so the largest value, 999999999, fits an int32_t and
    // std::stol cannot overflow.
    const bool digits = !text.empty() && text.size() <= 9 &&
                        std::all_of(text.begin(), text.end(), [](unsigned char ch) { return std::isdigit(ch) != 0; });
    if (!digits) {
        throw std::runtime_error("audio autoencoder tensor '" + name + "' has no decoder level number");
    }
    return static_cast<int32_t>(std::stol(text));
}

} // namespace

// Fills the configuration in stages: markers, channel counts, decoder levels, residual blocks,
// vocoder kernels, bandwidth extension. Each early return leaves the later fields at their
// defaults, so has_bwe stays false unless all the earlier stages succeeded.
LTXAudioVAEConfig LTXAudioVAEConfig::detect_from_weights(const TensorStorageMap& tensors, const std::string& prefix,
                                                         std::string* error) {
    LTXAudioVAEConfig c;
    if (error != nullptr) {
        error->clear();
    }
    const std::string p            = prefix.empty() ? "" : prefix + ".";
    const TensorStorage* conv_in   = find(tensors, p + "audio_vae.decoder.conv_in.conv.weight");
    const TensorStorage* conv_out  = find(tensors, p + "audio_vae.decoder.conv_out.conv.weight");
    const TensorStorage* std_means = find(tensors, p + "audio_vae.per_channel_statistics.std-of-means");
    const TensorStorage* conv_pre  = find(tensors, p + "vocoder.vocoder.conv_pre.weight");
    const TensorStorage* conv_post = find(tensors, p + "vocoder.vocoder.conv_post.weight");
    // All five markers are dereferenced further down, so one missing name ends detection before
    // any field is changed.
    if (conv_in == nullptr || conv_out == nullptr || std_means == nullptr || conv_pre == nullptr ||
        conv_post == nullptr) {
        return c;
    }

    // These values cannot be read from the tensor extents used here and are therefore fixed. The
    // rates multiply to 160, the mel hop length.
    c.sample_rate        = 16000;
    c.mel_hop_length     = 160;
    c.upsample_rates     = {5, 2, 2, 2, 2, 2};
    c.resblock_dilations = {{1, 3, 5}, {1, 3, 5}, {1, 3, 5}};

    // Extents run innermost first, so a 2D convolution weight is [width, height, in, out]: index 2
    // is its input and index 3 its output width.
    c.latent_channels           = extent(*conv_in, 2);
    c.out_channels              = extent(*conv_out, 3);
    const int32_t stats         = extent(*std_means, 0);
    // The divisor is at least 1, which keeps the division and the remainder below defined for a
    // zero channel count. With 8 channels, 128 statistics give 16 latent bins and 64 mel bins.
    const int32_t d             = c.latent_channels >= 2 ? c.latent_channels : 1;
    c.latent_frequency_bins     = stats / d;
    c.mel_bins                  = 4 * c.latent_frequency_bins;
    c.upsample_initial_channels = extent(*conv_pre, 2);
    // A remainder means that the statistics cannot be laid out as channels times bins: 130 values
    // for 8 channels leave 2 over.
    if (stats % d != 0) {
        if (error != nullptr) {
            *error = "latent statistics hold " + std::to_string(stats) + " values, not a multiple of the " +
                     std::to_string(c.latent_channels) + " latent channels";
        }
        return c;
    }

    const std::string level_start = "audio_vae.decoder.up.";
    const std::string level_end   = ".block.0.conv1.conv.weight";
    std::vector<std::pair<int32_t, int32_t>> levels; // (index, output channels)
    for (const auto& [name, t] : tensors) {
        // The length test comes first so that the fixed start and end cannot overlap in a short
        // name and the middle never has a negative length.
        // "audio_vae.decoder.up.1.block.0.conv1.conv.weight" leaves "1".
        if (name.size() < level_start.size() + level_end.size() || name.compare(0, level_start.size(), level_start) != 0 ||
            name.compare(name.size() - level_end.size(), level_end.size(), level_end) != 0) {
            continue;
        }
        const std::string middle = name.substr(level_start.size(), name.size() - level_start.size() - level_end.size());
        levels.emplace_back(level_index(name, middle), extent(t, 3));
    }
    if (levels.empty()) {
        return c;
    }
    // Sorting pairs orders the levels by number, whatever order the map yields. In a map ordered
    // by text, level 10 would come before level 2.
    std::sort(levels.begin(), levels.end());
    // The lowest level sets the base width, and the others are stored as whole multiples of it:
    // widths 128, 256 and 512 become 1, 2 and 4.
    c.base_channels         = levels.front().second;
    const int32_t divisor   = c.base_channels > 1 ? c.base_channels : 1;
    c.channel_multipliers.clear();
    for (const auto& level : levels) {
        c.channel_multipliers.push_back(level.second / divisor);
    }

    int32_t blocks = 0;
    // Counts consecutive blocks of level 0 and stops at the first gap. Three blocks give
    // num_res_blocks = 2, because a level holds one block more than that number.
    while (find(tensors, "audio_vae.decoder.up.0.block." + std::to_string(blocks) + ".conv1.conv.weight") != nullptr) {
        ++blocks;
    }
    if (blocks == 0) {
        return c;
    }
    c.num_res_blocks = blocks - 1;

    c.upsample_kernel_sizes.clear();
    for (int j = 0;; ++j) {
        const TensorStorage* up = find(tensors, "vocoder.vocoder.ups." + std::to_string(j) + ".weight");
        if (up == nullptr) {
            break;
        }
        // The innermost extent of an up-sampling weight is its kernel length.
        c.upsample_kernel_sizes.push_back(extent(*up, 0));
    }
    // Kernels and rates are parallel lists, one pair for each up-sampling layer, so their lengths
    // must agree before detection goes on.
    if (c.upsample_kernel_sizes.size() != c.upsample_rates.size()) {
        if (error != nullptr && c.upsample_kernel_sizes.size() < c.upsample_rates.size()) {
            *error = "the vocoder has " + std::to_string(c.upsample_kernel_sizes.size()) +
                     " up-sampling layers for " + std::to_string(c.upsample_rates.size()) + " rates";
        }
        return c;
    }

    std::vector<int32_t> kernels;
    for (int j = 0;; ++j) {
        const TensorStorage* rb = find(tensors, "vocoder.vocoder.resblocks." + std::to_string(j) + ".convs1.0.weight");
        if (rb == nullptr) {
            break;
        }
        kernels.push_back(extent(*rb, 0));
    }
    // Three kernel sizes are needed to match the three dilation lists set above. Further residual
    // blocks are counted but their sizes are not kept.
    if (kernels.size() < 3) {
        return c;
    }
    c.resblock_kernel_sizes.assign(kernels.begin(), kernels.begin() + 3);

    // One tensor decides whether the generator exists; its settings are fixed values. The rates
    // multiply to 240, which is the hop of 80 times the rate ratio 48000 / 16000 = 3, as
    // extend_bandwidth needs for equal lengths.
    c.has_bwe = find(tensors, "vocoder.bwe_generator.conv_pre.weight") != nullptr;
    if (c.has_bwe) {
        c.bwe_input_sample_rate         = 16000;
        c.bwe_output_sample_rate        = 48000;
        c.bwe_hop_length                = 80;
        c.bwe_n_fft                     = 512;
        c.bwe_mel_bins                  = 64;
        c.bwe_upsample_initial_channels = 512;
        c.bwe_upsample_rates            = {6, 5, 2, 2, 2};
        c.bwe_upsample_kernel_sizes     = {12, 11, 4, 4, 4};
        c.bwe_resblock_kernel_sizes     = {3, 7, 11};
        c.bwe_resblock_dilations        = {{1, 3, 5}, {1, 3, 5}, {1, 3, 5}};
    }

    // The message is limited to this layout, which is why 64 and 8 can be written as literals.
    if (c.out_channels == 2 && c.latent_channels == 8 && c.mel_bins == 64) {
        LOG_VERBOSE("ltx_audio_vae: sample_rate = %d, mel_bins = %d, latent_channels = %d, "
                    "latent_frequency_bins = %d, has_bwe = %s",
                    c.sample_rate, 64, 8, c.latent_frequency_bins, c.has_bwe ? "true" : "false");
    }
    return c;
}

} // namespace LTXAV
