// The Ernie Image transformer at width 128 in one head, 2 blocks, against the
// torch re-implementation of tests/fixtures/ernie_image/generate.py; the
// rotation and the timestep sinusoid alone; the parameters and graph cuts the
// network is made of.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "core/graph/ggml_graph_cut.h"
#include "model/diffusion/ernie_image/ernie_image_fixture.h"

namespace {

using ernie_image_test::kPrefix;
using ernie_image_test::parameter_shapes;
using ernie_image_test::reference;
using ernie_image_test::small_config;
using vx_test::BlockParams;
using vx_test::fixture_values;
using vx_test::HelperGraph;
using vx_test::near;

// Runs the network and two of its helpers on a small helper graph and compares the output with
// stored arrays or with values worked out on the spot. Inputs and weights are generated from
// names, so a name is part of the data and must match what the stored arrays were made with. The
// remaining tests compute nothing: they compare the map of parameter shapes, or build a graph and
// read the names of its nodes.
TEST(ErnieImageModel, MatchesTorch) {
    ErnieImage::ErnieImageModel model(small_config());
    BlockParams p;
    p.init(model, kPrefix);
    for (const auto& [name, t] : p.tensors) {
        p.set(name, vx_test::fan_in_values(name, t->ne, ggml_n_dims(t)));
    }

    HelperGraph g(vx_test::helper_backend(), 8192);
    ggml_tensor* x   = g.f32(fixture_values("ernie_image.x", 8 * 6 * 16, -1.0, 1.0), 8, 6, 16, 1);
    ggml_tensor* t   = g.f32({700.0f}, 1);
    ggml_tensor* ctx = g.f32(fixture_values("ernie_image.context", 64 * 3, -1.0, 1.0), 64, 3, 1);
    const std::vector<float>& table = reference("pe");
    ASSERT_EQ(table.size(), 128u * 1 * (12 + 3) * 2);
    ggml_tensor* pe = g.f32(table, 128, 1, 12 + 3, 2);

    ggml_tensor* y = model.forward(&g.rc, x, t, ctx, pe);
    EXPECT_EQ(vx_test::extents(y), (std::vector<int64_t>{8, 6, 4, 1}));
    EXPECT_TRUE(near(g.run(y), reference("y"), 1e-4));
}

// Rotate-half against torch on a table whose columns come in equal pairs; the
// last 4 of each head's 12 values pass through unchanged.
TEST(ErnieImageRotation, RotatesHalvesAndPassesTheRestThrough) {
    HelperGraph g(vx_test::helper_backend());
    const std::vector<float> xv = fixture_values("ernie_image.rot.x", 12 * 2 * 3, -1.0, 1.0);
    // 12 values per head, 2 heads, 3 tokens. The table is 8 wide with 1 in the head dimension, so
    // both heads share it. In MatchesTorch the table is as wide as the head, so the unrotated rest
    // is reached only here.
    ggml_tensor* x              = g.f32(xv, 12, 2, 3, 1);
    ggml_tensor* pe             = g.f32(reference("rot.pe"), 8, 1, 3, 2);
    const std::vector<float> y  = g.run(ErnieImage::apply_rotary_emb(&g.rc, x, pe));
    EXPECT_TRUE(near(y, reference("rot.y"), 1e-6));
    for (size_t row = 0; row < 2 * 3; row++) {
        for (size_t j = 8; j < 12; j++) {
            // Exact equality, unlike the tolerance above: these values must be copied, not
            // recomputed. Row r starts at r * 12, with the two heads of a token next to each
            // other.
            EXPECT_EQ(y[row * 12 + j], xv[row * 12 + j]) << row << " " << j;
        }
    }
}

TEST(ErnieImageTimestep, SinesComeFirst) {
    HelperGraph g(vx_test::helper_backend());
    ggml_tensor* t             = g.f32({2.0f}, 1);
    const std::vector<float> e = g.run(ErnieImage::timestep_sinusoid(&g.rc, t, 8));
    ASSERT_EQ(e.size(), 8u);
    for (int j = 0; j < 4; j++) {
        // The four frequencies are 1, 0.1, 0.01 and 0.001. For t = 2 and j = 1, e[1] is sin(0.2)
        // and e[5] is cos(0.2).
        const double w = std::exp(-std::log(10000.0) * j / 4);
        EXPECT_NEAR(e[j], std::sin(2.0 * w), 1e-5) << j;
        EXPECT_NEAR(e[4 + j], std::cos(2.0 * w), 1e-5) << j;
    }
}

TEST(ErnieImageModel, ParametersFollowTheBlocks) {
    {
        SCOPED_TRACE("the default network");
        const auto shapes = parameter_shapes(ErnieImage::ErnieImageConfig{});
        // 36 layers of 11 parameters make 396, and 13 lie outside the layers: text_proj.weight
        // plus a weight and a bias for each of x_embedder.proj, the two time_embedding layers,
        // adaLN_modulation.1, final_norm.linear and final_linear.
        EXPECT_EQ(shapes.size(), 409u);
        const std::string p                                     = kPrefix + ".";
        // Shapes are in ggml order, input width first: gate_proj, {4096, 12288}, widens the stream
        // and linear_fc2 brings it back.
        const std::map<std::string, std::vector<int64_t>> want = {
            {"x_embedder.proj.weight", {1, 1, 128, 4096}},
            {"x_embedder.proj.bias", {4096}},
            {"text_proj.weight", {3072, 4096}},
            {"time_embedding.linear_1.weight", {4096, 4096}},
            {"time_embedding.linear_2.bias", {4096}},
            {"adaLN_modulation.1.weight", {4096, 6 * 4096}},
            {"adaLN_modulation.1.bias", {6 * 4096}},
            {"layers.35.adaLN_sa_ln.weight", {4096}},
            {"layers.35.self_attention.to_q.weight", {4096, 4096}},
            {"layers.35.self_attention.norm_k.weight", {128}},
            {"layers.35.self_attention.to_out.0.weight", {4096, 4096}},
            {"layers.35.adaLN_mlp_ln.weight", {4096}},
            {"layers.35.mlp.gate_proj.weight", {4096, 12288}},
            {"layers.35.mlp.up_proj.weight", {4096, 12288}},
            {"layers.35.mlp.linear_fc2.weight", {12288, 4096}},
            {"final_norm.linear.weight", {4096, 8192}},
            {"final_norm.linear.bias", {8192}},
            {"final_linear.weight", {4096, 128}},
            {"final_linear.bias", {128}},
        };
        for (const auto& [name, ne] : want) {
            // Asserted, so that a missing name ends the test with its name rather than with an
            // exception from at() below.
            ASSERT_EQ(shapes.count(p + name), 1u) << name;
            EXPECT_EQ(shapes.at(p + name), ne) << name;
        }
        // Layers count from 0, so 35 is the last of 36.
        EXPECT_EQ(shapes.count(p + "layers.36.adaLN_sa_ln.weight"), 0u);
        EXPECT_EQ(shapes.count(p + "layers.0.self_attention.to_q.bias"), 0u);
    }
    {
        SCOPED_TRACE("a context as wide as the stream: no text projection");
        ErnieImage::ErnieImageConfig c = small_config();
        // Both widths are 128 now. The count is 2 layers of 11 plus 12 others, one fewer than the
        // 13 above because text_proj.weight is gone.
        c.text_in_dim                  = c.hidden_size;
        const auto shapes              = parameter_shapes(c);
        EXPECT_EQ(shapes.size(), 2u * 11 + 12);
        EXPECT_EQ(shapes.count(kPrefix + ".text_proj.weight"), 0u);
    }
}

TEST(ErnieImageModel, GraphCutsAfterThePreludeAndEveryBlock) {
    ErnieImage::ErnieImageConfig c = small_config();
    c.num_layers                   = 5;
    c.text_in_dim                  = c.hidden_size; // the context enters unprojected
    ErnieImage::ErnieImageModel model(c);
    BlockParams p;
    p.init(model, kPrefix);
    HelperGraph g(vx_test::helper_backend(), 16384);
    // The inputs stay unfilled, as the graph is built but never computed. A 4 x 2 latent in 2 x 2
    // patches gives 2 image tokens, and with the single text token the table needs 3 positions.
    ggml_tensor* x   = ggml_new_tensor_4d(g.ctx(), GGML_TYPE_F32, 4, 2, 16, 1);
    ggml_tensor* t   = ggml_new_tensor_1d(g.ctx(), GGML_TYPE_F32, 1);
    ggml_tensor* txt = ggml_new_tensor_3d(g.ctx(), GGML_TYPE_F32, 128, 1, 1);
    ggml_tensor* pe  = ggml_new_tensor_4d(g.ctx(), GGML_TYPE_F32, 128, 1, 2 + 1, 2);
    ggml_cgraph* gf  = ggml_new_graph_custom(g.ctx(), 16384, false);
    ggml_tensor* y   = model.forward(&g.rc, x, t, txt, pe);
    EXPECT_EQ(vx_test::extents(y), (std::vector<int64_t>{4, 2, 4, 1})); // one text token: still 2 image tokens out
    // Adds y and everything it depends on to gf. A marked tensor that y does not depend on would
    // not appear among the nodes read below.
    ggml_build_forward_expand(gf, y);
    std::vector<std::string> cuts;
    for (int i = 0; i < ggml_graph_n_nodes(gf); i++) {
        if (vx::ggml_graph_cut::is_graph_cut_tensor(ggml_graph_node(gf, i))) {
            cuts.push_back(ggml_graph_node(gf, i)->name);
        }
    }
    using vx::ggml_graph_cut::make_graph_cut_name;
    // One cut after the prelude and one per layer: 6 names for 5 layers.
    std::vector<std::string> want = {make_graph_cut_name("ernie_image.prelude", "hidden_states")};
    for (int i = 0; i < 5; i++) {
        want.push_back(make_graph_cut_name("ernie_image.layers." + std::to_string(i), "hidden_states"));
    }
    // Sorting makes the comparison independent of node order but keeps duplicates, so a tensor
    // marked twice under one name would still fail.
    std::sort(cuts.begin(), cuts.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(cuts, want);
}

} // namespace
