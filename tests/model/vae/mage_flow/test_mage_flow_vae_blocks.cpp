// The Mage autoencoder's blocks against tests/fixtures/mage_vae/generate.py:
// both DiCo block kinds against torch, the timestep embedder's features at
// timestep 0, the right and bottom replicate padding, and the window
// attention block against numpy, on a map wider than one window and on
// 1 x 1 maps, with no exchange between windows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "mage_flow_vae_fixture.h"
#include "model/vae/mage_flow/mage_flow_vae_blocks.h"
#include "model/vae/mage_flow/mage_flow_vae_latent_decoder.h"

using mage_vae_test::Graph;
using mage_vae_test::Shape;

// Checks single blocks by running each on a small input in its own graph and comparing the result
// with stored reference arrays or with values worked out in the test. Where a block has weights,
// init_fan_in must fill them before forward is built, and it derives them from the full parameter
// names, so the prefixes "dico", "enc", "t" and "attn" are part of the expected numbers. Shapes
// are in ggml order: width, height, channels, items. The last test needs no reference, as it
// compares two runs of one block.
TEST(MageVaeBlocks, BothDiCoBlockKindsMatchTorch) {
    const Shape ne{6, 5, 32, 2};
    const auto  x = mage_vae_test::input_values("mage.dico.x", ne);
    const auto  c = mage_vae_test::input_values("mage.dico.c", {32, 2, 1, 1});
    struct Case {
        const char* what;
        bool        modulated;
        const char* prefix;
        const char* ref;
    };
    for (const Case& k : {Case{"modulated", true, "dico", "dico.modulated"},
                          Case{"encoder head", false, "enc", "dico.encoder"}}) {
        SCOPED_TRACE(k.what);
        // Held as the base type because init_fan_in takes any GGMLBlock, while the two forward
        // signatures differ: only the modulated block takes a conditioning vector per item.
        std::shared_ptr<GGMLBlock> block;
        if (k.modulated) {
            block = std::make_shared<MageFlowVAE::DiCoBlock>(32);
        } else {
            block = std::make_shared<MageFlowVAE::EncoderDiCoBlock>(32);
        }
        vx_test::BlockParams params;
        mage_vae_test::init_fan_in(params, *block, k.prefix);
        // Only the plain block's norms are affine; the modulated block has the modulation instead.
        const std::string p = k.prefix;
        // The sum covers one name from each norm, so the plain block must have both (2) and the
        // modulated block neither (0).
        EXPECT_EQ(params.tensors.count(p + ".norm1.weight") + params.tensors.count(p + ".norm2.bias"),
                  k.modulated ? 0u : 2u);
        EXPECT_EQ(params.tensors.count(p + ".adaLN_modulation.1.weight"), k.modulated ? 1u : 0u);
        // One input channel per filter and 32 filters: the 3 x 3 convolution is depthwise.
        EXPECT_EQ(mage_vae_test::shape_of(params.at(p + ".conv2.weight")), (Shape{3, 3, 1, 32}));

        Graph        g;
        ggml_tensor* in  = g.f32(x, ne);
        // static_pointer_cast checks nothing at run time, so this choice must follow the same flag
        // that picked the type above.
        ggml_tensor* out = k.modulated
                               ? std::static_pointer_cast<MageFlowVAE::DiCoBlock>(block)->forward(
                                     &g.rc, in, g.f32(c, {32, 2, 1, 1}))
                               : std::static_pointer_cast<MageFlowVAE::EncoderDiCoBlock>(block)->forward(&g.rc, in);
        EXPECT_EQ(mage_vae_test::shape_of(out), ne);
        EXPECT_TRUE(vx_test::near(g.run(out), mage_vae_test::ref(k.ref), 1e-4));
    }
}

