// The ZoduRuv-U3 blocks at a small configuration against the torch
// re-implementation of tests/fixtures/minimax_h3/generate.py, the weights of
// the stacked video heads, and the feed-forward's range scale and chunking.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "core/graph/ggml_graph_cut.h"
#include "model/common/ggml_block/block_fixture.h"
#include "model/diffusion/minimax_h3/minimax_h3_blocks.h"
#include "model/diffusion/minimax_h3/minimax_h3_fixture.h"
#include "support/fixture_values.h"

namespace {

using namespace MiniMaxH3;

using minimax_h3_test::inputs;
using minimax_h3_test::kRoot;
using minimax_h3_test::reference;

// Seeds small networks by parameter name, runs them on generated inputs, and compares the outputs
// with stored references or with a second run of the same weights under other limits. A test first
// lets blocks_seed create and fill a block's parameters and only then builds a graph on the block,
// since the forward pass reads those tensors. The transformer tests go through run_block, which
// also sets the attention budget on the block itself. The tests of head weights, range scales and
// stored types check computed values against tables. The sizes below are tied to the references
// and to kSpans, which ends at token 18.
constexpr int64_t kTokens = 18, kPairs = 2, kRopePairs = 6, kCtxTokens = 7, kTimeIn = 24, kTimeHidden = 40;

// The folder's small network with one layer whose query, output and fc1
// projections are low-rank.
Config blocks_small_config() {
    Config c   = minimax_h3_test::small_config();
    c.layers   = 1;
    // One entry, to match the single layer. A rank of 0 leaves a projection dense; here the query
    // has rank 8, the output 12 and fc1 16.
    c.low_rank = {LowRankShape{8, 0, 0, 12, 16, 0}};
    return c;
}

// Every parameter of the tree from the name-seeded generator.
void blocks_seed(vx_test::BlockParams& p, GGMLBlock& root, const std::string& prefix) {
    // init has to come first: it fills p.tensors, which the loop walks. The values depend on the
    // full name, so the prefix is part of the seed, and the same layer under another prefix gets
    // other weights.
    p.init(root, prefix);
    for (const auto& [name, t] : p.tensors) {
        p.set(name, vx_test::fan_in_values(name, t->ne, ggml_n_dims(t)));
    }
}

// [2, 2, P, N] rotations of the angles "h3.angles" (token-major, P per token).
std::vector<float> rope_table() {
    const std::vector<float> angles = vx_test::fixture_values("h3.angles", kRopePairs * kTokens, -3.0, 3.0);
    std::vector<float> table;
    for (float a : angles) {
        // Extent 0 varies fastest in ggml, so the four values are the rows [cos, -sin] and [sin,
        // cos] of one rotation. Angle 0 gives the identity. 6 pairs times 18 tokens make 108
        // angles and 432 values.
        table.insert(table.end(), {std::cos(a), -std::sin(a), std::sin(a), std::cos(a)});
    }
    return table;
}

// A default-constructed Limits is the run in one piece. Calls fill it by position, so the order of
// the members matters.
struct Limits {
    size_t max_buffer = 0;      // 0: the back-end's own
    float budget      = 2.0f;   // attention head-group budget, GiB
};

// The spans are half-open and cover tokens 0 to 17 without a gap. The third member picks a
// modulation column and is not an index into the kPairs columns of H: 3 is valid although H has
// only two.
const std::vector<TokenModulationSpan> kSpans = {{0, 5, 1}, {5, 14, 3}, {14, 18, 2}};

std::vector<float> run_block(TransformerBlock& block, const Limits& limits,
                             const std::vector<TokenModulationSpan>& spans = kSpans) {
    const Config& c = block.config;
    // The budget is a field of the attention inside the block and outlives the call, so it is
    // written on each run; otherwise a chunked run would leave its tiny budget to the next one.
    std::static_pointer_cast<Attention>(block.blocks.at("attn"))->chunk_budget = limits.budget;
    vx_test::HelperGraph g(vx_test::helper_backend(), 16384);
    g.rc.max_buffer_size_override = limits.max_buffer;
    ggml_tensor* x    = g.f32(inputs("h3.x", c.hidden * kTokens), c.hidden, kTokens);
    ggml_tensor* H    = g.f32(inputs("h3.H", c.time_embed_dim * kPairs), c.time_embed_dim, kPairs);
    ggml_tensor* rope = g.f32(rope_table(), 2, 2, kRopePairs, kTokens);
    // The rope tensor's last extent must equal the token count of x. The output keeps the shape of
    // x, which the next check confirms before the graph is computed.
    ggml_tensor* y = block.forward(&g.rc, x, H, spans, rope);
    EXPECT_EQ(vx_test::extents(y), (std::vector<int64_t>{c.hidden, kTokens, 1, 1}));
    return g.run(y);
}

TEST(MiniMaxH3Blocks, TransformerBlockMatchesTorchWholeAndChunked) {
    const Config c = blocks_small_config();
    TransformerBlock block(c, c.low_rank[0]);
    vx_test::BlockParams p;
    blocks_seed(p, block, kRoot + ".blocks.0");
    const std::vector<float> whole = run_block(block, {});
    EXPECT_TRUE(vx_test::near(whole, reference("block.y"), 1e-3));

    // Buffers of 5 packed projection rows (also 2 feed-forward rows) and one
    // head per attention group: the same block, computed in pieces.
    const size_t packed_row = 3 * c.heads * c.head_dim * sizeof(float);
    // 1e-9 GiB is about one byte, less than any head needs. The result is compared with the whole
    // run and not with torch, so the tolerance can be a hundred times tighter.
    const std::vector<float> pieces = run_block(block, {5 * packed_row, 1e-9f});
    EXPECT_TRUE(vx_test::near(pieces, whole, 1e-5));

    // One span, or the same tokens cut into spans of the same column: the
    // attention is joint, so the cut changes nothing.
    const std::vector<float> one = run_block(block, {}, {{0, 18, 4}});
    // The cuts at 7 and 8 include a span of a single token, the shortest that still holds
    // something.
    EXPECT_TRUE(vx_test::near(run_block(block, {}, {{0, 7, 4}, {7, 8, 4}, {8, 18, 4}}), one, 1e-5));
    // Without this check the comparison above would also pass if the block ignored the span's
    // column.
    EXPECT_FALSE(vx_test::near(one, whole, 1e-3)); // column 4 is not the columns of the three spans
    // With no spans and no rope table, forward gives back a null tensor, so a caller has to check
    // the result before using it. This graph is never run.
    vx_test::HelperGraph g(vx_test::helper_backend());
    EXPECT_EQ(block.forward(&g.rc, g.f32(inputs("h3.x", 64 * 2), 64, 2), g.f32(inputs("h3.H", 32), 32, 1), {}, nullptr),
              nullptr);
}

TEST(MiniMaxH3Blocks, TokenRefinerMatchesTorchAndCutsAfterEveryBlock) {
    const Config c = blocks_small_config();
    TokenRefiner refiner(c);
    vx_test::BlockParams p;
    blocks_seed(p, refiner, kRoot + ".token_refiner");
    // The name shows two things: a second refiner block exists, and its query, key and value share
    // one packed weight although the configuration carries low-rank shapes for the main layer.
    EXPECT_EQ(p.tensors.count(kRoot + ".token_refiner.blocks.1.attn.qkv_proj.weight"), 1u);
    vx_test::HelperGraph g(vx_test::helper_backend(), 16384);
    ggml_tensor* y = refiner.forward(&g.rc, g.f32(inputs("h3.ctx", c.hidden * kCtxTokens), c.hidden, kCtxTokens));
    EXPECT_TRUE(vx_test::near(g.run(y), reference("refiner.y"), 1e-3));

    std::vector<std::string> cuts;
    // The nodes are visited in graph order, so the comparison below fixes the order of the cuts as
    // well as their names, and an additional cut anywhere in the graph fails it too.
    for (int i = 0; i < ggml_graph_n_nodes(g.graph()); ++i) {
        if (vx::ggml_graph_cut::is_graph_cut_tensor(ggml_graph_node(g.graph(), i))) {
            cuts.push_back(ggml_get_name(ggml_graph_node(g.graph(), i)));
        }
    }
    using vx::ggml_graph_cut::make_graph_cut_name;
    EXPECT_EQ(cuts, (std::vector<std::string>{
                        make_graph_cut_name("minimax_h3.token_refiner.blocks.0", "hidden_states"),
                        make_graph_cut_name("minimax_h3.token_refiner.blocks.1", "hidden_states")}));
}

TEST(MiniMaxH3Blocks, TimeEmbedderMatchesTorch) {
    const Config c = blocks_small_config();
    TimeEmbedder embedder(kTimeIn, kTimeHidden, c.time_embed_dim);
    vx_test::BlockParams p;
    blocks_seed(p, embedder, kRoot + ".time_embedder");
    vx_test::HelperGraph g(vx_test::helper_backend());
    // Three time inputs are embedded at once, one per column, so a mix-up between columns would
    // show.
    ggml_tensor* y = embedder.forward(&g.rc, g.f32(inputs("h3.time.x", kTimeIn * 3), kTimeIn, 3));
    EXPECT_TRUE(vx_test::near(g.run(y), reference("time.y"), 1e-4));
}

TEST(MiniMaxH3Blocks, FinalLayerMatchesTorchForOneHeadWithAudioAndForTheHeadBank) {
    // Passed as sigma_next where a single head should not read it: used in arithmetic, NaN would
    // spread into the output and fail the comparison.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    {
        SCOPED_TRACE("video checkpoint: one head, audio, sigma_next unused");
        FinalLayer layer(blocks_small_config());
        vx_test::BlockParams p;
        blocks_seed(p, layer, kRoot + ".final_layer");
        vx_test::HelperGraph g(vx_test::helper_backend());
        ggml_tensor* x = g.f32(inputs("h3.x", 64 * kTokens), 64, kTokens);
        ggml_tensor* H = g.f32(inputs("h3.H", 32 * kPairs), 32, kPairs);
        // The video span holds 10 tokens and the audio span 4; tokens 0 to 3 belong to neither and
        // give no output.
        auto [v, a]    = layer.forward(&g.rc, x, H, {4, 14, 1}, {14, 18, 0}, 0.5f, nan);
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(vx_test::extents(a), (std::vector<int64_t>{4, 4, 1, 1}));
        // Both outputs are computed in one run by joining them. Concatenation along extent 1 needs
        // equal widths, so the 4 x 4 audio is viewed as 8 x 2 and follows the 8 x 10 video. The
        // memory order stays video values, then audio values, just as the expected vector is put
        // together.
        EXPECT_TRUE(vx_test::near(g.run(ggml_concat(g.ctx(), v, ggml_reshape_2d(g.ctx(), a, 8, 2), 1)),
                                  [] {
                                      std::vector<float> both = reference("final1.video");
                                      const std::vector<float>& audio = reference("final1.audio");
                                      both.insert(both.end(), audio.begin(), audio.end());
                                      return both;
                                  }(),
                                  1e-4));
    }
    {
        SCOPED_TRACE("image checkpoint: six heads, no audio");
        Config c                  = blocks_small_config();
        // Zero audio channels leave out the audio output layer, and forward then returns null for
        // the second result, whose span is given as empty.
        c.audio_latent_channels   = 0;
        c.pdd_num_inference_steps = 6;
        FinalLayer layer(c);
        EXPECT_EQ(layer.blocks.count("audio_out"), 0u);
        vx_test::BlockParams p;
        blocks_seed(p, layer, kRoot + ".image.final_layer");
        // The six heads are stacked in one weight along extent 1, 8 outputs each, 48 in total.
        EXPECT_EQ(p.at(kRoot + ".image.final_layer.video_out.weight")->ne[1], 6 * 8);
        vx_test::HelperGraph g(vx_test::helper_backend());
        ggml_tensor* x = g.f32(inputs("h3.x", 64 * kTokens), 64, kTokens);
        ggml_tensor* H = g.f32(inputs("h3.H", 32 * kPairs), 32, kPairs);
        // From 1.0 to 0.75 is the first row of HeadBankWeightsFollowTheStep, where heads 0, 1 and
        // 2 have nonzero weights, so the reference covers the blending of heads and not just the
        // choice of one.
        auto [v, a]    = layer.forward(&g.rc, x, H, {2, 18, 0}, {0, 0, 0}, 1.0f, 0.75f);
        EXPECT_EQ(a, nullptr);
        EXPECT_TRUE(vx_test::near(g.run(v), reference("final6.video"), 1e-4));
    }
}

