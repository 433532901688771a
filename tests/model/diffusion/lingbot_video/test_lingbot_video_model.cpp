// The LingBot Video transformer at width 128 with a dense and a sparse block
// against the torch re-implementation of tests/fixtures/lingbot_video/
// generate.py; the latents it refuses, and the parameters and graph cuts the
// network is made of.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "core/graph/ggml_graph_cut.h"
#include "model/common/ggml_block/block_fixture.h"
#include "model/diffusion/lingbot_video/lingbot_video_model.h"
#include "support/fixture_values.h"

namespace {

using LingBotVideo::LingBotVideoConfig;
using LingBotVideo::LingBotVideoModel;
using vx_test::BlockParams;
using vx_test::fixture_values;
using vx_test::HelperGraph;

// Builds a tiny transformer from small_config and checks it at three levels: the numbers of a full
// forward pass, the extents of its output, and the names and shapes of its parameters and graph
// cuts. Only MatchesTorch fills the weights and computes a graph; the other tests that call
// forward just build it and read the tensors' metadata. Wherever forward is called,
// BlockParams::init has run on the model first, since it creates the parameters the graph refers
// to.
const std::string kModelPrefix = "model.diffusion_model";

// The array file is read once, on the first call. The static storage also keeps the returned
// reference valid after the function ends.
const std::vector<float>& reference(const std::string& name) {
    static const auto arrays = vx_test::read_reference_arrays(VX_TEST_FIXTURES_DIR "/lingbot_video/refs.bin");
    return vx_test::reference_array(arrays, name);
}

// The generator's network: width 128 in 2 heads of 64, block 1 sparse.
LingBotVideoConfig small_config() {
    // Filled by hand, so the rotary width check of detect_from_weights does not apply and heads of
    // 64 values are possible.
    LingBotVideoConfig c;
    c.hidden_size           = 128;
    c.heads                 = 2;
    c.depth                 = 2;
    c.intermediate_size     = 96;
    c.text_dim              = 32;
    // The three axes must add up to the head width: 16 + 24 + 24 = 64 = 128 / 2.
    c.axes_dims             = {16, 24, 24};
    c.head_dim              = 64;
    // 16 experts in 4 groups are 4 a group; the 2 best groups leave 8 candidates, of which 4 are
    // taken for each token.
    c.experts               = 16;
    c.experts_per_tok       = 4;
    c.moe_intermediate_size = 32;
    c.n_shared_experts      = 1;
    c.n_group               = 4;
    c.topk_group            = 2;
    c.route_scale           = 2.5f;
    c.sparse_layers         = {1};
    return c;
}

TEST(LingBotVideoModel, MatchesTorch) {
    LingBotVideoModel model(small_config());
    BlockParams       p;
    p.init(model, kModelPrefix);
    // The values depend on the full parameter name and its extents, so changing the prefix or a
    // block's name breaks the match with the stored output even if the arithmetic is unchanged.
    for (const auto& [name, t] : p.tensors) {
        p.set(name, vx_test::fan_in_values(name, t->ne, ggml_n_dims(t)));
    }

    HelperGraph  g(vx_test::helper_backend(), 16384);
    // Width 4, height 4, 3 frames and 16 channels. Patches of 2 x 2 on single frames make 2 * 2 *
    // 3 = 12 video tokens.
    ggml_tensor* x   = g.f32(fixture_values("lingbot.x", 4 * 4 * 3 * 16, -1.0, 1.0), 4, 4, 3, 16);
    ggml_tensor* t   = g.f32({500.0f}, 1);
    ggml_tensor* ctx = g.f32(fixture_values("lingbot.context", 32 * 5, -1.0, 1.0), 32, 5, 1);
    const std::vector<float>& table = reference("model.pe");
    // A 2 x 2 rotation for each of the 32 value pairs of a 64-wide head, at 12 video and 5 text
    // positions: 2176 floats. The assertion stops the test before a table of another size is used
    // as a tensor of these extents.
    ASSERT_EQ(table.size(), 2u * 2 * 32 * (12 + 5));
    ggml_tensor* pe = g.f32(table, 2, 2, 32, 12 + 5);

    ggml_tensor* y = model.forward(&g.rc, x, t, ctx, pe);
    // Extents are known once the graph is built, so they are checked before the run.
    EXPECT_EQ(vx_test::extents(y), (std::vector<int64_t>{4, 4, 3, 16}));
    EXPECT_TRUE(vx_test::near(g.run(y), reference("model.y"), 1e-4));
}

// Only the video tokens come back: the output keeps the latent's extents
// whatever the text length, down to a single patch.
TEST(LingBotVideoModel, OutputHasTheLatentsExtents) {
    LingBotVideoModel model(small_config());
    BlockParams       p;
    p.init(model, kModelPrefix);
    // The second latent is a single patch; the third has unequal sides, so swapped width and
    // height would show.
    const std::vector<std::vector<int64_t>> latents = {{4, 4, 3, 16}, {2, 2, 1, 16}, {6, 2, 2, 16}};
    for (const auto& ne : latents) {
        for (int64_t text : {1, 5, 9}) {
            SCOPED_TRACE(std::to_string(ne[0]) + "x" + std::to_string(ne[1]) + "x" + std::to_string(ne[2]) +
                         " with " + std::to_string(text) + " text tokens");
            // A new graph for each combination, over parameters created once. Nothing is computed,
            // so the inputs need no values.
            HelperGraph  g(vx_test::helper_backend(), 16384);
            ggml_tensor* x   = ggml_new_tensor_4d(g.ctx(), GGML_TYPE_F32, ne[0], ne[1], ne[2], ne[3]);
            ggml_tensor* t   = ggml_new_tensor_1d(g.ctx(), GGML_TYPE_F32, 1);
            ggml_tensor* ctx = ggml_new_tensor_3d(g.ctx(), GGML_TYPE_F32, 32, text, 1);
            // The position table must cover video and text tokens together. A 6 x 2 latent of 2
            // frames gives 3 * 1 * 2 = 6 tokens, and with 9 text tokens n is 15. The whole-number
            // halving relies on even sides.
            const int64_t n  = ne[0] / 2 * (ne[1] / 2) * ne[2] + text;
            ggml_tensor* pe  = ggml_new_tensor_4d(g.ctx(), GGML_TYPE_F32, 2, 2, 32, n);
            EXPECT_EQ(vx_test::extents(model.forward(&g.rc, x, t, ctx, pe)), ne);
        }
    }
}

TEST(LingBotVideoModel, LatentsItCannotTakeAreNamed) {
    // No parameters are created, because input_error looks only at the extents, the context flag
    // and the config.
    const LingBotVideoModel model(small_config());
    struct Case {
        std::vector<int64_t> ne;
        bool                 context;
        const char*          error;
    };
    // The first row is accepted and every other row breaks one condition, so the expected text
    // does not depend on the order of the checks.
    const Case cases[] = {
        {{4, 4, 3, 16}, true, ""},
        {{4, 4, 3, 16}, false, "context != nullptr"},
        {{4, 4, 3, 8}, true, "x->ne[3] == config.in_channels"},
        {{4, 3, 3, 16}, true, "x->ne[1] % config.patch_h == 0"},
        {{5, 4, 3, 16}, true, "x->ne[0] % config.patch_w == 0"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(model.input_error(c.ne.data(), c.context), c.error) << c.ne[0] << "x" << c.ne[1] << "x" << c.ne[3];
    }
    // Three frames pass with the config used above, so the frame check needs its own patch length:
    // 3 % 2 leaves 1.
    LingBotVideoConfig two_frames = small_config();
    two_frames.patch_t            = 2;
    const int64_t odd_frames[4]   = {4, 4, 3, 16};
    EXPECT_EQ(LingBotVideoModel(two_frames).input_error(odd_frames, true), "x->ne[2] % config.patch_t == 0");
}

TEST(LingBotVideoModel, ParametersAndGraphCutsFollowTheBlocks) {
    LingBotVideoConfig c = small_config();
    // Dense and sparse blocks alternate, so blocks 2 and 3 show both kinds of feed-forward beyond
    // the first pair.
    c.depth              = 4;
    c.sparse_layers      = {1, 3};
    LingBotVideoModel model(c);
    BlockParams       p;
    p.init(model, kModelPrefix);
    // The widths follow from the config: a patch is 16 * 2 * 2 = 64 values, the time modulation
    // gives 6 * 128 = 768 values, and the output modulation 2 * 128 = 256. Head norms span one
    // head, 64, not the hidden size.
    const std::map<std::string, std::vector<int64_t>> shapes = {
        {".patch_embedder.weight", {64, 128, 1, 1}},
        {".patch_embedder.bias", {128, 1, 1, 1}},
        {".time_embedder.linear_1.weight", {256, 128, 1, 1}},
        {".time_embedder.linear_2.bias", {128, 1, 1, 1}},
        {".time_modulation.1.weight", {128, 768, 1, 1}},
        {".text_embedder.norm.weight", {32, 1, 1, 1}},
        {".text_embedder.linear_1.weight", {32, 128, 1, 1}},
        {".text_embedder.linear_2.bias", {128, 1, 1, 1}},
        {".blocks.2.scale_shift_table", {768, 1, 1, 1}},
        {".blocks.2.norm_post_attn.weight", {128, 1, 1, 1}},
        {".blocks.2.attn.to_q.weight", {128, 128, 1, 1}},
        {".blocks.2.attn.norm_k.weight", {64, 1, 1, 1}},
        {".blocks.2.attn.to_out.bias", {128, 1, 1, 1}},
        {".blocks.2.ffn.gate_proj.weight", {128, 96, 1, 1}},
        {".blocks.2.ffn.down_proj.weight", {96, 128, 1, 1}},
        {".blocks.3.ffn.router.weight", {128, 16, 1, 1}},
        {".blocks.3.ffn.experts.w2", {32, 128, 16, 1}},
        {".blocks.3.ffn.shared_experts.up_proj.weight", {128, 32, 1, 1}},
        {".norm_out_modulation.1.weight", {128, 256, 1, 1}},
        {".proj_out.weight", {128, 64, 1, 1}},
    };
    for (const auto& [name, ne] : shapes) {
        ggml_tensor* t = p.at(kModelPrefix + name);
        // Ends the test on a missing parameter, before its extents are read through a null
        // pointer.
        ASSERT_NE(t, nullptr) << name;
        EXPECT_EQ(vx_test::extents(t), ne) << name;
    }
    EXPECT_EQ(p.at(kModelPrefix + ".blocks.2.scale_shift_table")->type, GGML_TYPE_F32);
    // Each feed-forward kind must lack the other's tensors, the query and value projections have
    // no bias while qkv_bias is off, and with four blocks the last index is 3.
    for (const char* absent : {".blocks.3.ffn.gate_proj.weight", ".blocks.2.ffn.router.weight",
                               ".blocks.2.attn.to_q.bias", ".blocks.2.attn.to_v.bias", ".blocks.4.norm1.weight"}) {
        EXPECT_EQ(p.tensors.count(kModelPrefix + absent), 0u) << absent;
    }
    for (const auto& [name, t] : p.tensors) {
        // The final norm must own no parameters. The closing dot matters: without it the search
        // would also hit .norm_out_modulation.
        EXPECT_EQ(name.find(".norm_out."), std::string::npos) << name;
    }
    c.qkv_bias = true;
    BlockParams biased;
    biased.init(*std::make_shared<LingBotVideoModel>(c), kModelPrefix);
    EXPECT_NE(biased.at(kModelPrefix + ".blocks.0.attn.to_k.bias"), nullptr);

    HelperGraph  g(vx_test::helper_backend(), 16384);
    ggml_tensor* x   = ggml_new_tensor_4d(g.ctx(), GGML_TYPE_F32, 4, 2, 1, 16);
    ggml_tensor* t   = ggml_new_tensor_1d(g.ctx(), GGML_TYPE_F32, 1);
    ggml_tensor* txt = ggml_new_tensor_3d(g.ctx(), GGML_TYPE_F32, 32, 3, 1);
    // A 4 x 2 latent of one frame is 2 video tokens, followed by 3 text tokens.
    ggml_tensor* pe  = ggml_new_tensor_4d(g.ctx(), GGML_TYPE_F32, 2, 2, 32, 2 + 3);
    ggml_cgraph* gf  = ggml_new_graph_custom(g.ctx(), 16384, false);
    ggml_build_forward_expand(gf, model.forward(&g.rc, x, t, txt, pe));
    std::vector<std::string> cuts;
    for (int i = 0; i < ggml_graph_n_nodes(gf); i++) {
        if (vx::ggml_graph_cut::is_graph_cut_tensor(ggml_graph_node(gf, i))) {
            cuts.push_back(ggml_graph_node(gf, i)->name);
        }
    }
    using vx::ggml_graph_cut::make_graph_cut_name;
    // One cut after the prelude and one for each block, five in all.
    std::vector<std::string> want = {make_graph_cut_name("lingbot_video.prelude", "hidden_states")};
    for (int i = 0; i < 4; i++) {
        want.push_back(make_graph_cut_name("lingbot_video.blocks." + std::to_string(i), "hidden_states"));
    }
    // Sorting makes the comparison independent of node order, while comparing vectors and not sets
    // still catches a cut that appears twice.
    std::sort(cuts.begin(), cuts.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(cuts, want);
}

} // namespace