TEST(MageVaeBlocks, TimestepEmbedderSeesOnesThenZerosAtTimestepZero) {
    MageFlowVAE::TimestepEmbedder embedder(32);
    vx_test::BlockParams      params;
    mage_vae_test::init_fan_in(params, embedder, "t");
    EXPECT_EQ(mage_vae_test::shape_of(params.at("t.mlp.0.weight")), (Shape{256, 32, 1, 1}));

    Graph        g;
    ggml_tensor* out = embedder.forward(&g.rc, g.f32({0.0f, 0.0f, 0.0f}, {3, 1, 1, 1}));
    const auto   got = g.run(out);

    // mlp.2(SiLU(mlp.0(e))) with e = 128 ones, then 128 zeros, for every item.
    auto value = [](const char* name, int64_t in, int64_t out) {
        // ggml puts the input width first, so a linear weight is {in, out}, as in the shape
        // checked above.
        const int64_t ne[2] = {in, out};
        return vx_test::fan_in_values(name, ne, 2);
    };
    // These are the values of 128 cosines followed by 128 sines at angle 0, so the embedder's
    // frequencies have no part in this check, but the order of the two halves does.
    std::vector<float> e(256, 0.0f);
    std::fill(e.begin(), e.begin() + 128, 1.0f);
    // init_fan_in fills the biases through fan_in_values as well, so the match relies on that rule
    // giving a one-dimensional tensor the plain fixture values in [-1, 1] for its name.
    const auto b0 = vx_test::fixture_values("t.mlp.0.bias", 32, -1.0, 1.0);
    const auto b2 = vx_test::fixture_values("t.mlp.2.bias", 32, -1.0, 1.0);
    auto       h  = vx_test::host_linear(e, value("t.mlp.0.weight", 256, 32), &b0, 256, 32);
    for (float& v : h) {
        // SiLU, v * sigmoid(v), written as one division.
        v = v / (1.0f + std::exp(-v));
    }
    const auto one = vx_test::host_linear(h, value("t.mlp.2.weight", 32, 32), &b2, 32, 32);
    std::vector<float> want;
    for (int n = 0; n < 3; ++n) {
        want.insert(want.end(), one.begin(), one.end());
    }
    EXPECT_TRUE(vx_test::near(got, want, 1e-5));
}

TEST(MageVaeLatentDecoder, ReplicatePadRepeatsTheLastColumnThenTheLastRow) {
    const Shape        ne{3, 2, 2, 2};
    std::vector<float> x(mage_vae_test::count_of(ne));
    for (size_t i = 0; i < x.size(); ++i) {
        // Each element holds its own index, so a wrong source cell shows up as a wrong number. The
        // 24 values are exact in float, which allows the comparison without tolerance below.
        x[i] = static_cast<float>(i);
    }
    struct Case {
        int pad_w;
        int pad_h;
    };
    // A negative pad counts as none: {-1, 2} keeps the width of 3 and grows the height from 2 to
    // 4.
    for (const Case& k : {Case{0, 0}, Case{2, 0}, Case{0, 3}, Case{2, 1}, Case{-1, 2}}) {
        SCOPED_TRACE(testing::Message() << "pads " << k.pad_w << ", " << k.pad_h);
        Graph        g;
        ggml_tensor* in  = g.f32(x, ne);
        ggml_tensor* out = MageFlowVAE::replicate_pad_right_bottom(&g.rc, in, k.pad_w, k.pad_h);
        if (k.pad_w <= 0 && k.pad_h <= 0) {
            // With nothing to pad, the input tensor itself must come back, not a copy of it.
            EXPECT_EQ(out, in);
            continue;
        }
        const int64_t W = 3 + std::max(k.pad_w, 0), H = 2 + std::max(k.pad_h, 0);
        ASSERT_EQ(mage_vae_test::shape_of(out), (Shape{W, H, 2, 2}));
        std::vector<float> want;
        for (int64_t n = 0; n < 2; ++n) {
            for (int64_t c = 0; c < 2; ++c) {
                for (int64_t y = 0; y < H; ++y) {
                    for (int64_t col = 0; col < W; ++col) {
                        // Clamping the coordinates to the last row (1) and column (2) is the
                        // replication. With pads 2, 1, the cell n = 1, c = 0, y = 2, col = 4 reads
                        // x[((2 + 0) * 2 + 1) * 3 + 2] = x[17].
                        want.push_back(x[((n * 2 + c) * 2 + std::min<int64_t>(y, 1)) * 3 + std::min<int64_t>(col, 2)]);
                    }
                }
            }
        }
        EXPECT_EQ(g.run(out), want);
    }
}

