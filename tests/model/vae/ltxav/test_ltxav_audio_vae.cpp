// The LTX audio autoencoder tree: the interpolation filter, the log-mel
// analysis against numpy (tests/fixtures/ltx_audio_vae/generate.py), and the
// lengths of the bandwidth extension and of a whole decode at the released
// widths.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <numeric>
#include <string>
#include <vector>

#include "core/graph/graph_helpers/helper_graph.h"
#include "model/common/ggml_block/block_fixture.h"
#include "model/vae/ltxav/ltxav_audio_vae.h"
#include "support/compute_threads.h"
#include "support/fixture_values.h"

namespace {

using Shape = std::vector<int64_t>;

// The size has to hold several graphs at once: one context in the released-lengths test takes a
// whole decode, two analyses and two bandwidth extensions.
struct AudioVaeGraph : vx_test::HelperGraph {
    AudioVaeGraph() : vx_test::HelperGraph(nullptr, 65536) {
        ggml_backend_cpu_set_n_threads(vx_test::helper_backend(), vx_test::kComputeThreads);
    }
};

// The file supplies inputs as well as results: the wave and the STFT and mel bases are read from
// it, so both sides analyse identical data.
const std::vector<float>& ref(const std::string& name) {
    static const auto arrays = vx_test::read_reference_arrays(VX_TEST_FIXTURES_DIR "/ltx_audio_vae/refs.bin");
    return vx_test::reference_array(arrays, name);
}

// The released tree with parameters as descriptors only: graphs are built, never computed.
struct ReleasedTree {
    LTXAV::LTXAudioVAE                   vae;
    // Room for 4096 tensor headers and no data. The members are initialised in this order, so the
    // context exists by the time the constructor body calls init.
    ggml_context*                       params = ggml_init({ggml_tensor_overhead() * 4096, nullptr, true});
    std::map<std::string, ggml_tensor*> tensors;

    // The empty prefix makes names start directly at "audio_vae." or "vocoder.", as the lookups in
    // the tests expect.
    explicit ReleasedTree(bool has_bwe) : vae(config(has_bwe)) {
        vae.init(params, TensorStorageMap{}, "");
        vae.get_param_tensors(tensors, "");
    }
    // The struct owns the context. The pointers in `tensors`, and graphs built on them, are valid
    // only while the tree lives.
    ~ReleasedTree() { ggml_free(params); }

    // Static because it runs while `vae`, the first member, is being constructed, before the other
    // members exist.
    static LTXAV::LTXAudioVAEConfig config(bool has_bwe) {
        LTXAV::LTXAudioVAEConfig c;
        c.has_bwe = has_bwe;
        return c;
    }
};

} // namespace

TEST(LTXAudioVAE, InterpolationFilterTaps) {
    const std::vector<float> taps = LTXAV::interpolation_filter(3);
    ASSERT_EQ(taps.size(), 43u);
    EXPECT_NEAR(std::accumulate(taps.begin(), taps.end(), 0.0), 1.0005, 1e-4);
    // The centre is tap 21 of 0 to 42, and its neighbours must be equal because the filter is
    // symmetric.
    EXPECT_NEAR(taps[21], 0.33f, 1e-7);
    EXPECT_NEAR(taps[20], 0.2719428f, 1e-7);
    EXPECT_NEAR(taps[22], 0.2719428f, 1e-7);
    // Taps are 0.33 apart in t, so tap 2 lies at 19·0.33 = 6.27, outside the window, and tap 3 at
    // 18·0.33 = 5.94, inside it. The three outer taps at each end therefore vanish, up to
    // rounding.
    for (size_t i : {0u, 1u, 2u, 40u, 41u, 42u}) {
        EXPECT_LT(std::fabs(taps[i]), 1e-30f) << i;
    }
    EXPECT_GT(std::fabs(taps[3]), 1e-9f); // |t| just under 6: the window is open
}

