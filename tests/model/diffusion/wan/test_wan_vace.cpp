// The control blocks of the Wan transformer: which main block each control
// block follows, the block counts that cannot be paired, a small text model
// with two control blocks against the torch re-implementation of
// tests/fixtures/wan/generate.py (whole control chain first), strength 0
// against the main chain alone, and the graph's cut points.

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/graph/ggml_graph_cut.h"
#include "families/model_families.h"
#include "model/diffusion/wan/wan.h"
#include "model/diffusion/wan/wan_fixture.h"
#include "pipeline/model_builders.h"
#include "support/builder_context.h"
#include "support/capture.h"

namespace {

using vx_test::fixture_values;
using vx_test::HelperGraph;
using wan_test::kPrefix;
using wan_test::small_config;

TEST(WanVace, ControlBlocksFollowEveryStepthMainBlock) {
    struct Case {
        int32_t layers, vace;
        std::map<int32_t, int32_t> expected;
    };
    const Case cases[] = {
        {30, 15, {{0, 0}, {2, 1}, {4, 2}, {6, 3}, {8, 4}, {10, 5}, {12, 6}, {14, 7}, {16, 8}, {18, 9}, {20, 10},
                  {22, 11}, {24, 12}, {26, 13}, {28, 14}}},
        {40, 8, {{0, 0}, {5, 1}, {10, 2}, {15, 3}, {20, 4}, {25, 5}, {30, 6}, {35, 7}}},
        {4, 4, {{0, 0}, {1, 1}, {2, 2}, {3, 3}}},
        {30, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.layers) + "/" + std::to_string(c.vace));
        EXPECT_EQ(WAN::vace_schedule(c.layers, c.vace), c.expected);
        WAN::WanConfig config = small_config();
        config.num_layers     = c.layers;
        config.vace_layers    = c.vace;
        EXPECT_EQ(WAN::Wan(config).config.vace_layer_map, c.expected);
    }
}

TEST(WanVace, UnpairableBlockCountsFailTheBuild) {
    // More control blocks than main blocks, and main blocks that are no
    // multiple of the control blocks.
    for (auto [layers, vace] : std::vector<std::pair<int32_t, int32_t>>{{30, 31}, {30, 60}, {40, 7}, {30, 4}}) {
        SCOPED_TRACE(std::to_string(layers) + "/" + std::to_string(vace));
        WAN::WanConfig config = small_config();
        config.num_layers     = layers;
        config.vace_layers    = vace;
        EXPECT_THROW(WAN::Wan{config}, std::runtime_error);
    }
    // A checkpoint of 30 main and 31 control blocks: the builder reports it.
    vx_test::BuilderContext b(VERSION_WAN2);
    auto add = [&](const std::string& name) { b.tensors[name] = vx_test::storage(name, GGML_TYPE_F32, {8}); };
    for (int i = 0; i < 30; i++) {
        add(kPrefix + ".blocks." + std::to_string(i) + ".modulation");
    }
    add(kPrefix + ".vace_blocks.30.modulation");
    vx_test::LogCapture log;
    vx::model_builders::CoreRunners runners;
    EXPECT_FALSE(vx::model_builders::build_core_runners(b.context, runners));
    EXPECT_EQ(log.count("31 VACE blocks cannot follow 30 main blocks"), 1u);
}

// 4 main blocks, 2 control blocks on an 8-channel control latent.
WAN::WanConfig control_config() {
    WAN::WanConfig c   = small_config();
    c.num_layers       = 4;
    c.vace_layers      = 2;
    c.vace_in_channels = 8;
    return c;
}

