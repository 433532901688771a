// Detection of the LTX audio autoencoder's configuration from catalogues
// shaped like the released file, with one thing changed at a time.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "model/vae/ltxav/ltxav_audio_vae_config.h"
#include "support/capture.h"

namespace {

using Ints = std::vector<int32_t>;

// Fakes a checkpoint's tensor list from names and shapes. The skip set is looked up at the moment
// of each add, so it must be filled first; a name put there later does not remove an entry already
// stored.
struct Catalogue {
    TensorStorageMap map;
    std::set<std::string> skip;

    // Stored shape outermost first, as a file lists it.
    void add(const std::string& name, std::vector<int64_t> shape) {
        if (skip.count(name) != 0) {
            return;
        }
        // ggml keeps the innermost dimension first, so the file order is reversed here: {512, 8,
        // 3, 3} is stored as ne = {3, 3, 8, 512}.
        std::vector<int64_t> ne(shape.rbegin(), shape.rend());
        map[name] = TensorStorage(name, GGML_TYPE_F16, ne.data(), static_cast<int>(ne.size()), 0);
    }
};

// The defaults describe the complete file, and a case changes a field before released() reads it.
// With 3 blocks per level the expected num_res_blocks is 2, and with 4 it is 3: one less than the
// blocks stored.
struct Layout {
    // Length of the statistics vectors. Over 8 latent channels, 128 values give 16 frequency bins,
    // while 130 leave a remainder of 2 and are refused.
    int64_t stats      = 128;
    int     levels[3]  = {0, 1, 2}; // catalogue order of the decoder levels
    int     blocks     = 3;
    int     ups        = 6;
    bool    bwe        = true;
    std::set<std::string> skip;
};

// The marker, level and vocoder tensors of the released layout.
TensorStorageMap released(const Layout& l) {
    Catalogue c;
    // Has to come before the first add, or the tensors to be left out would already be in the map.
    c.skip = l.skip;
    c.add("audio_vae.decoder.conv_in.conv.weight", {512, 8, 3, 3});
    c.add("audio_vae.decoder.conv_out.conv.weight", {2, 128, 3, 3});
    c.add("audio_vae.per_channel_statistics.mean-of-means", {l.stats});
    c.add("audio_vae.per_channel_statistics.std-of-means", {l.stats});
    const int64_t width[3] = {128, 256, 512};
    for (int level : l.levels) {
        for (int j = 0; j < l.blocks; ++j) {
            // The first block of levels 0 and 1 takes its input from the level above, so level 1
            // block 0 goes from 512 to 256 channels. Level 2 has no level above it and stays at
            // 512; the test on the level also keeps the index inside width.
            const int64_t in = j == 0 && level < 2 ? width[level + 1] : width[level];
            c.add("audio_vae.decoder.up." + std::to_string(level) + ".block." + std::to_string(j) +
                      ".conv1.conv.weight",
                  {width[level], in, 3, 3});
        }
    }
    // The input width is mel bins times audio channels: 64 * 2 = 128. The first dimension, 1536,
    // is the expected upsample_initial_channels.
    c.add("vocoder.vocoder.conv_pre.weight", {1536, 64 * 2, 7});
    const int64_t kernels[6] = {11, 4, 4, 4, 4, 4};
    for (int j = 0; j < l.ups; ++j) {
        // Each layer halves the width, from 1536 to 768 at j = 0 down to 48 to 24 at j = 5, where
        // it meets the 24 inputs of conv_post. The kernels array has six entries, so ups must not
        // exceed 6.
        c.add("vocoder.vocoder.ups." + std::to_string(j) + ".weight", {1536 >> j, 768 >> j, kernels[j]});
    }
    const int64_t rb_kernels[3] = {3, 7, 11};
    for (int j = 0; j < 18; ++j) {
        // Six layers with three blocks each make 18, and the kernel repeats with j % 3: block 4
        // has kernel 7. The expected list {3, 7, 11} is therefore one cycle, not 18 entries.
        c.add("vocoder.vocoder.resblocks." + std::to_string(j) + ".convs1.0.weight", {768, 768, rb_kernels[j % 3]});
    }
    c.add("vocoder.vocoder.conv_post.weight", {2, 24, 7});
    if (l.bwe) {
        c.add("vocoder.bwe_generator.conv_pre.weight", {512, 128, 7});
    }
    return c.map;
}

} // namespace

