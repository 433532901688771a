// The MOSS-Image transformer at width 128 in heads of 32, 3 joint blocks,
// against the torch re-implementation of tests/fixtures/moss_image/generate.py
// (whole, and with a joint block left out, which leaves its graph cut out
// too); the parameters the network is made of.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "core/graph/ggml_graph_cut.h"
#include "model/diffusion/moss_image/moss_image_fixture.h"

namespace {

using moss_image_test::kPrefix;
using moss_image_test::parameter_shapes;
using moss_image_test::reference;
using moss_image_test::small_config;
using vx_test::BlockParams;
using vx_test::fixture_values;
using vx_test::HelperGraph;
using vx_test::near;

// Checks the network without a runner, once by evaluating it at small size and once by reading
// only its parameter names and shapes. In the evaluation, weights and inputs are derived from
// their names, the graph is run for two skip lists, and both the output and the cut tensors in the
// graph are compared with what is expected. The one model and its weights serve both skip lists,
// while each list gets its own graph. The cut names are gathered from the graph nodes and sorted,
// so the comparison does not depend on node order.
std::vector<std::string> cut_names(ggml_cgraph* gf) {
    std::vector<std::string> cuts;
    for (int i = 0; i < ggml_graph_n_nodes(gf); i++) {
        if (vx::ggml_graph_cut::is_graph_cut_tensor(ggml_graph_node(gf, i))) {
            cuts.push_back(ggml_graph_node(gf, i)->name);
        }
    }
    std::sort(cuts.begin(), cuts.end());
    return cuts;
}

TEST(MOSSImageModel, MatchesTorchWithAndWithoutSkippedBlocks) {
    MOSSImage::Model model(small_config());
    BlockParams p;
    p.init(model, kPrefix);
    // Each weight depends only on its name and shape, so the reference arrays can be reproduced
    // without storing weights. They must be set before the first run.
    for (const auto& [name, t] : p.tensors) {
        p.set(name, vx_test::fan_in_values(name, t->ne, ggml_n_dims(t)));
    }
    std::vector<float> features;
    // The 64 features match timestep_freq_dim of the small configuration, and 700 is the timestep
    // the runner test also uses for the same references.
    MOSSImage::moss_image_timestep_features(700.0f, 64, features);
    using vx::ggml_graph_cut::make_graph_cut_name;
    struct Case {
        const char* what;
        std::vector<int> skip;
        const char* ref;
        std::vector<int> blocks_run;
    };
    // With a depth of 3 the valid indices are 0 to 2, so of {1, 3, -1} only 1 may remove a block,
    // which leaves 0 and 2.
    const Case cases[] = {
        {"every joint block", {}, "y", {0, 1, 2}},
        {"block 1 left out; indices beyond the depth change nothing", {1, 3, -1}, "y_skip1", {0, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HelperGraph g(vx_test::helper_backend(), 16384);
        ggml_tensor* x    = g.f32(fixture_values("moss_image.x", 6 * 4 * 16, -1.0, 1.0), 6, 4, 16, 1);
        ggml_tensor* t    = g.f32(features, 64, 1, 1);
        ggml_tensor* text = g.f32(fixture_values("moss_image.text", 48 * 5, -1.0, 1.0), 48, 5, 1);
        // The table has one 2 x 2 rotation for each of 16 pairs, half the head width of 32, and
        // for each token: 6 * 4 = 24 latent tokens followed by 5 text tokens.
        ggml_tensor* pe   = g.f32(reference("pe"), 2, 2, 16, 24 + 5);
        ggml_tensor* y    = model.forward(&g.rc, x, t, text, pe, c.skip);
        EXPECT_EQ(vx_test::extents(y), (std::vector<int64_t>{6, 4, 16, 1}));
        // This second graph is never run; it serves to list the nodes y depends on. A cut tensor
        // of a skipped block would show up here only if the output still used it.
        ggml_cgraph* gf = ggml_new_graph_custom(g.ctx(), 16384, false);
        ggml_build_forward_expand(gf, y);
        std::vector<std::string> want;
        for (int i : c.blocks_run) {
            want.push_back(make_graph_cut_name("moss_image.layers." + std::to_string(i), "x"));
        }
        // Sorted the same way as cut_names() sorts, since the two lists are compared element by
        // element.
        std::sort(want.begin(), want.end());
        EXPECT_EQ(cut_names(gf), want);
        EXPECT_TRUE(near(g.run(y), reference(c.ref), 1e-4));
    }
}

TEST(MOSSImageModel, ParametersFollowTheBlocks) {
    const auto shapes = parameter_shapes(MOSSImage::MOSSImageConfig{});
    // 14 top-level tensors, 2 text blocks of 14, 42 joint blocks of 8.
    EXPECT_EQ(shapes.size(), 14u + 2 * 14 + 42 * 8);
    const std::string p                                     = kPrefix + ".";
    // Extents are in ggml order, input width first, so a weight of {128, 3072} maps 128 values to
    // 3072. The text blocks keep ffn_up and ffn_gate apart, whereas the joint blocks hold both in
    // one matrix of 2 * 8192 outputs.
    const std::map<std::string, std::vector<int64_t>> want = {
        {"video_embedder.weight", {128, 3072}},
        {"video_embedder.bias", {3072}},
        {"text_embedder.proj.weight", {4096, 3072}},
        {"text_embedder.proj.bias", {3072}},
        {"text_embedder.blocks.1.norm1.weight", {3072}},
        {"text_embedder.blocks.1.q_norm.weight", {128}},
        {"text_embedder.blocks.1.qkv.weight", {3072, 3 * 3072}},
        {"text_embedder.blocks.1.qkv.bias", {3 * 3072}},
        {"text_embedder.blocks.1.proj.bias", {3072}},
        {"text_embedder.blocks.1.ffn_up.weight", {3072, 8192}},
        {"text_embedder.blocks.1.ffn_gate.bias", {8192}},
        {"text_embedder.blocks.1.ffn_down.weight", {8192, 3072}},
        {"time_embedding.0.weight", {256, 3072}},
        {"time_embedding.2.bias", {3072}},
        {"shared_block_modulation.weight", {3072, 6 * 3072}},
        {"shared_block_modulation.bias", {6 * 3072}},
        {"video_head_modulation.weight", {3072, 2 * 3072}},
        {"layers.41.norm2.weight", {3072}},
        {"layers.41.k_norm.weight", {128}},
        {"layers.41.proj.qkv.weight", {3072, 3 * 3072}},
        {"layers.41.proj.o.weight", {3072, 3072}},
        {"layers.41.proj.ffn_up_gate.weight", {3072, 2 * 8192}},
        {"layers.41.proj.ffn_down.weight", {8192, 3072}},
        {"final_norm_video.weight", {3072}},
        {"final_linear_video.weight", {3072, 128}},
    };
    for (const auto& [name, ne] : want) {
        // A missing name has to end the test here, because at() below would throw.
        ASSERT_EQ(shapes.count(p + name), 1u) << name;
        EXPECT_EQ(shapes.at(p + name), ne) << name;
    }
    // These names lie one past the last block, or are biases the network does not have. The total
    // count alone would not notice one wrong name standing in for a right one.
    for (const char* absent : {"layers.42.norm1.weight", "layers.0.proj.qkv.bias", "layers.0.proj.o.bias",
                               "final_linear_video.bias", "final_norm_video.bias", "text_embedder.blocks.2.norm1.weight",
                               "shared_block_modulation.1.weight"}) {
        EXPECT_EQ(shapes.count(p + absent), 0u) << absent;
    }
}

} // namespace