// The output of `model` (seeded with the fan-in values of its names) on
// the "vace" inputs of the torch reference, with the control latent when
// `control` is set.
std::vector<float> run(const WAN::WanConfig& config, bool control, float strength) {
    constexpr int W = 4, H = 5, T = 2;
    WAN::Wan model(config);
    vx_test::BlockParams p;
    p.init(model, kPrefix);
    wan_test::seed(p);
    HelperGraph g(vx_test::helper_backend());
    ggml_tensor* x   = g.f32(fixture_values("vace.x", W * H * T * 4, -1.0, 1.0), W, H, T, 4);
    ggml_tensor* t   = g.f32({600.0f}, 1);
    ggml_tensor* ctx = g.f32(fixture_values("vace.context", 32 * 5, -1.0, 1.0), 32, 5, 1);
    const vx::Tensor<float> table = WAN::wan_rope_table(config, T, H, W);
    ggml_tensor* pe               = g.f32(table.values(), 2, 2, 64, table.shape()[3]);
    ggml_tensor* vace = control ? g.f32(fixture_values("vace.vace", W * H * T * 8, -1.0, 1.0), W, H, T, 8) : nullptr;
    ggml_tensor* y    = model.forward(&g.rc, x, t, ctx, pe, nullptr, vace, strength);
    EXPECT_EQ(vx_test::extents(y), (std::vector<int64_t>{W, H, T, 4}));
    return g.run(y);
}

TEST(WanVace, SmallControlledNetworkMatchesTorch) {
    EXPECT_TRUE(vx_test::near(run(control_config(), true, 0.7f), wan_test::ref("vace.y"), 1e-3));
}

TEST(WanVace, StrengthZeroGivesTheMainChainExactly) {
    WAN::WanConfig plain = control_config();
    plain.vace_layers    = 0;
    const std::vector<float> main_chain = run(plain, false, 1.0f);
    EXPECT_EQ(run(control_config(), true, 0.0f), main_chain);
    EXPECT_NE(run(control_config(), true, 0.7f), main_chain);
}

TEST(WanVace, GraphIsCutWithTheControlStateAfterThePreludeAndEveryBlock) {
    WAN::Wan model(control_config());
    vx_test::BlockParams p;
    p.init(model, kPrefix);
    HelperGraph g(vx_test::helper_backend());
    ggml_tensor* x    = g.f32(std::vector<float>(4 * 4 * 2 * 4, 0.0f), 4, 4, 2, 4);
    ggml_tensor* vace = g.f32(std::vector<float>(4 * 4 * 2 * 8, 0.0f), 4, 4, 2, 8);
    ggml_tensor* t    = g.f32({500.0f}, 1);
    ggml_tensor* ctx  = g.f32(std::vector<float>(32 * 3, 0.0f), 32, 3, 1);
    const vx::Tensor<float> table = WAN::wan_rope_table(control_config(), 2, 4, 4);
    ggml_tensor* pe   = g.f32(table.values(), 2, 2, 64, 8);
    ggml_tensor* y    = model.forward(&g.rc, x, t, ctx, pe, nullptr, vace, 1.0f);
    ggml_cgraph* gf   = ggml_new_graph_custom(g.rc.ggml_ctx, 8192, false);
    ggml_build_forward_expand(gf, y);
    std::set<std::string> cuts;
    for (int i = 0; i < ggml_graph_n_nodes(gf); i++) {
        ggml_tensor* node = ggml_graph_node(gf, i);
        if (vx::ggml_graph_cut::is_graph_cut_tensor(node)) {
            cuts.insert(ggml_get_name(node));
        }
    }
    // Control blocks follow main blocks 0 and 2; the state they leave passes
    // blocks 1 and 3 unchanged and carries the cut name of the later block.
    std::set<std::string> expected;
    for (const std::string group : {"wan.prelude", "wan.blocks.0", "wan.blocks.1", "wan.blocks.2", "wan.blocks.3"}) {
        expected.insert(vx::ggml_graph_cut::make_graph_cut_name(group, "x"));
    }
    for (const std::string group : {"wan.prelude", "wan.blocks.1", "wan.blocks.3"}) {
        expected.insert(vx::ggml_graph_cut::make_graph_cut_name(group, "c"));
    }
    EXPECT_EQ(cuts, expected);
}

} // namespace
