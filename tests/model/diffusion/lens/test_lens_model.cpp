// The Lens transformer at width 128 with 2 blocks against the torch
// re-implementation of tests/fixtures/lens/generate.py, and the parameters and
// graph cuts the network is made of.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/graph/ggml_graph_cut.h"
#include "model/diffusion/lens/lens_fixture.h"

namespace {

using lens_test::kPrefix;
using lens_test::reference;
using lens_test::small_config;
using vx_test::BlockParams;
using vx_test::fixture_values;
using vx_test::HelperGraph;
using vx_test::near;

void seed(BlockParams& p) {
    for (const auto& [name, t] : p.tensors) {
        p.set(name, vx_test::fan_in_values(name, t->ne, ggml_n_dims(t)));
    }
}

// The rotary table is read from the reference data and not computed, so a mismatch here points to
// the network and not to the making of the table.
TEST(LensModel, MatchesTorch) {
    Lens::LensModel model(small_config());
    BlockParams p;
    p.init(model, kPrefix);
    seed(p);

    HelperGraph g(vx_test::helper_backend(), 8192);
    ggml_tensor* x   = g.f32(fixture_values("lens.x", 5 * 3 * 8, -1.0, 1.0), 5, 3, 8, 1);
    ggml_tensor* t   = g.f32({0.7f}, 1);
    // The width 64 is two text layers of 32 side by side, for 4 tokens.
    ggml_tensor* ctx = g.f32(fixture_values("lens.context", 64 * 4, -1.0, 1.0), 64, 4, 1);
    const std::vector<float>& table = reference("pe");
    // A 2 x 2 rotation for each of the 32 channel pairs of a 64-wide head, over 15 latent and 4
    // text tokens, makes 2432 values.
    ASSERT_EQ(table.size(), 2u * 2 * 32 * (15 + 4));
    ggml_tensor* pe = g.f32(table, 2, 2, 32, 15 + 4);

    ggml_tensor* y = model.forward(&g.rc, x, t, ctx, pe);
    EXPECT_EQ(vx_test::extents(y), (std::vector<int64_t>{5, 3, 8, 1}));
    EXPECT_TRUE(near(g.run(y), reference("y"), 1e-4));
}

TEST(LensModel, ParametersAndGraphCutsFollowTheBlocks) {
    Lens::LensConfig c = small_config();
    c.num_layers       = 9;
    Lens::LensModel model(c);
    BlockParams p;
    p.init(model, kPrefix);
    // The widths follow from the hidden size 128: six modulation vectors make 768, joined query,
    // key and value make 384, and the final scale and shift make 256. Query and key norms work on
    // one head, hence 64.
    const std::map<std::string, std::vector<int64_t>> shapes = {
        {".time_text_embed.timestep_embedder.linear_1.weight", {256, 128, 1, 1}},
        {".time_text_embed.timestep_embedder.linear_2.bias", {128, 1, 1, 1}},
        {".img_in.weight", {8, 128, 1, 1}},
        {".txt_norm.1.weight", {32, 1, 1, 1}},
        {".txt_in.weight", {64, 128, 1, 1}},
        {".transformer_blocks.7.txt_mod.1.weight", {128, 768, 1, 1}},
        {".transformer_blocks.7.img_norm2.weight", {128, 1, 1, 1}},
        {".transformer_blocks.7.attn.img_qkv.bias", {384, 1, 1, 1}},
        {".transformer_blocks.7.attn.norm_added_k.weight", {64, 1, 1, 1}},
        {".transformer_blocks.7.attn.to_out.0.weight", {128, 128, 1, 1}},
        {".transformer_blocks.7.txt_mlp.w1.weight", {128, 336, 1, 1}},
        {".transformer_blocks.7.txt_mlp.w2.weight", {336, 128, 1, 1}},
        {".norm_out.linear.weight", {128, 256, 1, 1}},
        {".proj_out.weight", {128, 8, 1, 1}},
    };
    for (const auto& [name, ne] : shapes) {
        ggml_tensor* t = p.at(kPrefix + name);
        ASSERT_NE(t, nullptr) << name;
        EXPECT_EQ(vx_test::extents(t), ne) << name;
    }
    // There is one norm per stacked text layer, so two layers end at index 1.
    EXPECT_EQ(p.tensors.count(kPrefix + ".txt_norm.2.weight"), 0u);
    for (const auto& [name, t] : p.tensors) { // no biases in the feed-forward
        EXPECT_EQ(name.find("_mlp.w1.bias"), std::string::npos) << name;
    }

    HelperGraph g(vx_test::helper_backend(), 16384);
    // These inputs get no values because the graph is only built and searched, never run. The
    // table needs 4 * 2 latent tokens plus 3 of text.
    ggml_tensor* x   = ggml_new_tensor_4d(g.ctx(), GGML_TYPE_F32, 4, 2, 8, 1);
    ggml_tensor* t   = ggml_new_tensor_1d(g.ctx(), GGML_TYPE_F32, 1);
    ggml_tensor* txt = ggml_new_tensor_3d(g.ctx(), GGML_TYPE_F32, 64, 3, 1);
    ggml_tensor* pe  = ggml_new_tensor_4d(g.ctx(), GGML_TYPE_F32, 2, 2, 32, 8 + 3);
    ggml_cgraph* gf  = ggml_new_graph_custom(g.ctx(), 16384, false);
    // Only nodes that the output depends on enter the graph. For this reason the text cut of block
    // 8 is missing and the count below is 2 + 18 - 1 = 19.
    ggml_build_forward_expand(gf, model.forward(&g.rc, x, t, txt, pe));
    std::vector<std::string> cuts;
    for (int i = 0; i < ggml_graph_n_nodes(gf); i++) {
        if (vx::ggml_graph_cut::is_graph_cut_tensor(ggml_graph_node(gf, i))) {
            cuts.push_back(ggml_graph_node(gf, i)->name);
        }
    }
    using vx::ggml_graph_cut::make_graph_cut_name;
    // Block 7 is checked as the last one whose text stream is still used, by block 8, so both of
    // its cuts must be there.
    for (const std::string& want :
         {make_graph_cut_name("lens.transformer_blocks.7", "img"), make_graph_cut_name("lens.transformer_blocks.7", "txt"),
          make_graph_cut_name("lens.prelude", "img"), make_graph_cut_name("lens.prelude", "txt")}) {
        EXPECT_NE(std::find(cuts.begin(), cuts.end(), want), cuts.end()) << want;
    }
    // The last block's text stream leads nowhere: 2 prelude cuts, 2 per block but the last's text.
    EXPECT_EQ(cuts.size(), 2u + 2 * 9 - 1);
}

} // namespace
