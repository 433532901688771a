// The normalisation layers: F32 parameters by their flags, outputs against
// torch, and the weight adapter's patches of weight and bias.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "model/common/ggml_block/block_fixture.h"
#include "model/common/ggml_block/recording_adapter.h"

namespace {

using vx_test::BlockParams;
using vx_test::block_ref;
using vx_test::HelperGraph;
using vx_test::near;
using vx_test::RecordingAdapter;

// Used as it stands for plain outputs and doubled in the adapter test, whose outputs can be twice
// as large.
constexpr double kNormTol = 1e-5;

// Maps each tensor name to its extents and checks the type on the way. ggml_n_dims leaves out
// trailing extents of 1, so a vector of 16 is listed as {16} and not with four numbers.
std::map<std::string, std::vector<int64_t>> f32_params(const BlockParams& p) {
    std::map<std::string, std::vector<int64_t>> out;
    for (const auto& [name, t] : p.tensors) {
        EXPECT_EQ(t->type, GGML_TYPE_F32) << name;
        out[name] = std::vector<int64_t>(t->ne, t->ne + ggml_n_dims(t));
    }
    return out;
}

TEST(NormInit, ParametersAreF32AndFollowTheFlags) {
    using Shapes = std::map<std::string, std::vector<int64_t>>;
    // The block is built by a function so that each case gets a fresh one. An empty want means
    // that no parameter may be created.
    struct Case {
        const char*                               what;
        std::function<std::shared_ptr<GGMLBlock>()> make;
        Shapes                                    want;
    };
    // Switching affine off wins over asking for a bias: that LayerNorm ends up with no parameters.
    const Case cases[] = {
        {"LayerNorm", [] { return std::make_shared<LayerNorm>(16); }, {{"n.weight", {16}}, {"n.bias", {16}}}},
        {"LayerNorm without bias", [] { return std::make_shared<LayerNorm>(16, 1e-5f, true, false); },
         {{"n.weight", {16}}}},
        {"LayerNorm without affine, bias asked", [] { return std::make_shared<LayerNorm>(16, 1e-6f, false, true); }, {}},
        {"RMSNorm", [] { return std::make_shared<RMSNorm>(24); }, {{"n.weight", {24}}}},
        {"RMSNorm without affine", [] { return std::make_shared<RMSNorm>(24, 1e-6f, false); }, {}},
        {"GroupNorm", [] { return std::make_shared<GroupNorm>(4, 8, 1e-5f); }, {{"n.weight", {8}}, {"n.bias", {8}}}},
        {"GroupNorm without affine", [] { return std::make_shared<GroupNorm>(4, 8, 1e-5f, false); }, {}},
        {"GroupNorm32", [] { return std::make_shared<GroupNorm32>(320); }, {{"n.weight", {320}}, {"n.bias", {320}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        BlockParams p;
        // The catalogue's types do not matter.
        p.add("n.weight", GGML_TYPE_F16, {16});
        // Both entries are present for every block, with 16 elements even where the block has 8,
        // 24 or 320. The shapes must therefore come from the constructor, and an entry alone must
        // not create a bias.
        p.add("n.bias", GGML_TYPE_BF16, {16});
        auto block = c.make();
        p.init(*block, "n");
        EXPECT_EQ(f32_params(p), c.want);
        std::map<ggml_tensor*, ggml_op> ops;
        block->get_param_tensor_ops(ops);
        EXPECT_TRUE(ops.empty());
    }
    GroupNorm32 gn(320);
    EXPECT_EQ(gn.num_groups, 32);
    EXPECT_EQ(gn.eps, 1e-6f);
    EXPECT_TRUE(gn.affine);
}

// One normalisation with its fixture arrays: input extents, reference name.
struct NormCase {
    // One row serves both forward tests, with and without an adapter.
    const char*                                                            what;
    std::function<std::shared_ptr<GGMLBlock>()>                           make;
    // Listed with the weight first, since the adapter test expects the patches in exactly this
    // order.
    std::vector<std::string>                                               params; // fixture arrays, by local name
    std::string                                                            x, ref;
    // Three or four extents in ggml order; the callers fill a missing fourth with 1.
    std::vector<int64_t>                                                   ne;
};

ggml_tensor* forward(GGMLBlock& block, GGMLRunnerContext* ctx, ggml_tensor* x) {
    // GroupNorm is tried first and called through its own type; other blocks go through
    // UnaryBlock. The reference cast throws std::bad_cast for a block that is neither.
    if (auto* group = dynamic_cast<GroupNorm*>(&block)) {
        return group->forward(ctx, x);
    }
    return dynamic_cast<UnaryBlock&>(block).forward(ctx, x);
}

std::vector<NormCase> norm_cases() {
    // For images the third extent is the channel count, so it must match the block: 8 channels in
    // 4 groups make 2 per group.
    const std::vector<int64_t> rows = {16, 2, 3}, image = {5, 3, 8, 2};
    return {
        {"LayerNorm", [] { return std::make_shared<LayerNorm>(16); }, {"weight", "bias"}, "layer_norm.x",
         "layer_norm.affine", rows},
        {"LayerNorm without bias", [] { return std::make_shared<LayerNorm>(16, 1e-5f, true, false); }, {"weight"},
         "layer_norm.x", "layer_norm.no_bias", rows},
        {"LayerNorm without affine", [] { return std::make_shared<LayerNorm>(16, 1e-5f, false, true); }, {},
         "layer_norm.x", "layer_norm.plain", rows},
        {"RMSNorm", [] { return std::make_shared<RMSNorm>(16, 1e-6f); }, {"weight"}, "rms_norm.x", "rms_norm.affine",
         rows},
        {"RMSNorm without affine", [] { return std::make_shared<RMSNorm>(16, 1e-6f, false); }, {}, "rms_norm.x",
         "rms_norm.plain", rows},
        {"GroupNorm", [] { return std::make_shared<GroupNorm>(4, 8, 1e-5f); }, {"weight", "bias"}, "group_norm.x",
         "group_norm.affine", image},
        {"GroupNorm without affine", [] { return std::make_shared<GroupNorm>(4, 8, 1e-5f, false); }, {},
         "group_norm.x", "group_norm.plain", image},
        {"GroupNorm32 over 64 channels", [] { return std::make_shared<GroupNorm32>(64); }, {"weight", "bias"},
         "group_norm32.x", "group_norm32.y", {3, 2, 64, 1}},
    };
}

std::string fixture_name(const NormCase& c, const std::string& local) {
    // Replaces the final letter of the input's name: "layer_norm.x" becomes "layer_norm.w" or
    // "layer_norm.b". Variants with the same input thus share their weight and bias arrays.
    return c.x.substr(0, c.x.size() - 1) + (local == "weight" ? "w" : "b");
}

TEST(NormForward, MatchesTorch) {
    for (const NormCase& c : norm_cases()) {
        SCOPED_TRACE(c.what);
        BlockParams p;
        auto        block = c.make();
        p.init(*block, "n");
        // Blocks without affine have an empty list and run without any values being set.
        for (const auto& local : c.params) {
            p.set("n." + local, block_ref(fixture_name(c, local)));
        }
        HelperGraph  g(vx_test::helper_backend());
        ggml_tensor* y = forward(*block, &g.rc, g.f32(block_ref(c.x), c.ne[0], c.ne[1], c.ne[2], c.ne.size() > 3 ? c.ne[3] : 1));
        EXPECT_EQ(vx_test::extents(y)[0], c.ne[0]);
        // The case is picked by its description, so changing that text silently drops this check.
        if (std::string(c.what) == "RMSNorm without affine") {
            EXPECT_EQ(y->op, GGML_OP_RMS_NORM); // the bare normalisation node
        }
        EXPECT_TRUE(near(g.run(y), block_ref(c.ref), kNormTol));
    }
}

TEST(NormAdapter, WeightThenBiasPatchedUnderTheBlocksPrefix) {
    for (bool patches : {true, false}) {
        for (const NormCase& c : norm_cases()) {
            // Without parameters there is nothing to patch, and the adapter would have no calls to
            // compare.
            if (c.params.empty()) {
                continue;
            }
            SCOPED_TRACE(std::string(c.what) + (patches ? ", adapter with differences" : ", adapter without"));
            BlockParams p;
            auto        root        = std::make_shared<GGMLBlock>();
            // The dot belongs to the child's key. Under "model" the full names become
            // "model.blk.0.weight" and "model.blk.0.bias".
            root->blocks["blk.0"]   = c.make();
            p.init(*root, "model");
            for (const auto& local : c.params) {
                p.set("model.blk.0." + local, block_ref(fixture_name(c, local)));
            }
            auto adapter     = std::make_shared<RecordingAdapter>();
            // When false, the calls must still arrive in the same order, but the output has to
            // equal the unpatched reference.
            adapter->patches = patches;
            HelperGraph g(vx_test::helper_backend());
            g.rc.weight_adapter = adapter;
            ggml_tensor* y      = forward(*root->blocks["blk.0"], &g.rc,
                                          g.f32(block_ref(c.x), c.ne[0], c.ne[1], c.ne[2], c.ne.size() > 3 ? c.ne[3] : 1));
            std::vector<std::string> want;
            for (const auto& local : c.params) {
                want.push_back("patch_weight model.blk.0." + local);
            }
            ASSERT_EQ(adapter->order(), want);
            for (size_t i = 0; i < c.params.size(); ++i) {
                // The adapter must be given the block's own parameter tensor, not a reshaped or
                // converted one.
                EXPECT_EQ(adapter->calls[i].in, p.at("model.blk.0." + c.params[i]));
            }
            // Doubled weight and bias double the affine output.
            auto want_y = block_ref(c.ref);
            for (float& v : want_y) {
                // The output is normalised * weight + bias. With 0.5, 3 and 1 it is 2.5; doubling
                // weight and bias gives 0.5 * 6 + 2 = 5. Blocks without a bias double as well.
                v *= patches ? 2.0f : 1.0f;
            }
            EXPECT_TRUE(near(g.run(y), want_y, 2 * kNormTol));
        }
    }
}

} // namespace
