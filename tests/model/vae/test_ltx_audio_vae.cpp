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
#include "model/vae/ltx_audio_vae.h"
#include "support/compute_threads.h"
#include "support/fixture_values.h"

namespace {

using Shape = std::vector<int64_t>;

struct Graph : vx_test::HelperGraph {
    Graph() : vx_test::HelperGraph(nullptr, 65536) {
        // The thread count belongs to the backend that helper_backend() returns, not to this
        // graph, so it is set before the graph can be run.
        ggml_backend_cpu_set_n_threads(vx_test::helper_backend(), vx_test::kComputeThreads);
    }
};

const std::vector<float>& ref(const std::string& name) {
    static const auto arrays = vx_test::read_reference_arrays(VX_TEST_FIXTURES_DIR "/ltx_audio_vae/refs.bin");
    return vx_test::reference_array(arrays, name);
}

// The released tree with parameters as descriptors only: graphs are built, never computed.
struct ReleasedTree {
    LTXV::LTXAudioVAE                   vae;
    // With no_alloc set, the context has room for tensor headers and none for their data. The pool
    // is sized for 4096 of them, so a tree that registers many more needs a larger one.
    ggml_context*                       params = ggml_init({ggml_tensor_overhead() * 4096, nullptr, true});
    std::map<std::string, ggml_tensor*> tensors;

    // init creates the parameters inside params, which the member initializer has already opened.
    // Only afterwards can get_param_tensors collect them by name. The map borrows these pointers,
    // and they die with the context in the destructor.
    explicit ReleasedTree(bool has_bwe) : vae(config(has_bwe)) {
        vae.init(params, TensorStorageMap{}, "");
        vae.get_param_tensors(tensors, "");
    }
    ~ReleasedTree() { ggml_free(params); }

    static LTXV::LTXAudioVAEConfig config(bool has_bwe) {
        LTXV::LTXAudioVAEConfig c;
        c.has_bwe = has_bwe;
        return c;
    }
};

} // namespace

TEST(LTXAudioVAE, InterpolationFilterTaps) {
    const std::vector<float> taps = LTXV::interpolation_filter(3);
    ASSERT_EQ(taps.size(), 43u);
    // The taps are not normalized to a sum of one. Starting from 0.0 makes accumulate add in
    // double, which keeps float rounding out of the comparison.
    EXPECT_NEAR(std::accumulate(taps.begin(), taps.end(), 0.0), 1.0005, 1e-4);
    // The centre tap is 0.99 / 3 = 0.33, which is also the step of t per tap. One step away the
    // value is 0.33 * sinc(0.33) * cos²(0.33π / 12), about 0.27194, equal on both sides.
    EXPECT_NEAR(taps[21], 0.33f, 1e-7);
    EXPECT_NEAR(taps[20], 0.2719428f, 1e-7);
    EXPECT_NEAR(taps[22], 0.2719428f, 1e-7);
    // These taps lie 19 to 21 steps from the centre, where |t| is at least 19 * 0.33 = 6.27 and
    // the window is closed. The bound leaves room for a rounding residue instead of an exact zero.
    // At tap 3, |t| is 18 * 0.33 = 5.94.
    for (size_t i : {0u, 1u, 2u, 40u, 41u, 42u}) {
        EXPECT_LT(std::fabs(taps[i]), 1e-30f) << i;
    }
    EXPECT_GT(std::fabs(taps[3]), 1e-9f); // |t| just under 6: the window is open
}

TEST(LTXAudioVAE, LogMelMatchesNumpy) {
    Graph        g;
    ggml_tensor* wave    = g.f32(ref("log_mel.wave"), 37, 2, 1);
    // A window of 16 samples has 16 / 2 + 1 = 9 frequency bins, and the 18 filters hold two parts
    // for each. The mel matrix maps the 9 bins to 5 bands. Nine frames at hop 4 agree with padding
    // by window minus hop: (37 + 12 - 16) / 4 + 1 = 9, rounding down.
    ggml_tensor* stft    = g.f32(ref("stft.basis"), 16, 1, 18);
    ggml_tensor* mel     = g.f32(ref("mel.basis"), 9, 5);
    ggml_tensor* log_mel = LTXV::log_mel_spectrogram(&g.rc, wave, stft, mel, 4);
    ASSERT_EQ(vx_test::extents(log_mel), (Shape{5, 9, 2, 1}));
    EXPECT_TRUE(vx_test::near(g.run(log_mel), ref("log_mel"), 1e-4));
}

TEST(LTXAudioVAE, ReleasedLengths) {
    {
        SCOPED_TRACE("without bandwidth extension");
        ReleasedTree tree(false);
        EXPECT_EQ(tree.tensors.count("vocoder.mel_stft.mel_basis"), 0u);
        EXPECT_EQ(tree.tensors.count("vocoder.bwe_generator.conv_pre.weight"), 0u);
        Graph        g;
        // The latent has a shape but no data, which is enough because the graph is built and never
        // run.
        ggml_tensor* z      = ggml_new_tensor_4d(g.ctx(), GGML_TYPE_F32, 16, 5, 8, 1);
        ggml_tensor* filter = ggml_new_tensor_1d(g.ctx(), GGML_TYPE_F32, 43); // ignored
        EXPECT_EQ(vx_test::extents(tree.vae.decode(&g.rc, z, filter)), (Shape{2720, 2, 1, 1}));
    }
    SCOPED_TRACE("with bandwidth extension");
    ReleasedTree tree(true);
    // The same relation holds at the released size: a window of 512 gives 257 bins, and the basis
    // has 2 * 257 = 514 filters.
    EXPECT_EQ(vx_test::extents(tree.tensors.at("vocoder.mel_stft.mel_basis")), (Shape{257, 64, 1, 1}));
    EXPECT_EQ(vx_test::extents(tree.tensors.at("vocoder.mel_stft.stft_fn.inverse_basis")), (Shape{512, 1, 514, 1}));
    EXPECT_EQ(vx_test::extents(tree.tensors.at("audio_vae.per_channel_statistics.std-of-means")),
              (Shape{128, 1, 1, 1}));
    Graph        g;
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
        // The outer modulo keeps an aligned length unchanged: 2720 gives 80 % 80 = 0, where a bare
        // 80 would add a 35th frame. For 2730 the remainder is 10, so 70 samples are added and
        // 2800 / 80 = 35 frames result. extend_bandwidth below receives the unpadded wave and has
        // to do this itself.
        ggml_tensor* padded = ggml_pad(g.ctx(), wave, static_cast<int>((80 - c.samples % 80) % 80), 0, 0, 0);
        EXPECT_EQ(vx_test::extents(LTXV::log_mel_spectrogram(&g.rc, padded,
                                                             tree.tensors.at("vocoder.mel_stft.stft_fn.forward_basis"),
                                                             tree.tensors.at("vocoder.mel_stft.mel_basis"), 80)),
                  (Shape{64, c.frames, 2, 1}));
        EXPECT_EQ(vx_test::extents(tree.vae.extend_bandwidth(&g.rc, wave, filter)), (Shape{c.extended, 2, 1, 1}));
    }
}