TEST(LTXAudioVAE, LogMelMatchesNumpy) {
    AudioVaeGraph        g;
    ggml_tensor* wave    = g.f32(ref("log_mel.wave"), 37, 2, 1);
    // A 16-point transform has 16 / 2 + 1 = 9 frequency bins, and the basis holds two rows for
    // each, hence 18. The mel basis maps those 9 bins to 5.
    ggml_tensor* stft    = g.f32(ref("stft.basis"), 16, 1, 18);
    ggml_tensor* mel     = g.f32(ref("mel.basis"), 9, 5);
    ggml_tensor* log_mel = LTXAV::log_mel_spectrogram(&g.rc, wave, stft, mel, 4);
    // 37 samples at hop 4 give 9 frames, the last sample not filling a hop. The result is [mel
    // bins, frames, channels]; the 9 is a frame count here, not the 9 frequency bins.
    ASSERT_EQ(vx_test::extents(log_mel), (Shape{5, 9, 2, 1}));
    EXPECT_TRUE(vx_test::near(g.run(log_mel), ref("log_mel"), 1e-4));
}

TEST(LTXAudioVAE, ReleasedLengths) {
    {
        SCOPED_TRACE("without bandwidth extension");
        ReleasedTree tree(false);
        // The switch must keep these parameters out of the tree altogether, or loading would look
        // for weights that such a model does not have.
        EXPECT_EQ(tree.tensors.count("vocoder.mel_stft.mel_basis"), 0u);
        EXPECT_EQ(tree.tensors.count("vocoder.bwe_generator.conv_pre.weight"), 0u);
        AudioVaeGraph        g;
        ggml_tensor* z      = ggml_new_tensor_4d(g.ctx(), GGML_TYPE_F32, 16, 5, 8, 1);
        ggml_tensor* filter = ggml_new_tensor_1d(g.ctx(), GGML_TYPE_F32, 43); // ignored
        // 5 latent frames decode to 4·5 - 3 = 17 mel frames, and the vocoder makes 160 samples of
        // each: 17·160 = 2720, in 2 channels.
        EXPECT_EQ(vx_test::extents(tree.vae.decode(&g.rc, z, filter)), (Shape{2720, 2, 1, 1}));
    }
    SCOPED_TRACE("with bandwidth extension");
    ReleasedTree tree(true);
    // 512 / 2 + 1 = 257 frequency bins to 64 mel bins; the STFT basis has two rows for each bin,
    // 514.
    EXPECT_EQ(vx_test::extents(tree.tensors.at("vocoder.mel_stft.mel_basis")), (Shape{257, 64, 1, 1}));
    EXPECT_EQ(vx_test::extents(tree.tensors.at("vocoder.mel_stft.stft_fn.inverse_basis")), (Shape{512, 1, 514, 1}));
    EXPECT_EQ(vx_test::extents(tree.tensors.at("audio_vae.per_channel_statistics.std-of-means")),
              (Shape{128, 1, 1, 1}));
    AudioVaeGraph        g;
    // The length must be that of interpolation_filter(3), 43 taps. Its values do not matter
    // because nothing is computed.
    ggml_tensor* filter = ggml_new_tensor_1d(g.ctx(), GGML_TYPE_F32, 43);
    ggml_tensor* z      = ggml_new_tensor_4d(g.ctx(), GGML_TYPE_F32, 16, 5, 8, 1);
    EXPECT_EQ(vx_test::extents(tree.vae.decode(&g.rc, z, filter)), (Shape{8160, 2, 1, 1}));
    // A vocoder output off the 80-sample hop is padded to 2800 for the
    // analysis and the interpolation, and the sum cut back to 3 × 2730.
    const struct {
        int64_t samples, frames, extended;
    } cases[] = {{2720, 34, 8160}, {2730, 35, 8190}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.samples);
        ggml_tensor* wave = ggml_new_tensor_3d(g.ctx(), GGML_TYPE_F32, c.samples, 2, 1);
        // The outer remainder turns a full hop into no padding: 2720 leaves 0, so (80 - 0) % 80 =
        // 0, while 2730 leaves 10 and gets 70 more samples, 35 hops in all.
        ggml_tensor* padded = ggml_pad(g.ctx(), wave, static_cast<int>((80 - c.samples % 80) % 80), 0, 0, 0);
        EXPECT_EQ(vx_test::extents(LTXAV::log_mel_spectrogram(&g.rc, padded,
                                                             tree.tensors.at("vocoder.mel_stft.stft_fn.forward_basis"),
                                                             tree.tensors.at("vocoder.mel_stft.mel_basis"), 80)),
                  (Shape{64, c.frames, 2, 1}));
        // This gets the unpadded wave, since extend_bandwidth does its own padding and needs the
        // true length to cut the sum back.
        EXPECT_EQ(vx_test::extents(tree.vae.extend_bandwidth(&g.rc, wave, filter)), (Shape{c.extended, 2, 1, 1}));
    }
}

