// The Z-Image control branch: its block 0 and a network with the branch
// against the torch re-implementation of tests/fixtures/z_image/generate.py,
// the branch found in the catalogue (and the files it refuses), and the graph
// it adds: its cut points, hints joining after every other main layer,
// nothing without a control latent.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/graph/ggml_graph_cut.h"
#include "model/common/ggml_block/block_fixture.h"
#include "model/diffusion/z_image/z_image_control.h"
#include "model/diffusion/z_image/z_image_fixture.h"
#include "model/diffusion/z_image/z_image_model.h"
#include "support/fixture_values.h"

namespace {

using vx_test::fixture_values;
using vx_test::HelperGraph;
using vx_test::near;
using z_image_test::catalogue;
using z_image_test::ControlBranch;
using z_image_test::small_config;

// The static loads refs.bin on the first call and keeps it until the program ends, so later
// lookups read the same arrays without touching the disk again.
const std::vector<float>& control_ref(const std::string& name) {
    static const auto arrays = vx_test::read_reference_arrays(VX_TEST_FIXTURES_DIR "/z_image/refs.bin");
    return vx_test::reference_array(arrays, name);
}

// Width 64 in 4 query heads of 16 over 2 key/value heads, feed-forward 192.
std::shared_ptr<ZImage::ZImageControlTransformerBlock> control_small_block(bool before_proj, vx_test::BlockParams& p) {
    // The feed-forward width follows from the ratio and the rounding step: 64 * 8/3 is about
    // 170.7, and the next multiple of 32 is 192.
    auto block = std::make_shared<ZImage::ZImageControlTransformerBlock>(0, 64, 16, 4, 2, 32, 8.0f / 3.0f, 1e-5f, true,
                                                                         before_proj, true, 1e-6f);
    // This has to come before the loop, which walks p.tensors: the block's parameters are listed
    // there only once it has been initialised under "ctl".
    p.init(*block, "ctl");
    for (const auto& [name, t] : p.tensors) {
        // The weights are derived from a parameter's name and shape, so the reference only agrees
        // while both stay as they are; renaming a parameter changes its values.
        p.set(name, vx_test::fan_in_values(name, t->ne, ggml_n_dims(t)));
    }
    return block;
}

// (hint, stream) of the block for the fixture's inputs and a skip input.
std::pair<std::vector<float>, std::vector<float>> run_block(ZImage::ZImageControlTransformerBlock& block,
                                                            const std::string& skip_name) {
    std::vector<float> out[2];
    // A graph is run for one output, so the block is evaluated twice on the same named inputs:
    // pass 0 fetches the hint, pass 1 the stream. Both halves of the returned pair thus describe
    // one and the same evaluation.
    for (int k = 0; k < 2; k++) {
        HelperGraph g(vx_test::helper_backend());
        // The extents are width 64, 7 tokens and a batch of 2; the modulation input below has one
        // 64-wide vector per batch entry and no token axis.
        ggml_tensor* c     = g.f32(fixture_values("zimage.control_c", 64 * 7 * 2, -1.0, 1.0), 64, 7, 2);
        ggml_tensor* skip  = g.f32(fixture_values(skip_name, 64 * 7 * 2, -1.0, 1.0), 64, 7, 2);
        ggml_tensor* adaln = g.f32(fixture_values("zimage.adaln2", 64 * 2, -1.0, 1.0), 64, 2);
        ggml_tensor* pe    = g.f32(control_ref("pe"), 2, 2, 6, 7);
        auto [hint, stream] = block.forward(&g.rc, c, pe, skip, adaln);
        out[k]              = g.run(k == 0 ? hint : stream);
    }
    return {out[0], out[1]};
}

TEST(ZImageControl, BlockZeroWithInputProjectionMatchesTorch) {
    vx_test::BlockParams p;
    auto block = control_small_block(true, p);
    // The name is checked apart from the numbers, because checkpoints are matched by name and a
    // wrong one would otherwise show up only as differing values.
    EXPECT_EQ(p.tensors.count("ctl.before_proj.weight"), 1u);
    EXPECT_EQ(p.tensors.count("ctl.attention.norm_q.weight"), 1u);
    const auto [hint, stream] = run_block(*block, "zimage.control_skip");
    EXPECT_TRUE(near(hint, control_ref("control.hint"), 1e-4));
    EXPECT_TRUE(near(stream, control_ref("control.stream"), 1e-4));

    // Without "before_proj" the skip input is not read.
    vx_test::BlockParams q;
    auto plain = control_small_block(false, q);
    EXPECT_EQ(q.tensors.count("ctl.before_proj.weight"), 0u);
    // The two runs differ in nothing but the skip values, so hint and stream are compared for
    // exact equality; a tolerance could hide a small contribution of the skip input.
    EXPECT_EQ(run_block(*plain, "zimage.control_skip"), run_block(*plain, "zimage.other_skip"));
}

// The network at width 256 (8 heads of 32, 2 main layers, one block per
// refiner) of the torch model reference, with one control refiner block and
// one control layer, on a 9 x 9 latent, its 33-channel control latent and a
// 65-token caption: the three control passes and the hint after main layer 0.
TEST(ZImageControl, ModelWithItsControlBranchMatchesTorch) {
    // The overrides below must be complete before the catalogue is made, since it takes its shapes
    // from this config and the model is built from both. 8 heads of 32 give the width of 256.
    ZImage::ZImageConfig config = small_config(2, 1);
    config.head_dim             = 32;
    config.num_heads            = 8;
    config.num_kv_heads         = 8;
    config.in_channels          = 4;
    config.out_channels         = 4;
    // The three values are one control layer, one control refiner block and the marker. The
    // refiner count has to equal the config's, here 1, or the constructor throws.
    ZImage::ZImageModel model(config, catalogue(config, {1, 1, true}));
    // The test stops here if the branch is missing, as the loop over the control blocks would then
    // add nothing and the comparison would concern a plain network.
    ASSERT_TRUE(model.control_enabled);
    vx_test::BlockParams p;
    p.init(model, z_image_test::kPrefix);
    // The branch's parameters join p.tensors under their block names, without the network prefix.
    // This must precede the loop that sets values, which reaches only what is in the map.
    for (const auto& [name, block] : model.control_blocks) {
        block->get_param_tensors(p.tensors, name);
    }
    for (const auto& [name, t] : p.tensors) {
        p.set(name, vx_test::fan_in_values(name, t->ne, ggml_n_dims(t)));
    }
    HelperGraph g(vx_test::helper_backend());
    // The odd side of 9 exercises the patch padding: the 25 image tokens are 5 x 5 patches of side
    // 2, which span 10 x 10, and the result must be cut back to 9 x 9.
    ggml_tensor* x    = g.f32(fixture_values("zimage.latent", 9 * 9 * 4, -1.0, 1.0), 9, 9, 4, 1);
    ggml_tensor* hint = g.f32(fixture_values("zimage.control_latent", 9 * 9 * 33, -1.0, 1.0), 9, 9, 33, 1);
    ggml_tensor* t    = g.f32({0.625f}, 1);
    ggml_tensor* cap  = g.f32(fixture_values("zimage.caption", 32 * 65, -1.0, 1.0), 32, 65, 1);
    ggml_tensor* pe   = g.f32(control_ref("model.pe"), 2, 2, 16, 128); // 65 + 31 caption tokens, 25 + 7 image tokens
    // A strength other than 1 makes a hint that is added unscaled, or scaled twice, visible in the
    // result.
    ggml_tensor* y    = model.forward(&g.rc, x, t, cap, pe, {}, hint, 0.75f);
    ASSERT_NE(y, nullptr);
    EXPECT_EQ(vx_test::extents(y), (std::vector<int64_t>{9, 9, 4, 1}));
    EXPECT_TRUE(near(g.run(y), control_ref("model.control.y"), 1e-4));
}

TEST(ZImageControl, BranchIsFoundInTheCatalogue) {
    const ZImage::ZImageConfig config = small_config(2, 2);
    {
        SCOPED_TRACE("15 control layers and 2 control refiner blocks");
        ZImage::ZImageModel model(config, catalogue(config, {15, 2, true}));
        EXPECT_TRUE(model.control_enabled);
        EXPECT_EQ(model.control_num_layers, 15);
        EXPECT_EQ(model.control_num_refiner_layers, 2);
        // 15 control layers, 2 control refiner blocks and the one embedder make 18.
        EXPECT_EQ(model.control_blocks.size(), 18u);
        for (const auto& [name, block] : model.control_blocks) {
            // The cast gives null for the embedder, the one entry that is no control block. Any
            // other null is an error, and the assertion must stop there before the pointer is used
            // below.
            auto control = std::dynamic_pointer_cast<ZImage::ZImageControlTransformerBlock>(block);
            if (name == "control_all_x_embedder.2-1") {
                EXPECT_EQ(control, nullptr);
                continue;
            }
            ASSERT_NE(control, nullptr) << name;
            // Only the first block of each of the two chains carries the input projection; the
            // later ones must not have it.
            EXPECT_EQ(control->has_before_proj, name == "control_layers.0" || name == "control_noise_refiner.0")
                << name;
        }
        EXPECT_EQ(model.control_blocks.count("control_layers.14"), 1u);
        EXPECT_EQ(model.control_blocks.count("control_layers.15"), 0u);
    }
    {
        SCOPED_TRACE("control weights without the marker");
        // The control weights are all present here, yet without the marker the model must be built
        // as a plain one instead of throwing or keeping a partial branch.
        ZImage::ZImageModel model(config, catalogue(config, {2, 2, false}));
        EXPECT_FALSE(model.control_enabled);
        EXPECT_TRUE(model.control_blocks.empty());
        EXPECT_EQ(model.control_num_layers, 0);
    }

    struct Refusal {
        const char* what;
        ControlBranch branch;
        // Null leaves the catalogue as it is; otherwise an entry of this name is added to it.
        const char* extra_name;
        const char* message;
    };
    const Refusal refusals[] = {
        {"the marker without control layers", {0, 2, true}, nullptr, "control_num_layers > 0"},
        {"another refiner count", {2, 1, true}, nullptr, "control_num_refiner_layers == config.num_refiner_layers"},
        {"a block index beyond the bound", {2, 2, true}, "control_layers.5000.after_proj.weight",
         "control block index out of range in 'control_layers.5000.after_proj.weight'"},
        {"an index too long to read", {2, 2, true}, "control_noise_refiner.99999999999999999999.after_proj.weight",
         "control block index out of range"},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.what);
        TensorStorageMap entries = catalogue(config, r.branch);
        if (r.extra_name != nullptr) {
            const int64_t ne[1] = {256};
            entries[r.extra_name] = TensorStorage(r.extra_name, GGML_TYPE_F32, ne, 1, 0);
        }
        // Only std::runtime_error is caught. The 20-digit index exceeds 64 bits, and a
        // std::out_of_range escaping from a standard number parser is a logic_error, so it would
        // not count as a refusal here.
        try {
            ZImage::ZImageModel model(config, entries);
            ADD_FAILURE() << "not refused";
        } catch (const std::runtime_error& e) {
            // The expected text may be any part of the message, which is why the last case can
            // leave out the entry's name.
            EXPECT_NE(std::string(e.what()).find(r.message), std::string::npos) << e.what();
        }
    }
}