TEST(MiniMaxH3BlocksDeathTest, HeadBankNeedsAFiniteTargetSigma) {
    Config c                  = blocks_small_config();
    c.audio_latent_channels   = 0;
    c.pdd_num_inference_steps = 6;
    // The statement runs in a child process that must abort. The matcher looks for the text of the
    // checked condition in its error output, so rewording that condition changes what is expected
    // here.
    EXPECT_DEATH(
        {
            FinalLayer layer(c);
            vx_test::BlockParams p;
            p.init(layer, kRoot + ".final_layer");
            vx_test::HelperGraph g(vx_test::helper_backend());
            layer.forward(&g.rc, g.f32(inputs("h3.x", 64 * 4), 64, 4), g.f32(inputs("h3.H", 32), 32, 1), {0, 4, 0},
                          {0, 0, 0}, 1.0f, std::numeric_limits<float>::quiet_NaN());
        },
        testing::HasSubstr("std::isfinite(sigma_next)"));
}

TEST(MiniMaxH3Blocks, HeadBankWeightsFollowTheStep) {
    struct Case {
        float t, sigma_next;
        std::vector<float> weights; // heads 0 ... 5
    };
    // Head 0 keeps weight 1; a later head gets its interval's share of the step. From 1 to 0.75,
    // head 1 covers 0.9675 to 0.8875, 0.08 / 0.25 = 0.32, and head 2 the rest, 0.1375 / 0.25 =
    // 0.55. Ends off the schedule move to the nearest point: 0.5 becomes 0.5328, so head 4 gets
    // (0.5328 - 0.232) / 0.5328 = 0.5645.
    const std::vector<Case> cases = {
        {1.0f, 0.75f, {1, 0.3199f, 0.5502f, 0, 0, 0}},        // a skipped step
        {0.5f, 0.0f, {1, 0, 0, 0, 0.5645f, 0.4355f}},          // the last two steps at once
        {1.0f, 1.0f, {1, 0, 0, 0, 0, 0}},                      // lands where it starts
        {1.0f, 0.9675f, {1, 0, 0, 0, 0, 0}},                   // the first step
        {0.9675f, 0.8875f, {1, 1, 0, 0, 0, 0}},                // one regular step
        {0.232f, 0.0f, {1, 0, 0, 0, 0, 1}},                    // the last step
        {0.38239139f, 0.38239139f, {1, 0, 0, 0, 1, 0}},        // midway between 4 and 5: the lower index
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.t) + " -> " + std::to_string(c.sigma_next));
        EXPECT_TRUE(vx_test::near(pdd_head_weights(c.t, c.sigma_next, 6), c.weights, 1e-4));
    }
}