TEST(LTXAudioVAE, SmallDecodeWithBandwidthExtensionMatchesTorch) {
    LTXAV::LTXAudioVAEConfig c; // the widths of the reference script
    c.latent_channels               = 3;
    c.latent_frequency_bins         = 4;
    c.mel_bins                      = 16;
    c.base_channels                 = 4;
    c.channel_multipliers           = {1, 2, 3};
    c.num_res_blocks                = 1;
    c.out_channels                  = 2;
    c.upsample_initial_channels     = 8;
    // The product is the number of samples per mel frame, 3·2 = 6.
    c.upsample_rates                = {3, 2};
    c.upsample_kernel_sizes         = {7, 4};
    c.resblock_kernel_sizes         = {3, 5};
    // One list of dilations for each entry of resblock_kernel_sizes, in the same order.
    c.resblock_dilations            = {{1, 2, 3}, {1, 3, 5}};
    c.has_bwe                       = true;
    c.bwe_hop_length                = 4;
    // The transform size and mel bin count have to fit the bases loaded below, [16, 1, 18] and [9,
    // 5].
    c.bwe_n_fft                     = 16;
    c.bwe_mel_bins                  = 5;
    c.bwe_upsample_initial_channels = 8;
    // The product must be three times bwe_hop_length, 3·4 = 12 = 3·4: 56 padded samples make 14
    // frames, which grow to 168 = 3·56 and line up with the interpolated wave.
    c.bwe_upsample_rates            = {3, 4};
    c.bwe_upsample_kernel_sizes     = {7, 8};
    c.bwe_resblock_kernel_sizes     = {3};
    c.bwe_resblock_dilations        = {{1, 2, 3}};
    LTXAV::LTXAudioVAE    vae(c);
    vx_test::BlockParams params;
    params.init(vae, "");
    for (const auto& [name, t] : params.tensors) {
        // The activation filters [12, 1, 1] take the fan-in scale of their 12 taps.
        const bool filter = name.size() > 6 && name.compare(name.size() - 6, 6, "filter") == 0;
        // ggml_n_dims would report 1 for [12, 1, 1] because it ignores trailing extents of 1, so
        // the rank of 3 is given by hand.
        params.set(name, vx_test::fan_in_values(name, t->ne, filter ? 3 : ggml_n_dims(t)));
    }
    // These two must follow the loop, which has just filled every parameter, the bases included,
    // with generated values.
    params.set("vocoder.mel_stft.stft_fn.forward_basis", ref("stft.basis"));
    params.set("vocoder.mel_stft.mel_basis", ref("mel.basis"));

    AudioVaeGraph        g;
    ggml_tensor* z      = g.f32(vx_test::fixture_values("decode.latent", 3 * 3 * 4, -1.0, 1.0, 1.0 / 1024), 4, 3, 3, 1);
    ggml_tensor* filter = g.f32(LTXAV::interpolation_filter(3), 43);
    ggml_tensor* y      = vae.decode(&g.rc, z, filter);
    // 9 mel frames of 6 samples, 54 padded to 56 for the analysis, 3 × 54 out.
    ASSERT_EQ(vx_test::extents(y), (Shape{162, 2, 1, 1}));
    EXPECT_TRUE(vx_test::near(g.run(y), ref("decoded"), 1e-3));
}
