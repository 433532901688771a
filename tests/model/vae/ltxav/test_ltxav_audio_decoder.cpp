// The LTX audio spectrogram decoder: its extents at the released widths, a
// small-width decode against the torch reference of
// tests/fixtures/ltx_audio_decoder/generate.py, causality along time, and
// the parameter-free normalisation.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/graph/graph_helpers/helper_graph.h"
#include "model/common/ggml_block/block_fixture.h"
#include "model/vae/ltxav/ltxav_audio_decoder.h"
#include "support/compute_threads.h"
#include "support/fixture_values.h"

namespace {

using Shape = std::vector<int64_t>;

// The prefix is part of every parameter name, and `fill` derives the values from the full name.
// Changing it would change the weights and break the match with the reference.
const char* const kPrefix = "audio_vae.decoder";

// The size has to cover more than one decode: the released-widths test builds two decoder graphs
// in the same context.
struct AudioDecoderGraph : vx_test::HelperGraph {
    AudioDecoderGraph() : vx_test::HelperGraph(nullptr, 8192) {
        ggml_backend_cpu_set_n_threads(vx_test::helper_backend(), vx_test::kComputeThreads);
    }
};

// The widths of the reference script.
LTXAV::LTXAudioVAEConfig small_config() {
    LTXAV::LTXAudioVAEConfig c;
    // 3 channels by 4 bins gives the 12 entries of the mean and std vectors that the tests pass
    // in.
    c.latent_channels       = 3;
    c.latent_frequency_bins = 4;
    c.mel_bins              = 16;
    c.base_channels         = 4;
    // Three levels hold two up-sampling steps, so the 4 latent bins grow to 4·2·2 = 16, which is
    // mel_bins, and 3 latent frames become 4·3 - 3 = 9.
    c.channel_multipliers   = {1, 2, 3};
    c.num_res_blocks        = 1;
    c.out_channels          = 2;
    return c;
}

// Every parameter under its name's fan-in scaled values.
void fill(vx_test::BlockParams& params) {
    // ggml_n_dims drops trailing extents of 1, so the rank passed on may be lower than the rank
    // the tensor was created with.
    for (const auto& [name, t] : params.tensors) {
        params.set(name, vx_test::fan_in_values(name, t->ne, ggml_n_dims(t)));
    }
}

std::vector<float> latent_values(int64_t count) {
    return vx_test::fixture_values("latent", count, -1.0, 1.0, 1.0 / 1024);
}

} // namespace

TEST(LTXAudioDecoder, ReleasedWidthsGiveFourTMinusThreeFramesOfSixtyFourBins) {
    const LTXAV::LTXAudioVAEConfig config; // the released configuration
    LTXAV::AudioDecoder decoder(config);
    // Parameters as descriptors only: the graph is built, never computed.
    ggml_context* params = ggml_init({ggml_tensor_overhead() * 512, nullptr, true});
    // An empty catalogue makes every weight count as missing, so the tree is shaped by the
    // configuration alone.
    decoder.init(params, TensorStorageMap{}, kPrefix);
    std::map<std::string, ggml_tensor*> tensors;
    decoder.get_param_tensors(tensors, kPrefix);
    // Levels are decoded from 2 down to 0. Level 1 narrows 512 channels to 256, so its first block
    // needs a 1×1 shortcut, stored as [1, 1, in, out].
    EXPECT_EQ(vx_test::extents(tensors.at("audio_vae.decoder.up.1.block.0.nin_shortcut.conv.weight")),
              (Shape{1, 1, 512, 256}));
    EXPECT_EQ(vx_test::extents(tensors.at("audio_vae.decoder.up.2.upsample.conv.conv.weight")),
              (Shape{3, 3, 512, 512}));
    // Level 2 keeps 512 channels and needs no shortcut. Level 0 comes last and has nothing to
    // up-sample for. Each level checked here ends at block index 2, so block 3 must not exist.
    EXPECT_EQ(tensors.count("audio_vae.decoder.up.2.block.0.nin_shortcut.conv.weight"), 0u);
    EXPECT_EQ(tensors.count("audio_vae.decoder.up.0.upsample.conv.conv.weight"), 0u);
    EXPECT_EQ(tensors.count("audio_vae.decoder.up.0.block.2.conv2.conv.bias"), 1u);
    EXPECT_EQ(tensors.count("audio_vae.decoder.up.0.block.3.conv1.conv.weight"), 0u);
    for (int64_t T : {1, 2, 5}) {
        SCOPED_TRACE("T = " + std::to_string(T));
        AudioDecoderGraph        g;
        // The latent is laid out as [bins, frames, channels, batch], and the statistics have one
        // entry per channel and bin: 8·16 = 128.
        ggml_tensor* z    = ggml_new_tensor_4d(g.ctx(), GGML_TYPE_F32, 16, T, 8, 1);
        ggml_tensor* mean = ggml_new_tensor_1d(g.ctx(), GGML_TYPE_F32, 128);
        ggml_tensor* std  = ggml_new_tensor_1d(g.ctx(), GGML_TYPE_F32, 128);
        // The targets are passed as frames first, then bins, while the result has bins on its
        // first axis. T = 5 gives 17 frames.
        ggml_tensor* y    = decoder.forward(&g.rc, z, mean, std, 4 * T - 3, 64);
        EXPECT_EQ(vx_test::extents(y), (Shape{64, 4 * T - 3, 2, 1}));
        // Targets below the decoded extents cut the spectrogram.
        ggml_tensor* cut = decoder.forward(&g.rc, z, mean, std, 1, 40);
        EXPECT_EQ(vx_test::extents(cut), (Shape{40, 1, 2, 1}));
    }
    ggml_free(params);
}