// The graph of a network of 30 main layers and 2 refiner blocks on a 4 x 4
// latent and a 7-token caption, parameters and nodes without data.
struct GraphShape {
    std::vector<std::string> cuts; // cut names in node order
    // Per cut name: the node's operation and that of its second source.
    std::map<std::string, std::pair<ggml_op, ggml_op>> ops;
    int nodes = 0;
};

// The entries must come from small_config(30, 2) as well, since the model is built with that
// config whatever the catalogue holds. Whether the branch exists depends on the entries, whether
// it is used on the control latent.
GraphShape build(const TensorStorageMap& entries, bool with_control_latent) {
    const ZImage::ZImageConfig config = small_config(30, 2);
    z_image_test::ForwardGraph graph;
    ggml_context* ctx = graph.ctx;
    ZImage::ZImageModel model(config, entries);
    model.init(ctx, entries, z_image_test::kPrefix);
    ggml_tensor* x    = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 4, 4, 16, 1);
    ggml_tensor* hint = with_control_latent ? ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 4, 4, 33, 1) : nullptr;
    ggml_tensor* out  = model.forward(&graph.rc, x, graph.t, graph.cap, graph.pe, {}, hint, 0.75f);
    GraphShape shape;
    // A refusal is recorded as a failure and an empty shape returned, so that the caller's checks
    // still run and no null tensor enters the graph.
    if (out == nullptr) {
        ADD_FAILURE() << "refused";
        return shape;
    }
    ggml_build_forward_expand(graph.gf, out);
    shape.nodes = ggml_graph_n_nodes(graph.gf);
    for (int i = 0; i < shape.nodes; i++) {
        ggml_tensor* node = ggml_graph_node(graph.gf, i);
        if (vx::ggml_graph_cut::is_graph_cut_tensor(node)) {
            // The names are copied into strings because the nodes belong to the local graph and
            // must not be referred to after the return.
            shape.cuts.push_back(node->name);
            // For a sum, the second source is the second addend, which is what tells a layer's own
            // sum from one with a scaled hint. A node without a second source is recorded as
            // GGML_OP_NONE.
            shape.ops[node->name] = {node->op, node->src[1] != nullptr ? node->src[1]->op : GGML_OP_NONE};
        }
    }
    return shape;
}