TEST(MageVaeLatentDecoder, WindowAttentionMatchesNumpy) {
    struct Case {
        const char* what;
        Shape       ne;
        const char* input;
        const char* ref;
    };
    // A 33-wide map is padded to two windows of 32; on 1 x 1 maps the
    // attention output is the cell's value.
    const Case cases[] = {
        {"33 x 3, two items", {33, 3, 32, 2}, "mage.attn.x", "attn.wide"},
        {"1 x 1, two items", {1, 1, 32, 2}, "mage.attn.x1", "attn.single"},
    };
    MageFlowVAE::MageAttnBlock block(32, 32);
    vx_test::BlockParams   params;
    mage_vae_test::init_fan_in(params, block, "attn");
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        Graph        g;
        ggml_tensor* out = block.forward(&g.rc, g.f32(mage_vae_test::input_values(k.input, k.ne), k.ne));
        // The output has the input's size, so the columns and rows added to fill the windows must
        // have been cropped off again.
        EXPECT_EQ(mage_vae_test::shape_of(out), k.ne);
        EXPECT_TRUE(vx_test::near(g.run(out), mage_vae_test::ref(k.ref), 1e-4));
    }
}

TEST(MageVaeLatentDecoder, CellsOfDifferentWindowsDoNotExchange) {
    // Column 32 of a 33 x 3 map is the second window. With every channel's
    // three values there summing to zero, negating them keeps each group
    // norm's statistics, so only attention across windows could carry the
    // change to columns 0 to 31.
    const Shape ne{33, 3, 32, 1};
    auto        x = mage_vae_test::input_values("mage.attn.windows", ne);
    auto        at = [&](std::vector<float>& v, int64_t col, int64_t row, int64_t c) -> float& {
        return v[(c * 3 + row) * 33 + col];
    };
    // Copied before column 32 is centred; the loop then overwrites that column in both maps, so
    // they differ nowhere else.
    auto flipped = x;
    for (int64_t c = 0; c < 32; ++c) {
        // Taken before the row loop, which changes x in place. For example 0.3, 0.6, -0.3 has mean
        // 0.2 and becomes 0.1, 0.4, -0.5; its negation has the same sum, 0, and the same sum of
        // squares, 0.42.
        const float mean = (at(x, 32, 0, c) + at(x, 32, 1, c) + at(x, 32, 2, c)) / 3.0f;
        for (int64_t row = 0; row < 3; ++row) {
            at(x, 32, row, c) -= mean;
            at(flipped, 32, row, c) = -at(x, 32, row, c);
        }
    }
    MageFlowVAE::MageAttnBlock block(32, 32);
    vx_test::BlockParams   params;
    mage_vae_test::init_fan_in(params, block, "attn");
    std::vector<float> outs[2];
    for (int i = 0; i < 2; ++i) {
        Graph g;
        outs[i] = g.run(block.forward(&g.rc, g.f32(i == 0 ? x : flipped, ne)));
    }
    double first_window = 0.0, second_window = 0.0;
    for (int64_t c = 0; c < 32; ++c) {
        for (int64_t row = 0; row < 3; ++row) {
            for (int64_t col = 0; col < 33; ++col) {
                const double d = std::fabs(at(outs[0], col, row, c) - at(outs[1], col, row, c));
                (col < 32 ? first_window : second_window) = std::max(col < 32 ? first_window : second_window, d);
            }
        }
    }
    EXPECT_LT(first_window, 1e-5);
    // Shows that the change did reach the output. Without this, a block that ignored its input
    // would pass the check above.
    EXPECT_GT(second_window, 1e-2);
}
