// The Wan transformer at width 128 (one head, 2 blocks) against the torch
// re-implementation of tests/fixtures/wan/generate.py: a text model on a
// latent of odd height (45 rows, padded to 46 and cropped back) with one
// timestep and with one timestep per frame, an image model cross-attending to
// 257 image tokens, a speech model with a reference latent; and the names of
// the graph's cut points.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "core/graph/ggml_graph_cut.h"
#include "model/common/rope.h"
#include "model/diffusion/wan/wan.h"
#include "model/diffusion/wan/wan_fixture.h"

namespace {

using vx_test::fixture_values;
using vx_test::HelperGraph;
using vx_test::near;
using wan_test::kPrefix;
using wan_test::small_config;

// A flat [2, 2, 64, N] table with one 2 x 2 rotation per frequency. The axis widths 44 + 42 + 42 =
// 128 fill one head and give 22 frequencies for the frame, 21 for the row and 21 for the column.
std::vector<float> table(int T, int H, int W) { return Rope::gen_wan_pe(T, H, W, 1, 2, 2, 10000, {44, 42, 42}); }

TEST(WanModel, SmallNetworkMatchesTorch) {
    struct Case {
        const char* name;
        int W, H, T;
        std::vector<float> timesteps;
        int text_tokens, image_tokens, ref_frames;
    };
    const Case cases[] = {
        {"t2v", 4, 45, 3, {700.0f}, 7, 0, 0},
        {"frames", 4, 45, 3, {900.0f, 500.0f, 100.0f}, 7, 0, 0},
        {"i2v", 6, 4, 2, {700.0f}, 5, 257, 0},
        {"s2v", 4, 4, 2, {800.0f, 600.0f}, 5, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The kind follows from the token and frame counts, not from the case's name: "frames" has
        // neither image tokens nor a reference and so runs the text model.
        const bool i2v = c.image_tokens > 0;
        const WAN::WanConfig config = small_config(i2v ? "i2v" : c.ref_frames > 0 ? "s2v" : "t2v");
        WAN::Wan model(config);
        vx_test::BlockParams p;
        p.init(model, kPrefix);
        wan_test::seed(p);

        HelperGraph g(vx_test::helper_backend());
        // The case name seeds the inputs and selects the stored output, so renaming a case breaks
        // its match with the fixture.
        const std::string n = c.name;
        ggml_tensor* x   = g.f32(fixture_values(n + ".x", int64_t(c.W) * c.H * c.T * 4, -1.0, 1.0), c.W, c.H, c.T, 4);
        ggml_tensor* t   = g.f32(c.timesteps, static_cast<int64_t>(c.timesteps.size()));
        ggml_tensor* ctx = g.f32(fixture_values(n + ".context", 32 * c.text_tokens, -1.0, 1.0), 32, c.text_tokens, 1);
        // Without a reference the last three arguments are 0 and add no rows. The 45-row latent
        // has 3 * 23 * 2 = 138 tokens; the speech case has (2 + 1) * 2 * 2 = 12, with the
        // reference included.
        const vx::Tensor<float> pe_table =
            WAN::wan_rope_table(config, c.T, c.H, c.W, c.ref_frames, c.ref_frames > 0 ? c.H : 0, c.ref_frames > 0 ? c.W : 0);
        ggml_tensor* pe = g.f32(pe_table.values(), 2, 2, 64, pe_table.shape()[3]);
        ggml_tensor* clip = nullptr;
        if (i2v) {
            clip = g.f32(fixture_values(n + ".clip", 1280 * c.image_tokens, -1.0, 1.0), 1280, c.image_tokens, 1);
        }
        ggml_tensor* ref = nullptr;
        if (c.ref_frames > 0) {
            ref = g.f32(fixture_values(n + ".ref", int64_t(c.W) * c.H * c.ref_frames * 4, -1.0, 1.0), c.W, c.H,
                        c.ref_frames, 4);
        }
        // The audio argument is null for the speech case as well: such a model also runs on its
        // reference latent alone.
        ggml_tensor* y = model.forward(&g.rc, x, t, ctx, pe, clip, nullptr, 1.0f, 1, nullptr, ref);
        // The height must come back as 45, not as the padded 46, and the reference frame must not
        // be counted in `T`.
        EXPECT_EQ(vx_test::extents(y), (std::vector<int64_t>{c.W, c.H, c.T, 4}));
        EXPECT_TRUE(near(g.run(y), wan_test::ref(n + ".y"), 1e-3));
    }
}

TEST(WanModel, GraphIsCutAfterThePreludeAndEveryBlock) {
    WAN::Wan model(small_config());
    vx_test::BlockParams p;
    // The weights are registered but not seeded, because the graph is built and inspected without
    // being computed.
    p.init(model, kPrefix);
    HelperGraph g(vx_test::helper_backend());
    ggml_tensor* x   = g.f32(std::vector<float>(4 * 4 * 2 * 4, 0.0f), 4, 4, 2, 4);
    ggml_tensor* t   = g.f32({500.0f}, 1);
    ggml_tensor* ctx = g.f32(std::vector<float>(32 * 3, 0.0f), 32, 3, 1);
    // 2 frames of 2 x 2 patches make the 8 rows.
    ggml_tensor* pe  = g.f32(table(2, 4, 4), 2, 2, 64, 8);
    ggml_tensor* y   = model.forward(&g.rc, x, t, ctx, pe);
    ggml_cgraph* gf  = ggml_new_graph_custom(g.rc.ggml_ctx, 8192, false);
    // Collects the nodes `y` depends on. A cut placed on a tensor that does not lead to the output
    // would be missing from the walk below.
    ggml_build_forward_expand(gf, y);
    std::set<std::string> cuts;
    for (int i = 0; i < ggml_graph_n_nodes(gf); i++) {
        ggml_tensor* node = ggml_graph_node(gf, i);
        if (vx::ggml_graph_cut::is_graph_cut_tensor(node)) {
            cuts.insert(ggml_get_name(node));
        }
    }
    // Comparing whole sets rejects a surplus cut as well as a missing one. Being a set, it does
    // not check the order of the cuts or whether a name occurs twice.
    EXPECT_EQ(cuts, (std::set<std::string>{vx::ggml_graph_cut::make_graph_cut_name("wan.prelude", "x"),
                                           vx::ggml_graph_cut::make_graph_cut_name("wan.blocks.0", "x"),
                                           vx::ggml_graph_cut::make_graph_cut_name("wan.blocks.1", "x")}));
}

} // namespace