// The format is spelled out by hand, so a change to the cut names fails here. For group
// "z_image.layers.0" and name "txt_img" it gives "ggml_runner_cut:z_image.layers.0|txt_img|".
std::string cut(const std::string& group, const std::string& name) {
    return "ggml_runner_cut:" + group + "|" + name + "|";
}

TEST(ZImageControl, HintsJoinAfterEveryOtherMainLayer) {
    const ZImage::ZImageConfig config = small_config(30, 2);
    const GraphShape shape            = build(catalogue(config, {15, 2, true}), true);
    const std::set<std::string> cuts(shape.cuts.begin(), shape.cuts.end());
    EXPECT_EQ(cuts.count(cut("z_image.control.prelude", "control")), 1u);
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(cuts.count(cut("z_image.control.noise_refiner." + std::to_string(i), "control")), 1u) << i;
        EXPECT_EQ(cuts.count(cut("z_image.noise_refiner_hinted." + std::to_string(i), "img")), 1u) << i;
    }
    for (int i = 0; i < 15; i++) {
        EXPECT_EQ(cuts.count(cut("z_image.control.layers." + std::to_string(i), "control")), 1u) << i;
    }
    EXPECT_EQ(cuts.count(cut("z_image.control.layers.15", "control")), 0u);
    // Main layer i ends in the block's own sum (its gated feed-forward) or,
    // after layers 0, 2, ..., 28, in the sum with a scaled hint.
    for (int i = 0; i < 30; i++) {
        const auto it = shape.ops.find(cut("z_image.layers." + std::to_string(i), "txt_img"));
        ASSERT_NE(it, shape.ops.end()) << i;
        // The operation is checked first, because the second source means an addend only if the
        // node is a sum.
        ASSERT_EQ(it->second.first, GGML_OP_ADD) << i;
        // Control layer k serves main layer 2k: hint 0 joins after layer 0 and hint 14 after layer
        // 28, so 15 control layers span the 30 main layers.
        EXPECT_EQ(it->second.second == GGML_OP_SCALE, i % 2 == 0) << i;
    }
}

TEST(ZImageControl, WithoutAControlLatentTheGraphHasNoControlNodes) {
    const ZImage::ZImageConfig config = small_config(30, 2);
    const GraphShape loaded           = build(catalogue(config, {15, 2, true}), false);
    const GraphShape plain            = build(catalogue(config), false);
    // A refused graph leaves the count at 0, and two refusals would compare equal below; this
    // rules that out.
    EXPECT_GT(loaded.nodes, 0);
    EXPECT_EQ(loaded.nodes, plain.nodes);
    // The lists are compared in node order, so the cuts must agree in sequence as well as in name.
    EXPECT_EQ(loaded.cuts, plain.cuts);
    for (const std::string& name : loaded.cuts) {
        EXPECT_EQ(name.find("control"), std::string::npos) << name;
        EXPECT_EQ(name.find("hinted"), std::string::npos) << name;
    }
}

} // namespace
