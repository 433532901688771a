// The MiniT2I network at a small configuration against the torch
// re-implementation of tests/fixtures/minit2i/generate.py, the selection of
// the mask token at padded text positions, and the host position tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/graph/ggml_graph_cut.h"
#include "model/common/ggml_block/block_fixture.h"
#include "model/diffusion/minit2i/minit2i_model.h"
#include "model/diffusion/minit2i/minit2i_tables.h"
#include "support/fixture_values.h"

namespace {

using MiniT2I::MiniT2IConfig;

const std::string kNetworkPrefix = "model.diffusion_model.model.net";
// At patch 16 a side of 32 gives a 2 x 2 grid, so each item has 4 image tokens after its 5 text
// tokens.
constexpr int64_t kSide = 32, kBatch = 2, kContext = 32, kTextLen = 5;

// hidden = text width 64 in 2 heads of 32, patch 16, 1 text block, 2 joint blocks.
MiniT2IConfig small_config() {
    MiniT2IConfig c;
    c.patch           = 16;
    c.context_dim     = kContext;
    c.hidden_size     = 64;
    c.txt_hidden_size = 64;
    c.pooled_dim      = 64;
    c.heads           = 2;
    c.head_dim        = 32;
    c.bottleneck_dim  = 16;
    c.txt_blocks      = 1;
    c.double_blocks   = 2;
    return c;
}

// The arrays are static, so the file is read once, on first use, and the returned reference stays
// valid after the call.
const std::vector<float>& reference(const std::string& name) {
    static const auto arrays = vx_test::read_reference_arrays(VX_TEST_FIXTURES_DIR "/minit2i/refs.bin");
    return vx_test::reference_array(arrays, name);
}

// A network whose weights are derived from each parameter's full name and shape. The parameters
// have to be created by init before they can be set, and another prefix would give other values
// than the reference was made with.
struct SeededNetwork {
    MiniT2I::MMJiT model{small_config()};
    vx_test::BlockParams p;

