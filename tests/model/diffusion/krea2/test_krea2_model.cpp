// The Krea2 network: the whole model against the torch re-implementation of
// tests/fixtures/krea2/generate.py (with one reference modulated at timestep
// 0 and like the image), a latent whose sides are not whole patches, and
// one graph-cut point per block.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/graph/ggml_graph_cut.h"
#include "model/diffusion/krea2/krea2_model_fixture.h"

namespace {

using krea2_test::kPrefix;
using krea2_test::model_ref;
using krea2_test::small_config;
using vx_test::BlockParams;
using vx_test::HelperGraph;
using vx_test::near;

// The table of rope_ids for the shapes, as the runner makes it (no circular axes).
std::vector<float> table_of(const Krea2::Krea2Config& c, const vx::TensorShape& x, int64_t text,
                            const std::vector<vx::TensorShape>& refs, Rope::RefIndexMode mode) {
    const Rope::Embedding e = Krea2::rope_ids(c, x, text, refs, mode);
    return Rope::embed_nd(e.ids, e.batch_size, c.theta, std::vector<int>(c.axes_dim.begin(), c.axes_dim.end()));
}

TEST(Krea2Model, MatchesTorchWithOneReferenceAtTimestepZeroAndWithout) {
    const Krea2::Krea2Config c = small_config();
    Krea2::Krea2Model        model(c);
    BlockParams              p;
    p.init(model, kPrefix);
    for (const auto& [name, t] : p.tensors) {
        p.set(name, krea2_test::param_values(name, t));
    }
    EXPECT_EQ(p.tensors.at(kPrefix + ".blocks.1.mod.lin")->ne[0], 6 * 64);
    EXPECT_EQ(p.tensors.at(kPrefix + ".last.modulation.lin")->ne[1], 2);

    // 3 text tokens, a 5 x 3 latent padded to 6 x 4 (3 x 2 patches), a 4 x 2 reference (2 x 1).
    const std::vector<float> pe = table_of(c, {5, 3, 4, 1}, 3, {{4, 2, 4, 1}}, Rope::RefIndexMode::INCREASE);
    EXPECT_TRUE(near(pe, model_ref("model.pe"), 1e-6));
    for (const bool zero : {true, false}) {
        SCOPED_TRACE(zero ? "reference at timestep 0" : "reference at the step's timestep");
        HelperGraph  g(vx_test::helper_backend(), 16384);
        ggml_tensor* x    = g.f32(vx_test::fixture_values("krea2.latent", 5 * 3 * 4, -1.0, 1.0), 5, 3, 4, 1);
        ggml_tensor* ref  = g.f32(vx_test::fixture_values("krea2.ref", 4 * 2 * 4, -1.0, 1.0), 4, 2, 4, 1);
        ggml_tensor* text = g.f32(vx_test::fixture_values("krea2.model_text", 96 * 3, -1.0, 1.0), 96, 3, 1);
        ggml_tensor* t    = g.f32({0.25f}, 1);
        ggml_tensor* y    = model.forward(&g.rc, x, t, text, g.f32(pe, 2, 2, 8, 11), {ref}, zero);
        EXPECT_EQ(vx_test::extents(y), (std::vector<int64_t>{5, 3, 4, 1}));
        EXPECT_TRUE(near(g.run(y), model_ref(zero ? "model.ref_t0.y" : "model.ref_same.y"), 1e-4));
    }
}

TEST(Krea2Model, MarksOneGraphCutPerBlock) {
    Krea2::Krea2Model model(small_config(2));
    HelperGraph       g(vx_test::helper_backend(), 16384);
    BlockParams       p;
    p.init(model, kPrefix);
    ggml_tensor* x    = g.f32(std::vector<float>(8 * 8 * 4), 8, 8, 4, 1);
    ggml_tensor* text = g.f32(std::vector<float>(96 * 2), 96, 2, 1);
    ggml_tensor* pe   = g.f32(std::vector<float>(4 * 8 * 18), 2, 2, 8, 18);
    ggml_tensor* y    = model.forward(&g.rc, x, g.f32({0.5f}, 1), text, pe, {}, true);
    ggml_cgraph* gf   = ggml_new_graph_custom(g.ctx(), 16384, false);
    ggml_build_forward_expand(gf, y);
    std::vector<std::string> cuts;
    for (int i = 0; i < ggml_graph_n_nodes(gf); i++) {
        if (vx::ggml_graph_cut::is_graph_cut_tensor(ggml_graph_node(gf, i))) {
            cuts.push_back(ggml_graph_node(gf, i)->name);
        }
    }
    EXPECT_EQ(cuts, (std::vector<std::string>{"ggml_runner_cut:krea2.blocks.0|hidden_states|",
                                              "ggml_runner_cut:krea2.blocks.1|hidden_states|"}));
}

} // namespace
