// The Flux.3 network: the whole model against the torch re-implementation of
// tests/fixtures/flux3/generate.py with and without a reference stream and a
// target timestep, and its graph-cut points.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/graph/ggml_graph_cut.h"
#include "model/diffusion/flux3/flux3_fixture.h"

namespace {

using flux3_test::kPrefix;
using flux3_test::model_ref;
using flux3_test::small_config;
using vx_test::BlockParams;
using vx_test::HelperGraph;
using vx_test::near;

// Each case builds a fresh network, fills its weights by name and compares the output with the
// stored arrays "<case>.pe" and "<case>.y". The four cases are the combinations of a reference
// stream and a target timestep, so a fault in one optional input shows apart from the other.
TEST(Flux3Model, MatchesTorchWithAndWithoutReferencesAndTargetTimestep) {
    struct Case {
        const char* name;
        bool        refs;
        bool        flow_map;
    };
    const Case cases[] = {
        {"plain", false, false}, {"refs", true, false}, {"flow", false, true}, {"flow_refs", true, true}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Flux3::Model model(small_config(k.flow_map));
        BlockParams  p;
        p.init(model, kPrefix);
        // Values follow from each tensor's name and shape, so renaming a parameter changes its
        // weights and breaks the match with the stored output.
        for (const auto& [name, t] : p.tensors) {
            p.set(name, vx_test::fan_in_values(name, t->ne, ggml_n_dims(t)));
        }
        EXPECT_EQ(p.tensors.count(kPrefix + ".ref_time_in.in_layer.weight"), k.flow_map ? 1u : 0u);
        // The reference stream's weights exist whether or not a request has references.
        EXPECT_EQ(p.tensors.count(kPrefix + ".content_mode_blocks.image_cond.1.mlp_out.weight"), 1u);

        // Tokens the rotary table must cover: 12 of the image, 6 of the reference if there is one,
        // 5 of text. That makes 17 for "plain" and 23 for "refs".
        const int64_t L = 4 * 3 + (k.refs ? 3 * 2 : 0) + 5;
        HelperGraph   g(vx_test::helper_backend(), 16384);
        ggml_tensor*  x    = g.f32(vx_test::fixture_values("flux3.latent", 4 * 3 * 8, -1.0, 1.0), 4, 3, 8, 1);
        ggml_tensor*  text = g.f32(vx_test::fixture_values("flux3.text", 48 * 5, -1.0, 1.0), 48, 5, 1);
        ggml_tensor*  ref  = nullptr;
        if (k.refs) {
            // A 3 x 2 reference latent as the runner hands it on: tokens row by row.
            ref = g.f32(vx_test::fixture_values("flux3.ref", 3 * 2 * 8, -1.0, 1.0), 3, 2, 8, 1);
            // The reshape flattens the 3 x 2 grid to 6 positions, the permute turns [6, 8, 1] into
            // channels-first [8, 6, 1], and ggml_cont is needed because a permuted tensor is only
            // a strided view.
            ref = ggml_cont(g.ctx(), ggml_permute(g.ctx(), ggml_reshape_3d(g.ctx(), ref, 6, 8, 1), 1, 0, 2, 3));
        }
        ggml_tensor* target = k.flow_map ? g.f32({0.25f}, 1) : nullptr;
        ggml_tensor* pe     = g.f32(model_ref(std::string(k.name) + ".pe"), 2, 2, 64, L);
        ggml_tensor* y      = model.forward(&g.rc, x, text, ref, g.f32({0.625f}, 1), g.f32({0.0f}, 1), target, pe);
        EXPECT_EQ(vx_test::extents(y), (std::vector<int64_t>{4, 3, 8, 1}));
        EXPECT_TRUE(near(g.run(y), model_ref(std::string(k.name) + ".y"), 1e-4));
    }
}

// The graph is built but never run, so zero inputs and unset weights do no harm: only node names
// and their order count.
TEST(Flux3Model, MarksCutsPerStreamBlockAndSingleBlock) {
    Flux3::Flux3Config c = small_config();
    c.depth              = 3;
    Flux3::Model model(c);
    HelperGraph  g(vx_test::helper_backend(), 16384);
    BlockParams  p;
    p.init(model, kPrefix);
    ggml_tensor* x    = g.f32(std::vector<float>(2 * 2 * 8), 2, 2, 8, 1);
    ggml_tensor* text = g.f32(std::vector<float>(48 * 2), 48, 2, 1);
    ggml_tensor* ref  = g.f32(std::vector<float>(8 * 3), 8, 3, 1);
    // Nine positions: 2 x 2 image tokens, 3 reference tokens and 2 text tokens.
    ggml_tensor* pe   = g.f32(std::vector<float>(4 * 64 * 9), 2, 2, 64, 9);
    ggml_tensor* y    = model.forward(&g.rc, x, text, ref, g.f32({0.5f}, 1), g.f32({0.0f}, 1), nullptr, pe);
    ggml_cgraph* gf   = ggml_new_graph_custom(g.ctx(), 16384, false);
    ggml_build_forward_expand(gf, y);
    std::vector<std::string> cuts;
    for (int i = 0; i < ggml_graph_n_nodes(gf); i++) {
        if (vx::ggml_graph_cut::is_graph_cut_tensor(ggml_graph_node(gf, i))) {
            cuts.push_back(ggml_graph_node(gf, i)->name);
        }
    }
    // Order matters as well as names. ggml lists a node after its sources, so a stream's three
    // cuts standing before the next stream's first means that it does not read the later streams.
    std::vector<std::string> expected;
    for (const std::string prefix : {"content_mode_blocks.image.", "content_mode_blocks.image_cond.",
                                     "txt_mode_blocks."}) {
        // With a depth of 3, blocks 0 and 1 end in a cut of their own, while the stream's last cut
        // is named "joint" in place of a "2".
        expected.push_back("ggml_runner_cut:flux3." + prefix + "0|h|");
        expected.push_back("ggml_runner_cut:flux3." + prefix + "1|h|");
        expected.push_back("ggml_runner_cut:flux3." + prefix + "joint|joint|");
    }
    expected.push_back("ggml_runner_cut:flux3.single_blocks.0|joint|");
    expected.push_back("ggml_runner_cut:flux3.single_blocks.1|joint|");
    EXPECT_EQ(cuts, expected);
}

} // namespace