    SeededNetwork() {
        p.init(model, kNetworkPrefix);
        for (const auto& [name, t] : p.tensors) {
            p.set(name, vx_test::fan_in_values(name, t->ne, ggml_n_dims(t)));
        }
    }
    // Computes the token again from the same name and shape as the constructor used, instead of
    // reading it back from the backend. The dimension count of 1 matches ggml_n_dims for extents
    // of [32, 1, 1].
    std::vector<float> mask_token() const {
        return vx_test::fan_in_values(kNetworkPrefix + ".mask_token", p.at(kNetworkPrefix + ".mask_token")->ne, 1);
    }
};

// The values depend on the name: the runner's tests use the same names for x and the context and
// compare with the same reference.
std::vector<float> inputs(const std::string& name, int64_t count) {
    return vx_test::fixture_values(name, count, -1.0, 1.0);
}

// The joint table: the text rows, then the image rows.
std::vector<float> joint_table(int64_t length, int64_t grid, int64_t head_dim) {
    // Appending works because the token is the outermost axis: a row is 2 * 2 * head_dim / 2
    // floats, 64 for a head of 32, in both tables.
    std::vector<float> t         = MiniT2I::make_text_rope(length, head_dim);
    const std::vector<float> img = MiniT2I::make_vision_rope(grid, head_dim).values;
    t.insert(t.end(), img.begin(), img.end());
    return t;
}

// Runs the whole network once on the fixed image and the given context. The tables are built here
// and passed in, so forward is tested apart from the runner's cache.
std::vector<float> run_network(SeededNetwork& net, const std::vector<float>& context) {
    const MiniT2IConfig c = net.model.config;
    const int64_t grid = kSide / c.patch, h = c.head_dim;
    vx_test::HelperGraph g(vx_test::helper_backend(), 16384);
    ggml_tensor* x    = g.f32(inputs("minit2i.x", kSide * kSide * 3 * kBatch), kSide, kSide, 3, kBatch);
    ggml_tensor* ctx  = g.f32(context, kContext, kTextLen, kBatch);
    // One row of five, shared by both items: slots 0 to 2 are text, 3 and 4 are padding.
    ggml_tensor* mask = g.f32({1.0f, 1.0f, 1.0f, 0.0f, 0.0f}, kTextLen);
    ggml_tensor* pos  = g.f32(MiniT2I::make_2d_sincos_pos_embed(grid, c.hidden_size), c.hidden_size, grid * grid);
    ggml_tensor* txt  = g.f32(MiniT2I::make_text_rope(kTextLen, h), 2, 2, h / 2, kTextLen);
    // 5 text rows and 2 * 2 image rows make 9, the length of the joint sequence.
    ggml_tensor* jnt  = g.f32(joint_table(kTextLen, grid, h), 2, 2, h / 2, kTextLen + grid * grid);
    ggml_tensor* out  = net.model.forward(&g.rc, x, ctx, mask, pos, txt, jnt);
    EXPECT_EQ(vx_test::extents(out), (std::vector<int64_t>{kSide, kSide, 3, kBatch}));
    return g.run(out);
}

TEST(MiniT2INetwork, MatchesTorchAndIgnoresWhatTheEncoderLeftAtPaddedPositions) {
    SeededNetwork net;
    std::vector<float> context = inputs("minit2i.context", kContext * kTextLen * kBatch);
    EXPECT_TRUE(vx_test::near(run_network(net, context), reference("y"), 1e-4));

    // Non-finite encoder output at the padded slots 3 and 4 of both items.
    for (int64_t n = 0; n < kBatch; ++n) {
        // Multiplying by a zero mask would not remove these values, since 0 times NaN or infinity
        // is NaN. The result can match the same reference only if the padded slots are replaced
        // before they are used.
        for (int64_t l = 3; l < kTextLen; ++l) {
            for (int64_t i = 0; i < kContext; ++i) {
                context[(n * kTextLen + l) * kContext + i] =
                    i % 2 ? std::numeric_limits<float>::quiet_NaN() : std::numeric_limits<float>::infinity();
            }
        }
    }
    EXPECT_TRUE(vx_test::near(run_network(net, context), reference("y"), 1e-4));
}

TEST(MiniT2INetwork, TextMaskSelectsTheMaskTokenWhereTheMaskIsZero) {
    SeededNetwork net;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    std::vector<float> context = inputs("mask.context", kContext * kTextLen * kBatch);
    for (int64_t i = 0; i < kContext; ++i) {
        // This slot is kept by the first two cases, where the NaN has to come through unchanged,
        // and masked by the last two, where the token has to take its place.
        context[(1 * kTextLen + 4) * kContext + i] = nan; // item 1, slot 4
    }
    const std::vector<float> token = net.mask_token();
    struct Case {
        const char* what;
        std::vector<float> mask; // empty: no mask
        // The mask's second extent: 1 is one row for the whole batch, 2 is one row per item. In
        // the last case item 0 loses slot 1 and item 1 loses slot 4.
        int64_t mask_items;
    };
    const std::vector<Case> cases = {
        {"no mask", {}, 0},
        {"all ones", {1, 1, 1, 1, 1}, 1},
        {"shared by the batch", {1, 1, 1, 0, 0}, 1},
        {"one per item", {1, 0, 1, 1, 1, 1, 1, 1, 1, 0}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        vx_test::HelperGraph g(vx_test::helper_backend());
        ggml_tensor* ctx  = g.f32(context, kContext, kTextLen, kBatch);
        ggml_tensor* mask = c.mask.empty() ? nullptr : g.f32(c.mask, kTextLen, c.mask_items);
        ggml_tensor* out  = net.model.apply_text_mask(&g.rc, ctx, mask);
        const std::vector<float> got = g.run(out);
        ASSERT_EQ(got.size(), context.size());
        for (int64_t n = 0; n < kBatch; ++n) {
            for (int64_t l = 0; l < kTextLen; ++l) {
                // A shared mask is read from row 0 for both items; otherwise item n has its own
                // row.
                const bool padded = !c.mask.empty() && c.mask[(c.mask_items == 1 ? 0 : n) * kTextLen + l] == 0.0f;
                for (int64_t i = 0; i < kContext; ++i) {
                    const size_t at      = static_cast<size_t>((n * kTextLen + l) * kContext + i);
                    const float expected = padded ? token[i] : context[at];
                    // NaN equals nothing, itself included, so it needs its own check. The other
                    // values are compared exactly, because selecting must copy them without
                    // rounding.
                    if (std::isnan(expected)) {
                        EXPECT_TRUE(std::isnan(got[at])) << n << " " << l << " " << i;
                    } else {
                        ASSERT_EQ(got[at], expected) << n << " " << l << " " << i;
                    }
                }
            }
        }
    }
}

TEST(MiniT2INetwork, MarksACutAfterEveryBlock) {
    MiniT2IConfig c   = small_config();
    c.txt_blocks      = 2;
    c.double_blocks   = 3;
    MiniT2I::MMJiT model(c);
    vx_test::BlockParams p;
    p.init(model, kNetworkPrefix);
    vx_test::HelperGraph g(vx_test::helper_backend(), 16384);
    const int64_t h = c.head_dim;
    // The graph is built but never run, so zeros will do for the inputs. One item with 4 text
    // tokens and 2 * 2 image tokens needs 8 rows in the joint table, and the null mask leaves the
    // context as it is.
    ggml_tensor* out = model.forward(
        &g.rc, g.f32(std::vector<float>(32 * 32 * 3), 32, 32, 3), g.f32(std::vector<float>(kContext * 4), kContext, 4),
        nullptr, g.f32(std::vector<float>(64 * 4), 64, 4), g.f32(std::vector<float>(2 * h * 4), 2, 2, h / 2, 4),
        g.f32(std::vector<float>(2 * h * 8), 2, 2, h / 2, 8));
    ggml_cgraph* graph = ggml_new_graph_custom(g.ctx(), 16384, false);
    // Only nodes that the output depends on are collected, so a cut marked on an unused tensor
    // would not be found below.
    ggml_build_forward_expand(graph, out);
    std::vector<std::string> cuts;
    for (int i = 0; i < ggml_graph_n_nodes(graph); ++i) {
        ggml_tensor* node = ggml_graph_node(graph, i);
        if (vx::ggml_graph_cut::is_graph_cut_tensor(node)) {
            cuts.push_back(ggml_get_name(node));
        }
    }
    using vx::ggml_graph_cut::make_graph_cut_name;
    std::vector<std::string> expected = {make_graph_cut_name("minit2i.txt_preamble_blocks.0", "txt"),
                                         make_graph_cut_name("minit2i.txt_preamble_blocks.1", "txt")};
    for (int64_t i = 0; i < c.double_blocks; ++i) {
        const std::string group = "minit2i.double_blocks." + std::to_string(i);
        // A joint block hands on two streams and so needs two cuts, a text block one: 2 + 3 * 2 =
        // 8 names in all.
        for (const char* name : {"x", "txt"}) {
            expected.push_back(make_graph_cut_name(group, name));
        }
    }
    // Sorting makes the comparison independent of node order. Duplicates stay in, so a cut marked
    // twice still fails.
    std::sort(cuts.begin(), cuts.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(cuts, expected);
}

TEST(MiniT2ITables, ShapesAndValues) {
    // The sizes of a 512 x 512 image at patch 16, width 768, head width 64, 256 text tokens.
    EXPECT_EQ(MiniT2I::make_2d_sincos_pos_embed(32, 768).size(), 768u * 1024u);
    EXPECT_EQ(MiniT2I::make_text_rope(256, 64).size(), 2u * 2u * 32u * 256u);
    EXPECT_EQ(MiniT2I::make_vision_rope(32, 64).values.size(), 2u * 2u * 32u * 1024u);
    // No text tokens is a valid length and gives an empty table rather than an error.
    EXPECT_TRUE(MiniT2I::make_text_rope(0, 64).empty());

    // Token 0: sines 0, cosines 1. Token 5 of a 4-wide grid is column 1, row 1.
    const std::vector<float> pos = MiniT2I::make_2d_sincos_pos_embed(4, 8);
    // A width of 8 is split into two axes of 4, each with two sines followed by two cosines.
    EXPECT_EQ(std::vector<float>(pos.begin(), pos.begin() + 8), (std::vector<float>{0, 0, 1, 1, 0, 0, 1, 1}));
    const std::vector<float> t5(pos.begin() + 5 * 8, pos.begin() + 6 * 8);
    // The two frequencies per axis are 1 and 0.01. Both coordinates of token 5 are 1, so the two
    // halves are equal.
    const std::vector<float> e5 = {std::sin(1.0f), std::sin(0.01f), std::cos(1.0f), std::cos(0.01f),
                                   std::sin(1.0f), std::sin(0.01f), std::cos(1.0f), std::cos(0.01f)};
    EXPECT_TRUE(vx_test::near(t5, e5, 1e-6));

    // Writes each angle as a 2 x 2 rotation, row by row. Head width 8 has 4 angles and so takes 16
    // floats per token, the step used in the offsets below.
    auto matrices = [](const std::vector<float>& angles) {
        std::vector<float> m;
        for (float a : angles) {
            m.insert(m.end(), {std::cos(a), -std::sin(a), std::sin(a), std::cos(a)});
        }
        return m;
    };
    // Head width 8: text frequencies 10^0, 10^-1, 10^-2, 10^-3; position 2.
    const std::vector<float> text = MiniT2I::make_text_rope(3, 8);
    ASSERT_EQ(text.size(), 3u * 16u);
    // Offset 32 skips tokens 0 and 1; the angles are position 2 times each frequency.
    EXPECT_TRUE(vx_test::near(std::vector<float>(text.begin() + 32, text.end()),
                              matrices({2.0f, 0.2f, 0.02f, 0.002f}), 1e-6));
    // A single text token sits at position 0.
    EXPECT_EQ(MiniT2I::make_text_rope(1, 8), matrices({0, 0, 0, 0}));

    // 2 x 2 grid, head width 8: token 3 (row 1, column 1), frequencies 1 and 0.01 per axis.
    const Rope::Embedding v = MiniT2I::make_vision_rope(2, 8);
    ASSERT_EQ(v.values.size(), 4u * 16u);
    EXPECT_TRUE(vx_test::near(std::vector<float>(v.values.begin() + 48, v.values.end()),
                              matrices({1.0f, 0.01f, 1.0f, 0.01f}), 1e-6));
    // Token 2 is row 1, column 0: the row pairs turn, the column pairs do not.
    EXPECT_TRUE(vx_test::near(std::vector<float>(v.values.begin() + 32, v.values.begin() + 48),
                              matrices({1.0f, 0.01f, 0.0f, 0.0f}), 1e-6));
    ASSERT_EQ(v.ids.size(), 4u);
    // The ids are {0, row, column}. Axis 0 has no frequency, so the four frequencies split into
    // two for axis 1, the row, and two for axis 2, the column.
    EXPECT_EQ(v.ids[2], (std::vector<float>{0, 1, 0}));
    ASSERT_EQ(v.frequencies.size(), 4u);
    EXPECT_EQ(v.frequencies[1].axis, 1u);
    EXPECT_EQ(v.frequencies[2].axis, 2u);
    EXPECT_FLOAT_EQ(v.frequencies[3].value, 0.01f);
    ASSERT_EQ(v.positions.regions.size(), 1u);
    EXPECT_EQ(v.positions.regions[0].count, 4u);
    EXPECT_EQ(v.positions.token_count, 4u);

    // Width 6 does not divide into quarters.
    EXPECT_THROW(MiniT2I::make_2d_sincos_pos_embed(2, 6), std::invalid_argument);
    EXPECT_THROW(MiniT2I::make_vision_rope(2, 6), std::invalid_argument);
}

} // namespace