TEST(LTXAudioDecoder, SmallWidthsMatchTorch) {
    LTXAV::AudioDecoder   decoder(small_config());
    vx_test::BlockParams params;
    params.init(decoder, kPrefix);
    fill(params);
    static const auto arrays = vx_test::read_reference_arrays(VX_TEST_FIXTURES_DIR "/ltx_audio_decoder/refs.bin");
    const std::vector<float>& ref = vx_test::reference_array(arrays, "decoded"); // (2, 2, 9, 16)

    // The full spectrogram, then targets below the decoded extents (12 bins, 7 frames).
    const struct {
        int64_t frames, bins;
    } targets[] = {{9, 16}, {7, 12}};
    for (const auto& t : targets) {
        SCOPED_TRACE("targets " + std::to_string(t.frames) + " frames, " + std::to_string(t.bins) + " bins");
        AudioDecoderGraph        g;
        // Bins vary fastest, then frames, channels and samples. The two middle extents are both 3
        // here, so exchanging frames and channels shows only in the values.
        ggml_tensor* z    = g.f32(latent_values(2 * 3 * 3 * 4), 4, 3, 3, 2);
        ggml_tensor* mean = g.f32(vx_test::fixture_values("mean-of-means", 12, -0.5, 0.5), 12);
        ggml_tensor* std  = g.f32(vx_test::fixture_values("std-of-means", 12, 0.5, 1.5), 12);
        ggml_tensor* y    = decoder.forward(&g.rc, z, mean, std, t.frames, t.bins);
        ASSERT_EQ(vx_test::extents(y), (Shape{t.bins, t.frames, 2, 2}));
        std::vector<float> want;
        for (int64_t n = 0; n < 2 * 2; ++n) { // (sample, channel)
            for (int64_t f = 0; f < t.frames; ++f) {
                for (int64_t b = 0; b < t.bins; ++b) {
                    // Sample and channel are folded into n, and the strides are always those of
                    // the full 9 by 16 reference. The smaller target is thus its corner of first
                    // frames and lowest bins; its last entry is (3·9 + 6)·16 + 11 = 539.
                    want.push_back(ref[(n * 9 + f) * 16 + b]);
                }
            }
        }
        EXPECT_TRUE(vx_test::near(g.run(y), want, 1e-3));
    }
}

