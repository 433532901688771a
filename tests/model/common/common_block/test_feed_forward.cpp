// The feed-forward block: children and parameters by activation and flags,
// outputs against torch for GEGLU, GELU and the down-scaled output layer, the
// GEGLU gate order, and the output layer's back-end mask.

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>

#include "model/common/block.h"
#include "model/common/common_block/common_block_fixture.h"

namespace {

using vx_test::BlockParams;
using vx_test::common_ref;
using vx_test::HelperGraph;
using vx_test::near;
using Act = FeedForward::Activation;

// ggml_n_dims leaves out trailing extents of 1, so a bias appears as {2560} and not as {2560, 1,
// 1, 1}; the wanted shapes below are written the same way.
std::map<std::string, std::vector<int64_t>> shapes(const BlockParams& p) {
    std::map<std::string, std::vector<int64_t>> out;
    for (const auto& [name, t] : p.tensors) {
        out[name] = std::vector<int64_t>(t->ne, t->ne + ggml_n_dims(t));
    }
    return out;
}

TEST(FeedForwardInit, ChildrenAndParametersFollowActivationAndFlags) {
    using Shapes = std::map<std::string, std::vector<int64_t>>;
    struct Case {
        const char* what;
        int64_t     dim, dim_out, mult;
        Act         act;
        bool        downscale, bias;
        Shapes      want;
        float       out_scale;
    };
    // Extents are in ggml order, inputs first. The inner width is dim * mult, and GEGLU projects
    // to twice that because half of its output is the gate: 320 * 4 = 1280, so net.0 yields 2560
    // values and net.2 takes 1280. Without bias, GELU loses both bias tensors while GEGLU loses
    // only that of net.2.
    const Case cases[] = {
        {"UNet GEGLU", 320, 320, 4, Act::GEGLU, false, true,
         {{"ff.net.0.proj.weight", {320, 2560}}, {"ff.net.0.proj.bias", {2560}}, {"ff.net.2.weight", {1280, 320}},
          {"ff.net.2.bias", {320}}},
         1.0f},
        {"GELU, down-scaled output", 3072, 3072, 4, Act::GELU, true, true,
         {{"ff.net.0.proj.weight", {3072, 12288}}, {"ff.net.0.proj.bias", {12288}}, {"ff.net.2.weight", {12288, 3072}},
          {"ff.net.2.bias", {3072}}},
         0.0078125f},
        {"GELU without bias", 8, 6, 2, Act::GELU, false, false,
         {{"ff.net.0.proj.weight", {8, 16}}, {"ff.net.2.weight", {16, 6}}}, 1.0f},
        {"GEGLU projection keeps its bias", 8, 6, 2, Act::GEGLU, false, false,
         {{"ff.net.0.proj.weight", {8, 32}}, {"ff.net.0.proj.bias", {32}}, {"ff.net.2.weight", {16, 6}}}, 1.0f},
        {"unknown activation value builds GEGLU", 8, 6, 1, static_cast<Act>(2), false, true,
         {{"ff.net.0.proj.weight", {8, 16}}, {"ff.net.0.proj.bias", {16}}, {"ff.net.2.weight", {8, 6}},
          {"ff.net.2.bias", {6}}},
         1.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FeedForward ff(c.dim, c.dim_out, c.mult, c.act, c.downscale, c.bias);
        BlockParams p;
        // Shapes only: the descriptors need no storage.
        ff.init(p.ctx(), p.catalogue, "ff");
        ff.get_param_tensors(p.tensors, "ff");
        EXPECT_EQ(shapes(p), c.want);
        EXPECT_EQ(ff.blocks.size(), 2u);
        // Whatever is not GELU must have built GEGLU, which also covers the last case, whose value
        // 2 is outside the named activations.
        const bool gelu = c.act == Act::GELU;
        EXPECT_EQ(dynamic_cast<GELU*>(ff.blocks["net.0"].get()) != nullptr, gelu);
        EXPECT_EQ(dynamic_cast<GEGLU*>(ff.blocks["net.0"].get()) != nullptr, !gelu);
        auto out = std::static_pointer_cast<Linear>(ff.blocks["net.2"]);
        EXPECT_EQ(out->scale, c.out_scale);
        // A freshly built block forces no precision on its output layer; the back-end mask appears
        // only once forward has run, as the next test checks.
        EXPECT_FALSE(out->force_f32);
        EXPECT_FALSE(out->force_prec_f32);
        EXPECT_EQ(out->force_prec_f32_backends, 0u);
    }
}

TEST(FeedForwardForward, MatchesTorch) {
    struct Case {
        const char* what;
        const char* tag;
        Act         act;
        bool        downscale;
    };
    // The down-scaled cases share the reference of their plain counterparts, since the scaling and
    // its inverse cancel and must not change the result.
    const Case cases[] = {
        {"GEGLU", "ff_geglu", Act::GEGLU, false},
        {"GELU", "ff_gelu", Act::GELU, false},
        {"GELU, down-scaled output", "ff_gelu", Act::GELU, true},
        {"GEGLU, down-scaled output", "ff_geglu", Act::GEGLU, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Width 8 in, 6 out and an inner width of 8 * 4 = 32; the input below holds two batches of
        // five tokens.
        FeedForward ff(8, 6, 4, c.act, c.downscale, true);
        BlockParams p;
        p.init(ff, "ff");
        vx_test::fill_from_refs(p, "ff", c.tag);
        auto out                     = std::static_pointer_cast<Linear>(ff.blocks["net.2"]);
        out->force_prec_f32_backends = 1; // an owner's value is replaced on every forward

        HelperGraph  g(vx_test::helper_backend());
        ggml_tensor* y = ff.forward(&g.rc, g.f32(common_ref("ff.x"), 8, 5, 2));
        EXPECT_EQ(out->force_prec_f32_backends, VX_PREC_F32_VULKAN | VX_PREC_F32_ROCM);
        EXPECT_EQ(vx_test::extents(y), (std::vector<int64_t>{6, 5, 2, 1}));
        // GELU goes through the tensor library's half-precision table.
        EXPECT_TRUE(near(g.run(y), common_ref(std::string(c.tag) + ".y"), 3e-3));
        if (c.downscale) {
            // The 1/128 pre-scale of the output layer's input and its inverse.
            int pre = 0, post = 0;
            // The nodes are inspected after g.run has built the graph, and both scale operations
            // must be found in it exactly once.
            for (int i = 0; i < ggml_graph_n_nodes(g.graph()); ++i) {
                const ggml_tensor* n = ggml_graph_node(g.graph(), i);
                if (n->op == GGML_OP_SCALE) {
                    float s;
                    // ggml keeps operation parameters as raw integers, so the bytes of the first
                    // one are copied into a float. Both factors are powers of two and therefore
                    // exact, which allows comparing with ==; each match adds 1 to its counter.
                    std::memcpy(&s, n->op_params, sizeof(s));
                    pre += s == 0.0078125f;
                    post += s == 128.0f;
                }
            }
            EXPECT_EQ(pre, 1);
            EXPECT_EQ(post, 1);
        } else {
            // At scale 1 the output layer must add no scale operation at all, not even one that
            // multiplies by 1.
            EXPECT_EQ(g.count_ops(GGML_OP_SCALE), 0);
        }
    }
}

// Each row is split into the values (1, 2) and a gate pair. GELU maps a gate of 0 to 0, of 10 to
// about 10 and of -10 to about 0, so the rows become (0, 0), (10, 20) and (0, 0). With the halves
// exchanged the middle row would come out near (8.4, 19.5), so it shows the order.
TEST(FeedForwardForward, GegluGatesTheFirstHalfByTheGeluOfTheSecond) {
    // An identity projection exposes the activation: rows (1, 2, g, g).
    GEGLU       geglu(4, 2);
    BlockParams p;
    p.init(geglu, "g");
    // The projection has 4 inputs and 2 * 2 outputs, so its weight is square and the identity
    // passes each row through unchanged.
    p.set("g.proj.weight", {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1});
    p.set("g.proj.bias", {0, 0, 0, 0});
    HelperGraph  g(vx_test::helper_backend());
    ggml_tensor* y = geglu.forward(&g.rc, g.f32({1, 2, 0, 0, 1, 2, 10, 10, 1, 2, -10, -10}, 4, 3));
    EXPECT_TRUE(near(g.run(y), {0, 0, 10, 20, 0, 0}, 1e-3));
}

} // namespace