TEST(MiniMaxH3Blocks, FeedForwardScaleFollowsTheStoredTypeAndChangesNothing) {
    struct Case {
        const char* what;
        int64_t fc1_rank;
        std::vector<std::pair<std::string, ggml_type>> stored; // [type, target]
        ggml_type fc1_target;
        std::vector<float> scales; // fc1 (down, up) then fc2
    };
    // A power of two, so scaling a float changes only its exponent and rounds nothing in the
    // normal range.
    const float s = 1.0f / 128.0f;
    // An int8 weight gets scale 1, another or absent one 1/128. The third row shows that the type
    // after conversion decides, not the stored F16. GGML_TYPE_COUNT is no real type and means that
    // no conversion is asked for.
    const std::vector<Case> cases = {
        {"int8 fc1, F16 fc2", 0, {{"fc1", GGML_TYPE_I8}, {"fc2", GGML_TYPE_F16}}, GGML_TYPE_COUNT, {1.0f, s}},
        {"absent weights", 0, {}, GGML_TYPE_COUNT, {s, s}},
        {"converted to int8 on load", 0, {{"fc1", GGML_TYPE_F16}}, GGML_TYPE_I8, {1.0f, s}},
        {"low-rank fc1, int8 up", 16, {{"fc1.down", GGML_TYPE_F16}, {"fc1.up", GGML_TYPE_I8}}, GGML_TYPE_COUNT,
         {s, 1.0f, s}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MLP mlp(64, 96, c.fc1_rank, 0);
        TensorStorageMap catalogue;
        for (const auto& [name, type] : c.stored) {
            TensorStorage& t = catalogue[kRoot + ".mlp." + name + ".weight"] =
                vx_test::storage(kRoot + ".mlp." + name + ".weight", type, {64, 64});
            if (name == "fc1") {
                t.target_type = c.fc1_target;
            }
        }
        // The prefix ends in a dot here because init_params is called directly and the catalogue's
        // names continue with "fc1" or "fc2".
        mlp.init_params(nullptr, catalogue, kRoot + ".mlp.");
        std::vector<float> got;
        // A low-rank fc1 consists of two linear layers with a scale each, so that case yields
        // three values and the dense ones two.
        if (c.fc1_rank > 0) {
            auto fc1 = std::static_pointer_cast<LowRankLinear>(mlp.blocks.at("fc1"));
            got      = {fc1->part("down")->scale, fc1->part("up")->scale};
        } else {
            got = {std::static_pointer_cast<Linear>(mlp.blocks.at("fc1"))->scale};
        }
        got.push_back(std::static_pointer_cast<Linear>(mlp.blocks.at("fc2"))->scale);
        EXPECT_EQ(got, c.scales);
    }

    // F16 weights: range scale 1/128 or 1, one pass or chunks of 3 tokens.
    MLP mlp(64, 96, 16, 0);
    vx_test::BlockParams p;
    p.add(kRoot + ".mlp.fc1.down.weight", GGML_TYPE_F16, {64, 16});
    // fc1 puts out 192 values, twice the inner width of 96: the gated activation folds the two
    // halves into the 96 that fc2 takes.
    p.add(kRoot + ".mlp.fc1.up.weight", GGML_TYPE_F16, {16, 192});
    p.add(kRoot + ".mlp.fc2.weight", GGML_TYPE_F16, {96, 64});
    // The F16 entries are added before this call, because the parameters are created in it and
    // take their types from them.
    blocks_seed(p, mlp, kRoot + ".mlp");
    auto run = [&](size_t max_buffer) {
        vx_test::HelperGraph g(vx_test::helper_backend());
        g.rc.max_buffer_size_override = max_buffer;
        ggml_tensor* y = mlp.forward(&g.rc, g.f32(inputs("h3.x", 64 * 10), 64, 10));
        std::vector<float> out = g.run(y);
        // Ten tokens in chunks of 3 make 3 + 3 + 3 + 1, so four activations in the graph. This
        // proves that the small buffer really led to chunking.
        EXPECT_EQ(g.count_ops(GGML_OP_GLU), max_buffer > 0 ? 4 : 1);
        return out;
    };
    const std::vector<float> scaled = run(0);
    EXPECT_TRUE(vx_test::near(run(3 * 192 * sizeof(float)), scaled, 0.0)); // same values in chunks
    auto fc1 = std::static_pointer_cast<LowRankLinear>(mlp.blocks.at("fc1"));
    // The scales are read when a graph is built, and run builds a new one per call, so changing
    // them on the live network is enough. The weights stay the same, which leaves the scale as the
    // only difference.
    fc1->part("down")->scale = fc1->part("up")->scale = 1.0f;
    std::static_pointer_cast<Linear>(mlp.blocks.at("fc2"))->scale = 1.0f;
    EXPECT_TRUE(vx_test::near(run(0), scaled, 1e-3, 1e-3));
}

TEST(MiniMaxH3Blocks, LearnedTimeTableDropsTheSiLUAndKeepsTheModulationWeightF32) {
    for (int64_t curve : {0, 3}) {
        SCOPED_TRACE(curve);
        Config c      = blocks_small_config();
        c.adaln_curve = curve;
        TransformerBlock block(c, LowRankShape{});
        FinalLayer layer(c);
        vx_test::BlockParams p;
        // Both weights are listed as F16, so an F32 result can only come from the block's own
        // choice when a learned curve is set.
        p.add(kRoot + ".b.adaln_proj.linear.weight", GGML_TYPE_F16, {32, 18 * 64});
        p.add(kRoot + ".f.adaln_proj.linear.weight", GGML_TYPE_F16, {32, 2 * 64});
        GGMLBlock root;
        // The blocks live on the stack, so the shared pointers get a deleter that does nothing;
        // the default one would delete them. root is declared after them and is therefore
        // destroyed first.
        root.blocks["b"] = std::shared_ptr<GGMLBlock>(&block, [](GGMLBlock*) {});
        root.blocks["f"] = std::shared_ptr<GGMLBlock>(&layer, [](GGMLBlock*) {});
        p.init(root, kRoot);
        const ggml_type expected = curve > 0 ? GGML_TYPE_F32 : GGML_TYPE_F16;
        EXPECT_EQ(p.at(kRoot + ".b.adaln_proj.linear.weight")->type, expected);
        EXPECT_EQ(p.at(kRoot + ".f.adaln_proj.linear.weight")->type, expected);
        for (GGMLBlock* owner : {static_cast<GGMLBlock*>(&block), static_cast<GGMLBlock*>(&layer)}) {
            EXPECT_EQ(std::static_pointer_cast<AdaLayerNormModulation>(owner->blocks.at("adaln_proj"))->apply_silu,
                      curve == 0);
        }
    }
}

} // namespace