TEST(LTXAudioDecoder, LaterLatentFramesLeaveEarlierFramesUnchanged) {
    LTXAV::AudioDecoder   decoder(small_config());
    vx_test::BlockParams params;
    params.init(decoder, kPrefix);
    fill(params);
    const int64_t            T = 4, frames = 4 * T - 3;
    // Mean 0 and std 1 make the denormalisation an identity, so the shift reaches the network
    // unscaled.
    const std::vector<float> ones(12, 1.0f), zeros(12, 0.0f);
    std::vector<float>       a = latent_values(4 * T * 3);
    std::vector<float>       b = a;
    for (int64_t c = 0; c < 3; ++c) {
        for (int64_t f = 0; f < 4; ++f) {
            // The latent is [4, T, 3] with T = 4, so for channel 1 this touches entries (4 + 3)·4
            // = 28 to 31.
            b[(c * T + T - 1) * 4 + f] += 0.5f; // the last latent frame only
        }
    }
    // Each call builds a fresh graph with the same parameters, so the two results can differ only
    // through `z`.
    auto decode = [&](const std::vector<float>& z) {
        AudioDecoderGraph g;
        return g.run(decoder.forward(&g.rc, g.f32(z, 4, T, 3), g.f32(zeros, 12), g.f32(ones, 12), frames, 16));
    };
    const std::vector<float> ya = decode(a), yb = decode(b);
    ASSERT_EQ(ya.size(), static_cast<size_t>(16 * frames * 2));
    // With T = 4 there are 13 frames. The first 4·3 - 3 = 9, numbers 0 to 8, are what the three
    // unchanged latent frames decode to by themselves; only frames 9 to 12 may move.
    double early = 0.0, late = 0.0;
    for (int64_t c = 0; c < 2; ++c) {
        for (int64_t t = 0; t < frames; ++t) {
            for (int64_t f = 0; f < 16; ++f) {
                const size_t i = static_cast<size_t>((c * frames + t) * 16 + f);
                (t <= 4 * T - 8 ? early : late) += std::fabs(ya[i] - yb[i]);
            }
        }
    }
    // Exactly zero, with no tolerance: earlier frames must be computed from identical inputs, so
    // any difference at all means that a later latent frame leaked backwards.
    EXPECT_EQ(early, 0.0); // frames 0 … 4T - 8
    // Without this check the test would also pass if the shift never reached the output.
    EXPECT_GT(late, 1e-3);
}

TEST(LTXAudioDecoder, DenormalisationAndPixelNorm) {
    // The decoder is used without init, which works because the denormalisation takes its
    // statistics as arguments.
    LTXAV::AudioDecoder decoder(small_config());
    // std 2 at entry c·F + f = 1·4 + 2 doubles bin 2 of channel 1 only; the
    // rest passes unchanged (mean 0, std 1).
    std::vector<float> std_values(12, 1.0f);
    std_values[1 * 4 + 2] = 2.0f;
    const std::vector<float> x = latent_values(4 * 2 * 3);
    AudioDecoderGraph                    g;
    const std::vector<float> y =
        g.run(decoder.denormalize_latent(&g.rc, g.f32(x, 4, 2, 3), g.f32(std::vector<float>(12, 0.0f), 12),
                                         g.f32(std_values, 12)));
    ASSERT_EQ(y.size(), x.size());
    for (size_t i = 0; i < x.size(); ++i) {
        // A channel spans 4·2 = 8 entries, so i / 8 is the channel and i % 4 the bin. Entries 10
        // and 14 are doubled, one for each frame. Exact equality holds because adding 0 and
        // scaling by 1 or 2 do not round.
        const bool doubled = i % 4 == 2 && i / 8 == 1; // [F=4, T=2, C=3]
        EXPECT_EQ(y[i], doubled ? 2.0f * x[i] : x[i]) << i;
    }

    // Channel vectors of zeros stay zeros; others get a unit root mean square.
    LTXAV::PixelNorm2D        norm;
    std::vector<float>       v = {0.0f, 3.0f, 0.0f, 4.0f}; // [W=2, H=1, C=2]: position 0 all zero
    AudioDecoderGraph                    n;
    const std::vector<float> out = n.run(norm.forward(&n.rc, n.f32(v, 2, 1, 2)));
    // Position 1 holds 3 and 4 across the channels, with mean square (9 + 16) / 2 = 12.5. The 1e-6
    // sits under the root, which keeps position 0 at 0 / 0.001 = 0 instead of 0 / 0.
    const float              r   = std::sqrt(12.5f + 1e-6f);
    EXPECT_TRUE(vx_test::near(out, {0.0f, 3.0f / r, 0.0f, 4.0f / r}, 1e-6));
}