// In the last three cases detection stops early. The catalogue still holds the bandwidth extension
// tensor there, yet has_bwe is expected to be false, so that flag must be set after the checks
// that stop detection.
TEST(LTXAudioVAEConfigDetect, ReadsTheReleasedLayoutAndStopsWhereTheFileIsUnusable) {
    const struct {
        const char* what;
        std::function<void(Layout&)> change;
        bool has_bwe;
        Ints multipliers;
        int32_t num_res_blocks;
        // With five layers this holds five kernels although detection fails, so the list is
        // expected to be filled before its length is compared with the six rates.
        Ints upsample_kernels;
        int32_t frequency_bins;
        // Whether the summary line is expected. The case without conv_post has neither a log line
        // nor an error: a missing marker ends detection silently, while contradictory sizes give a
        // reason.
        bool logged;
        const char* error; // part of the reported reason; "" for none
    } cases[] = {
        {"released with bandwidth extension", [](Layout&) {}, true, {1, 2, 4}, 2, {11, 4, 4, 4, 4, 4}, 16, true, ""},
        {"no bandwidth extension", [](Layout& l) { l.bwe = false; }, false, {1, 2, 4}, 2, {11, 4, 4, 4, 4, 4}, 16,
         true, ""},
        {"levels stored 2, 0, 1",
         [](Layout& l) {
             l.levels[0] = 2;
             l.levels[1] = 0;
             l.levels[2] = 1;
         },
         true, {1, 2, 4}, 2, {11, 4, 4, 4, 4, 4}, 16, true, ""},
        {"four blocks per level", [](Layout& l) { l.blocks = 4; }, true, {1, 2, 4}, 3, {11, 4, 4, 4, 4, 4}, 16, true,
         ""},
        {"no vocoder output convolution", [](Layout& l) { l.skip.insert("vocoder.vocoder.conv_post.weight"); },
         false, {1, 2, 4}, 2, {11, 4, 4, 4, 4, 4}, 16, false, ""},
        {"five up-sampling layers for six rates", [](Layout& l) { l.ups = 5; }, false, {1, 2, 4}, 2,
         {11, 4, 4, 4, 4}, 16, false, "5 up-sampling layers for 6 rates"},
        {"130 statistics for 8 channels", [](Layout& l) { l.stats = 130; }, false, {1, 2, 4}, 2,
         {11, 4, 4, 4, 4, 4}, 16, false, "130 values, not a multiple of the 8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh layout for each case, so one change cannot carry over into the next.
        Layout layout;
        c.change(layout);
        const TensorStorageMap tensors = released(layout);
        vx_test::LogCapture log;
        // Starts non-empty to show that detection clears the string itself, also when it succeeds.
        std::string error = "stale";
        const LTXAV::LTXAudioVAEConfig cfg = LTXAV::LTXAudioVAEConfig::detect_from_weights(tensors, "", &error);
        EXPECT_EQ(cfg.has_bwe, c.has_bwe);
        EXPECT_EQ(cfg.channel_multipliers, c.multipliers);
        EXPECT_EQ(cfg.base_channels, 128);
        EXPECT_EQ(cfg.num_res_blocks, c.num_res_blocks);
        EXPECT_EQ(cfg.upsample_kernel_sizes, c.upsample_kernels);
        EXPECT_EQ(cfg.latent_frequency_bins, c.frequency_bins);
        EXPECT_EQ(cfg.mel_bins, 64);
        EXPECT_EQ(cfg.latent_channels, 8);
        EXPECT_EQ(cfg.out_channels, 2);
        EXPECT_EQ(cfg.upsample_initial_channels, 1536);
        // The rates multiply to 5 * 2 * 2 * 2 * 2 * 2 = 160, the same as mel_hop_length. They stay
        // six long even when the catalogue has five layers, which is what makes that mismatch
        // detectable.
        EXPECT_EQ(cfg.upsample_rates, (Ints{5, 2, 2, 2, 2, 2}));
        EXPECT_EQ(cfg.resblock_kernel_sizes, (Ints{3, 7, 11}));
        EXPECT_EQ(cfg.sample_rate, 16000);
        EXPECT_EQ(cfg.mel_hop_length, 160);
        EXPECT_EQ(cfg.bwe_output_sample_rate, 48000);
        EXPECT_EQ(cfg.bwe_upsample_rates, (Ints{6, 5, 2, 2, 2}));
        const std::string line = std::string("ltx_audio_vae: sample_rate = 16000, mel_bins = 64, latent_channels = 8, "
                                             "latent_frequency_bins = 16, has_bwe = ") +
                                 (c.has_bwe ? "true" : "false");
        EXPECT_EQ(log.count(line), c.logged ? 1u : 0u);
        // Counting the bare tag as well catches a second or differently worded summary, and any
        // such line in the cases that should stay quiet.
        EXPECT_EQ(log.count("ltx_audio_vae:"), c.logged ? 1u : 0u);
        if (*c.error == '\0') {
            EXPECT_EQ(error, "");
        } else {
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
        }
    }
}

TEST(LTXAudioVAEConfigDetect, NarrowFileAndBadNames) {
    {
        SCOPED_TRACE("markers under a prefix, widths 32 and 96, 4 latent channels of 8 bins");
        Catalogue c;
        c.add("m.audio_vae.decoder.conv_in.conv.weight", {96, 4, 3, 3});
        c.add("m.audio_vae.decoder.conv_out.conv.weight", {1, 32, 3, 3});
        // One of the two statistics vectors is enough here: 32 values over 4 latent channels give
        // 8 bins.
        c.add("m.audio_vae.per_channel_statistics.std-of-means", {32});
        c.add("m.vocoder.vocoder.conv_pre.weight", {48, 32, 7});
        c.add("m.vocoder.vocoder.conv_post.weight", {1, 3, 7});
        // The level tensors carry no "m." prefix and are still expected to count; the markers
        // alone are tied to it. Level 1 is added before level 0, and the result is ordered by
        // level: base 32, multipliers 32 / 32 = 1 and 96 / 32 = 3.
        c.add("audio_vae.decoder.up.1.block.0.conv1.conv.weight", {96, 96, 3, 3});
        c.add("audio_vae.decoder.up.0.block.0.conv1.conv.weight", {32, 96, 3, 3});
        std::string error = "stale";
        const auto cfg = LTXAV::LTXAudioVAEConfig::detect_from_weights(c.map, "m", &error);
        EXPECT_EQ(cfg.latent_channels, 4);
        EXPECT_EQ(cfg.latent_frequency_bins, 8);
        EXPECT_EQ(cfg.mel_bins, 32);
        EXPECT_EQ(cfg.out_channels, 1);
        EXPECT_EQ(cfg.upsample_initial_channels, 48);
        EXPECT_EQ(cfg.base_channels, 32);
        EXPECT_EQ(cfg.channel_multipliers, (Ints{1, 3}));
        EXPECT_EQ(cfg.num_res_blocks, 0);
        // No vocoder layers: detection ends with an empty kernel list and says why.
        EXPECT_TRUE(cfg.upsample_kernel_sizes.empty());
        EXPECT_NE(error.find("0 up-sampling layers for 6 rates"), std::string::npos) << error;
        // Bare names do not count as the prefixed markers.
        const auto bare = LTXAV::LTXAudioVAEConfig::detect_from_weights(c.map, "", &error);
        // Without the markers the level tensors in the same map are not used, so these are the
        // defaults and not 4 channels with {1, 3}. The error left by the previous call must be
        // cleared too.
        EXPECT_EQ(bare.latent_channels, 8);
        EXPECT_EQ(bare.channel_multipliers, (Ints{1, 2, 4}));
        EXPECT_EQ(error, "");
    }
    // Trailing text, no digits at all, and a number above the 32-bit limit of 2147483647.
    for (const char* level : {"2x", "", "12345678901"}) {
        SCOPED_TRACE(std::string("level index '") + level + "'");
        TensorStorageMap  tensors = released(Layout{});
        // Written innermost first, since this entry bypasses Catalogue::add and its reversal.
        const int64_t     ne[4]   = {3, 3, 512, 512};
        const std::string name    = std::string("audio_vae.decoder.up.") + level + ".block.0.conv1.conv.weight";
        tensors[name]             = TensorStorage(name, GGML_TYPE_F16, ne, 4, 0);
        EXPECT_THROW(LTXAV::LTXAudioVAEConfig::detect_from_weights(tensors, ""), std::runtime_error);
    }
}
