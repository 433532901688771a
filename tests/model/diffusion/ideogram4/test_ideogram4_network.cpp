// The Ideogram 4 network: the latent and text regroupings, the frequencies of
// its three-axis rotary table, and a small network (emb 256, 2 heads, 2
// layers) against the torch re-implementation of
// tests/fixtures/ideogram4/generate.py, with and without text.

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "core/graph/ggml_graph_cut.h"
#include "model/common/rope.h"
#include "model/diffusion/ideogram4/ideogram4_fixture.h"
#include "support/compute_threads.h"

namespace {

using ideogram4_test::input;
using ideogram4_test::SeededRunner;
using vx_test::HelperGraph;
using vx_test::near;

// The tests go from small pieces to the whole: regroupings and rotary frequencies on numbers that
// can be worked out by hand, then the cut points of a graph that is built but never computed, then
// full evaluations against torch. The regrouping tests fill their input with 0, 1, 2, ... so that
// each value names its own source position and a wrong permutation shows where an element came
// from. The reference arrays are read on the first call here and reused by later ones.
const std::vector<float>& ref(const std::string& name) {
    static const auto arrays = vx_test::read_reference_arrays(VX_TEST_FIXTURES_DIR "/ideogram4/refs.bin");
    return vx_test::reference_array(arrays, name);
}

// 0, 1, 2, ... as floats.
std::vector<float> iota(int64_t n) {
    // A float holds whole numbers exactly up to 2^24. The longest list here has 13 * 4096 * 2 =
    // 106496 values, so the tests can compare for equality without a tolerance.
    std::vector<float> v(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; i++) {
        v[static_cast<size_t>(i)] = static_cast<float>(i);
    }
    return v;
}

TEST(Ideogram4Network, LatentTokensListEachPatchPositionsChannelsAndRegroupBack) {
    const int64_t W = 3, H = 2, a = 32, p = 2, C = a * p * p;
    const std::vector<float> latent = iota(W * H * C); // value = (c·H + r)·W + col
    HelperGraph g;
    ggml_tensor* x      = g.f32(latent, W, H, C, 1);
    ggml_tensor* tokens = Ideogram4::latent_to_tokens(&g.rc, x, a, p);
    ASSERT_EQ(tokens->ne[0], C);
    ASSERT_EQ(tokens->ne[1], W * H);
    ggml_tensor* back = Ideogram4::tokens_to_latent(&g.rc, tokens, W, H, a, p);
    // Flattening and joining both results lets one graph run deliver them: the first C * W * H =
    // 768 values are the tokens, the rest is the latent regrouped back.
    ggml_tensor* both = ggml_concat(g.ctx(), ggml_reshape_1d(g.ctx(), tokens, C * W * H),
                                    ggml_reshape_1d(g.ctx(), back, C * W * H), 0);
    const std::vector<float> out = g.run(both);
    // Token r·W + col, value q·32 + k holds latent channel 4k + q.
    for (int64_t r = 0; r < H; r++) {
        for (int64_t col = 0; col < W; col++) {
            for (int64_t k = 0; k < a; k++) {
                for (int64_t q = 0; q < p * p; q++) {
                    const int64_t token = r * W + col;
                    // For example r = 1, col = 2, k = 1, q = 3 is token 5 at place 32 * 3 + 1 =
                    // 97. It must hold latent channel 4 * 1 + 3 = 7, whose value there is (7 * 2 +
                    // 1) * 3 + 2 = 47.
                    const float want    = static_cast<float>(((4 * k + q) * H + r) * W + col);
                    ASSERT_EQ(out[static_cast<size_t>(token * C + 32 * q + k)], want)
                        << "row " << r << " col " << col << " k " << k << " q " << q;
                }
            }
        }
    }
    EXPECT_EQ(std::vector<float>(out.begin() + C * W * H, out.end()), latent);
}

TEST(Ideogram4Network, TextRegroupPutsTheLayerIndexFastest) {
    const int64_t D = 4096, layers = 13, tokens = 2;
    // Text may arrive with or without a batch dimension, and both forms must give the same result.
    for (bool three_dims : {false, true}) {
        SCOPED_TRACE(three_dims ? "[53248, 2, 1]" : "[53248, 2]");
        HelperGraph g;
        ggml_tensor* context = three_dims ? g.f32(iota(layers * D * tokens), layers * D, tokens, 1)
                                          : g.f32(iota(layers * D * tokens), layers * D, tokens);
        ggml_tensor* out = Ideogram4::regroup_text_layers(&g.rc, context);
        ASSERT_EQ(out->ne[0], layers * D);
        ASSERT_EQ(out->ne[1], tokens);
        ASSERT_EQ(out->ne[2], 1);
        const std::vector<float> v = g.run(out);
        EXPECT_EQ(v[1], static_cast<float>(D)); // layer position 1, channel 0
        EXPECT_EQ(v[13], 1.0f);                 // layer position 0, channel 1
        for (int64_t t = 0; t < tokens; t++) {
            // Sampling each 37th channel still visits every layer position and both tokens, with
            // 111 of the 4096 channels instead of all of them.
            for (int64_t d = 0; d < D; d += 37) {
                for (int64_t k = 0; k < layers; k++) {
                    // The input stores one whole layer after another, D * k + d; the output stores
                    // the 13 layers of one channel side by side, 13 * d + k. With t = 1, d = 37, k
                    // = 2, place 53731 must hold 53248 + 8192 + 37 = 61477.
                    ASSERT_EQ(v[static_cast<size_t>(t * layers * D + 13 * d + k)],
                              static_cast<float>(t * layers * D + D * k + d));
                }
            }
        }
    }
}

// Index i goes to axis i % 3 as long as that axis has places left in its section, and axis 0 takes
// all the rest. At head width 128 there are 64 frequencies: axis 1 takes 1, 4, ..., 58 and axis 2
// takes 2, 5, ..., 59, 20 each, which leaves 24 for axis 0.
TEST(Ideogram4Rope, FrequenciesInterleaveTheThreeAxesUpToTheirSections) {
    struct Case {
        int64_t head_dim;
        std::vector<int32_t> section;
        size_t axis0, axis1, axis2;
        size_t last_row, last_column; // highest index on axis 1 and on axis 2
    };
    // The first section length does not limit axis 0: at width 256 it receives 128 - 20 - 20 = 88,
    // not 24. At width 16 only 8 frequencies exist, so axis 1 stops at 1, 4, 7 and axis 2 at 2, 5,
    // well before their sections are full.
    const Case cases[] = {
        {256, {24, 20, 20}, 88, 20, 20, 58, 59}, // the released widths
        {128, {24, 20, 20}, 24, 20, 20, 58, 59}, // the small network
        {16, {24, 20, 20}, 3, 3, 2, 7, 5},       // sections longer than the head
        {256, {24, 4, 2}, 122, 4, 2, 10, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.head_dim);
        const std::vector<Rope::Frequency> f = Rope::mrope_frequencies(c.head_dim, 5000000.0f, c.section);
        ASSERT_EQ(f.size(), size_t(c.head_dim / 2));
        size_t count[3] = {0, 0, 0}, last[3] = {0, 0, 0};
        for (size_t i = 0; i < f.size(); i++) {
            ASSERT_LT(f[i].axis, 3u);
            count[f[i].axis]++;
            last[f[i].axis] = i;
            // Axis 0 is exempt because it also takes indices past the other sections, such as i =
            // 61 at width 128, where i % 3 is 1.
            if (f[i].axis != 0) {
                EXPECT_EQ(i % 3, f[i].axis) << i;
            }
        }
        EXPECT_EQ(count[0], c.axis0);
        EXPECT_EQ(count[1], c.axis1);
        EXPECT_EQ(count[2], c.axis2);
        EXPECT_EQ(last[1], c.last_row);
        EXPECT_EQ(last[2], c.last_column);
        // theta^(-2i/head_dim)
        EXPECT_FLOAT_EQ(f[0].value, 1.0f);
        EXPECT_NEAR(f[1].value, std::pow(5000000.0, -2.0 / c.head_dim), 1e-6);
        // At width 256 the last frequency is about 2.3e-7, so the 1e-6 tolerance of the line above
        // would accept even zero here.
        EXPECT_NEAR(f.back().value, std::pow(5000000.0, -(c.head_dim - 2.0) / c.head_dim), 1e-9);
    }
}

TEST(Ideogram4Network, EveryLayerOutputIsACutPoint) {
    Ideogram4::Ideogram4Config c = ideogram4_test::small_config(5);
    HelperGraph g(nullptr, 16384);
    Ideogram4::Ideogram4Transformer network(c);
    // The entry map is empty and no weights are loaded, which is enough because the graph is only
    // built and inspected.
    network.init(g.ctx(), TensorStorageMap{}, ideogram4_test::kPrefix);
    ggml_tensor* x   = ggml_new_tensor_4d(g.ctx(), GGML_TYPE_F32, 2, 2, 128, 1);
    ggml_tensor* t   = ggml_new_tensor_1d(g.ctx(), GGML_TYPE_F32, 1);
    ggml_tensor* txt = ggml_new_tensor_2d(g.ctx(), GGML_TYPE_F32, 104, 3);
    // The 7 positions are 3 text tokens plus 2 x 2 image tokens. The table and the ids below must
    // agree on that number.
    ggml_tensor* pe  = ggml_new_tensor_4d(g.ctx(), GGML_TYPE_F32, 2, 2, 64, 7);
    ggml_tensor* ids = ggml_new_tensor_2d(g.ctx(), GGML_TYPE_I32, 7, 1);
    ggml_cgraph* gf  = ggml_new_graph_custom(g.ctx(), 16384, false);
    g.rc.graph       = gf;
    ggml_tensor* out = network.forward(&g.rc, x, t, txt, pe, ids);
    EXPECT_EQ(out->ne[0], 2);
    EXPECT_EQ(out->ne[1], 2);
    EXPECT_EQ(out->ne[2], 128);
    ggml_build_forward_expand(gf, out);
    std::vector<std::string> cuts;
    for (int i = 0; i < ggml_graph_n_nodes(gf); i++) {
        if (vx::ggml_graph_cut::is_graph_cut_tensor(ggml_graph_node(gf, i))) {
            cuts.push_back(ggml_graph_node(gf, i)->name);
        }
    }
    std::vector<std::string> want;
    for (int i = 0; i < 5; i++) {
        want.push_back(vx::ggml_graph_cut::make_graph_cut_name("ideogram4.layers." + std::to_string(i), "hidden"));
    }
    // Comparing the whole list in graph order makes a missing, extra or misplaced cut fail, not
    // only a wrong name.
    EXPECT_EQ(cuts, want);
}

TEST(Ideogram4Network, SmallNetworkMatchesTorch) {
    SeededRunner model(false);
    const vx::Tensor<float> x       = input("ideogram4.x", {3, 2, 128, 1});
    const vx::Tensor<float> context = input("ideogram4.context", {104, 5, 1});
    const vx::Tensor<float> t({1}, {3.5f});

    // The table spans 5 text positions and 3 x 2 image positions. Checking it first separates a
    // rotary error from an error in the layers.
    EXPECT_TRUE(near(model.runner->rope_table(3, 2, 5).values(), ref("pe"), 1e-6));
    const vx::Tensor<float> out = model.runner->compute(vx_test::kComputeThreads, x, t, context, false);
    ASSERT_EQ(out.shape(), (vx::TensorShape{3, 2, 128, 1}));
    EXPECT_TRUE(near(out.values(), ref("out"), 1e-4));

    // An empty context means a sequence of the 6 image tokens alone, so it has a reference of its
    // own. The last argument keeps the evaluation on the main transformer.
    const vx::Tensor<float> plain = model.runner->compute(vx_test::kComputeThreads, x, t, vx::Tensor<float>(), false);
    ASSERT_EQ(plain.shape(), (vx::TensorShape{3, 2, 128, 1}));
    EXPECT_TRUE(near(plain.values(), ref("out_notext"), 1e-4));
}

} // namespace
