// The Z-Image joint-transformer blocks: children and parameter shapes per
// switch, the feed-forward width rule, and attention (fused and split
// projections), feed-forward, the block (modulated per item, plain,
// modulated per token) and the final layer against the torch
// re-implementation of tests/fixtures/z_image/generate.py.

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "model/common/ggml_block/block_fixture.h"
#include "model/diffusion/z_image/z_image_blocks.h"
#include "support/fixture_values.h"

namespace {

using vx_test::BlockParams;
using vx_test::fixture_values;
using vx_test::HelperGraph;
using vx_test::near;

// Builds small Z-Image blocks, fills their weights with generated values and compares their
// forward passes with stored torch arrays to within 1e-4; the remaining tests check parameter
// shapes, the feed-forward width and the abort on a mismatched modulation input. A torch case
// creates a block, initialises BlockParams from it, calls seed, builds a graph on values from
// input() and compares the run with ref(). Weights and inputs are derived from names, so a renamed
// parameter or input no longer matches the stored arrays. The sizes are tied together: D = HD * H
// = 64, with two key/value heads for four query heads.
constexpr int64_t D = 64, HD = 16, H = 4, HKV = 2, L = 7;

// The static local reads the file once, at the first call, and keeps the arrays for all later
// tests.
const std::vector<float>& ref(const std::string& name) {
    static const auto arrays = vx_test::read_reference_arrays(VX_TEST_FIXTURES_DIR "/z_image/refs.bin");
    return vx_test::reference_array(arrays, name);
}

// Passes on only the extents and the dimension count, never the tensor's data, which is why seed
// can hand it a bare header copied on the stack.
std::vector<float> param_values(const std::string& name, const ggml_tensor* t) {
    return vx_test::fan_in_values(name, t->ne, ggml_n_dims(t));
}

// Every parameter from the generator under its own name; a split attention
// takes its projections from the rows of the fused one ("qkv", "out").
void seed(BlockParams& p) {
    // Each name starts as its own source. Only a name that ends in one of the split suffixes is
    // redirected to the fused tensor, so a block with fused projections goes through this loop
    // unchanged.
    for (const auto& [name, t] : p.tensors) {
        std::string source = name;
        int64_t row_begin  = 0;
        // The fused matrix stacks its rows as query, key, value. With HD = 16, H = 4 and HKV = 2,
        // the query takes rows 0 to 63, the key 64 to 95 and the value 96 to 127.
        for (const auto& [split, fused, first_row] :
             std::vector<std::tuple<std::string, std::string, int64_t>>{{"to_q.weight", "qkv.weight", 0},
                                                                         {"to_k.weight", "qkv.weight", HD * H},
                                                                         {"to_v.weight", "qkv.weight", HD * (H + HKV)},
                                                                         {"to_out.0.weight", "out.weight", 0}}) {
            const size_t at = name.find(split);
            // The suffix must end the name. The part before it is kept, so
            // "blk.attention.to_k.weight" becomes "blk.attention.qkv.weight" and stays within the
            // same block.
            if (at != std::string::npos && at + split.size() == name.size()) {
                source    = name.substr(0, at) + fused;
                row_begin = first_row;
            }
        }
        if (source == name) {
            p.set(name, param_values(name, t));
            continue;
        }
        // The generator needs the extents of the whole fused matrix, not those of the slice: 16 *
        // (4 + 2 * 2) = 128 rows for "qkv", and D = 64 for "out", where the slice is the complete
        // matrix.
        const int64_t rows = source.find("qkv") != std::string::npos ? HD * (H + 2 * HKV) : D;
        // A copy of the header carries the fused row count; changing t itself would corrupt the
        // block's real parameter.
        ggml_tensor shape  = *t;
        shape.ne[1]        = rows;
        const std::vector<float> all = param_values(source, &shape);
        // ne[0] is the row length, so whole rows are contiguous and a row range is a plain slice.
        // For to_k it runs from 64 * 64 = 4096 up to (64 + 32) * 64 = 6144 of 8192 values.
        p.set(name, std::vector<float>(all.begin() + row_begin * t->ne[0],
                                       all.begin() + (row_begin + t->ne[1]) * t->ne[0]));
    }
}

// The count must be the product of the extents then given to g.f32, for example 64 * 7 * 2 = 896
// for two items.
std::vector<float> input(const std::string& name, int64_t count) {
    return fixture_values(name, count, -1.0, 1.0);
}

// ggml_n_dims leaves out trailing extents of 1, so a norm weight appears as {3840} and not as
// {3840, 1, 1, 1}.
std::map<std::string, std::vector<int64_t>> shapes(const BlockParams& p) {
    std::map<std::string, std::vector<int64_t>> out;
    for (const auto& [name, t] : p.tensors) {
        out[name] = std::vector<int64_t>(t->ne, t->ne + ggml_n_dims(t));
    }
    return out;
}

// The width multiple of 32 gives a feed-forward width of 192 here. Query/key norms and norm
// weights are on, so the callers vary only the modulation.
ZImage::JointTransformerBlock small_block(bool modulation, bool split = false) {
    return ZImage::JointTransformerBlock(0, D, HD, H, HKV, 32, 8.0f / 3.0f, 1e-5f, true, modulation, true, split,
                                         1e-6f);
}

// ---- construction ------------------------------------------------------------------------

TEST(ZImageBlocks, FeedForwardWidthRule) {
    struct Case {
        int64_t hidden, multiple_of;
        float multiplier;
        int64_t want;
    };
    const Case cases[] = {
        {3840, 256, 8.0f / 3.0f, 10240}, // the released network
        {64, 32, 8.0f / 3.0f, 192},      // 170 rounded up
        {100, 32, 0.0f, 128},            // no multiplier: the hidden width, rounded up
        {96, 32, -1.0f, 96},
        {2560, 256, 4.0f, 10240},
    };
    // The product is cut to an integer and then raised to the next multiple: 64 * 8/3 gives 170,
    // then 6 * 32 = 192. A multiplier of zero or below leaves the hidden width as the start, and
    // 96, already a multiple of 32, stays 96.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hidden);
        EXPECT_EQ(ZImage::FeedForward::inner_width(c.hidden, c.multiple_of, c.multiplier), c.want);
    }
}

TEST(ZImageBlocks, ChildrenFollowTheSwitches) {
    using Shapes = std::map<std::string, std::vector<int64_t>>;
    // These do not depend on the head layout or on modulation. w1 and w3 widen 3840 to 10240 and
    // w2 narrows it back; the extents are in ggml order, input width first.
    const Shapes common = {
        {"b.attention_norm1.weight", {3840}},    {"b.attention_norm2.weight", {3840}},
        {"b.ffn_norm1.weight", {3840}},          {"b.ffn_norm2.weight", {3840}},
        {"b.feed_forward.w1.weight", {3840, 10240}}, {"b.feed_forward.w2.weight", {10240, 3840}},
        {"b.feed_forward.w3.weight", {3840, 10240}},
    };
    struct Case {
        const char* what;
        bool qk_norm, modulation, affine, split;
        Shapes extra;
        std::vector<const char*> absent;
    };
    const Case cases[] = {
        {"the released main block", true, true, true, false,
         {{"b.attention.qkv.weight", {3840, 11520}},
          {"b.attention.out.weight", {3840, 3840}},
          {"b.attention.q_norm.weight", {128}},
          {"b.attention.k_norm.weight", {128}},
          {"b.adaLN_modulation.0.weight", {256, 15360}},
          {"b.adaLN_modulation.0.bias", {15360}}},
         {}},
        {"split projections over fewer key/value heads, without modulation", true, false, true, true,
         {{"b.attention.to_q.weight", {3840, 3840}},
          {"b.attention.to_k.weight", {3840, 128 * 6}},
          {"b.attention.to_v.weight", {3840, 128 * 6}},
          {"b.attention.to_out.0.weight", {3840, 3840}},
          {"b.attention.q_norm.weight", {128}},
          {"b.attention.k_norm.weight", {128}}},
         {}},
        {"no q/k norm and norms without weights", false, true, false, false,
         {{"b.attention.qkv.weight", {3840, 11520}},
          {"b.attention.out.weight", {3840, 3840}},
          {"b.adaLN_modulation.0.weight", {256, 15360}},
          {"b.adaLN_modulation.0.bias", {15360}}},
         {"b.attention_norm1.weight", "b.attention_norm2.weight", "b.ffn_norm1.weight", "b.ffn_norm2.weight"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // With 30 key/value heads the fused projection has 128 * (30 + 2 * 30) = 11520 rows; with
        // 6, the split key and value have 128 * 6 = 768 rows each.
        const int64_t kv = c.split ? 6 : 30;
        ZImage::JointTransformerBlock block(7, 3840, 128, 30, kv, 256, 8.0f / 3.0f, 1e-5f, c.qk_norm, c.modulation,
                                            c.affine, c.split, 1e-6f);
        BlockParams p;
        // The parameters are only declared and listed; no values are set and no graph is run.
        block.init(p.ctx(), p.catalogue, "b");
        block.get_param_tensors(p.tensors, "b");
        Shapes want = common;
        want.insert(c.extra.begin(), c.extra.end());
        for (const char* name : c.absent) {
            want.erase(name);
        }
        // Comparing the whole maps makes a surplus parameter fail as well as a missing one.
        EXPECT_EQ(shapes(p), want);
        // static_pointer_cast does no check at run time, so the child names must keep referring to
        // these types.
        auto w2 = std::static_pointer_cast<Linear>(
            std::static_pointer_cast<ZImage::FeedForward>(block.blocks["feed_forward"])->blocks["w2"]);
        // 1/128 is a power of two and therefore exact in float, which allows a comparison without
        // tolerance.
        EXPECT_EQ(w2->scale, 1.0f / 128.0f);
    }

    // A patch of 2 with 16 channels needs 2 * 2 * 16 = 64 outputs per token, and the modulation
    // gives one value per hidden channel.
    ZImage::FinalLayer final_layer(3840, 2, 16);
    BlockParams p;
    final_layer.init(p.ctx(), p.catalogue, "f");
    final_layer.get_param_tensors(p.tensors, "f");
    EXPECT_EQ(shapes(p), (Shapes{{"f.linear.weight", {3840, 64}},
                                 {"f.linear.bias", {64}},
                                 {"f.adaLN_modulation.1.weight", {256, 3840}},
                                 {"f.adaLN_modulation.1.bias", {3840}}}));
    // The shape map drops the types, so this one is checked separately.
    EXPECT_EQ(p.tensors.at("f.linear.weight")->type, GGML_TYPE_F32);
}

// ---- against torch -----------------------------------------------------------------------

TEST(ZImageBlocks, AttentionFusedAndSplitMatchTorch) {
    // Both layouts are held to the same reference array. That works because seed cuts the split
    // projections out of the matrix the fused layout uses.
    for (bool split : {false, true}) {
        SCOPED_TRACE(split ? "split projections" : "fused projection");
        ZImage::JointAttention attention(D, HD, H, HKV, true, true, split, 1e-6f);
        BlockParams p;
        p.init(attention, "blk");
        seed(p);
        HelperGraph g(vx_test::helper_backend());
        ggml_tensor* pe = g.f32(ref("pe"), 2, 2, 6, L);
        ggml_tensor* y  = attention.forward(&g.rc, g.f32(input("zimage.x2", D * L * 2), D, L, 2), pe, nullptr);
        EXPECT_EQ(vx_test::extents(y), (std::vector<int64_t>{D, L, 2, 1}));
        EXPECT_TRUE(near(g.run(y), ref("attention.y"), 1e-4));
    }
}

TEST(ZImageBlocks, FeedForwardMatchesTorch) {
    ZImage::FeedForward ffn(D, D, 32, 8.0f / 3.0f);
    BlockParams p;
    p.init(ffn, "blk");
    seed(p);
    HelperGraph g(vx_test::helper_backend());
    ggml_tensor* y = ffn.forward(&g.rc, g.f32(input("zimage.x2", D * L * 2), D, L, 2));
    EXPECT_TRUE(near(g.run(y), ref("feed_forward.y"), 1e-4));
    auto w2 = std::static_pointer_cast<Linear>(ffn.blocks["w2"]);
    // Losing this flag would change neither the parameter names nor the shapes, so it is read from
    // the child itself.
    EXPECT_EQ(w2->force_prec_f32_backends, VX_PREC_F32_VULKAN | VX_PREC_F32_ROCM);
}

TEST(ZImageBlocks, BlockMatchesTorch) {
    struct Case {
        const char* what;
        bool modulation;
        int64_t batch;
        const char* adaln;
        std::vector<int64_t> adaln_ne;
        const char* want;
    };
    // Per item, the modulation input has one row for each batch entry, {64, 2}; per token, it has
    // one row for each of the seven tokens of a single item, {64, 7, 1}.
    const Case cases[] = {
        {"modulated per item", true, 2, "zimage.adaln2", {D, 2}, "block.modulated.y"},
        {"plain", false, 2, nullptr, {}, "block.plain.y"},
        {"modulated per token", true, 1, "zimage.adaln_tokens", {D, L, 1}, "block.per_token.y"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ZImage::JointTransformerBlock block = small_block(c.modulation);
        BlockParams p;
        p.init(block, "blk");
        seed(p);
        // The modulation weight may exist only when the switch is on; a plain block must not ask a
        // checkpoint for it.
        EXPECT_EQ(p.tensors.count("blk.adaLN_modulation.0.weight"), c.modulation ? 1u : 0u);
        HelperGraph g(vx_test::helper_backend());
        ggml_tensor* pe    = g.f32(ref("pe"), 2, 2, 6, L);
        // Any batch other than 2 reads "zimage.x1", so a case with a new batch size needs its own
        // input name here.
        const std::string x_name = c.batch == 2 ? "zimage.x2" : "zimage.x1";
        ggml_tensor* x     = g.f32(input(x_name, D * L * c.batch), D, L, c.batch);
        // Stays null for the plain block, which aborts when it is given a modulation input.
        ggml_tensor* adaln = nullptr;
        if (c.adaln != nullptr) {
            int64_t count = 1;
            for (int64_t e : c.adaln_ne) {
                count *= e;
            }
            const std::vector<int64_t>& ne = c.adaln_ne;
            adaln = g.f32(input(c.adaln, count), ne[0], ne[1], ne.size() > 2 ? ne[2] : 1);
            if (ne.size() == 2) {
                adaln = ggml_reshape_2d(g.ctx(), adaln, ne[0], ne[1]);
            }
        }
        ggml_tensor* y = block.forward(&g.rc, x, pe, nullptr, adaln);
        EXPECT_EQ(vx_test::extents(y), (std::vector<int64_t>{D, L, c.batch, 1}));
        EXPECT_TRUE(near(g.run(y), ref(c.want), 1e-4));
    }
}

TEST(ZImageBlocks, FinalLayerMatchesTorch) {
    ZImage::FinalLayer final_layer(D, 2, 3);
    BlockParams p;
    p.init(final_layer, "blk");
    seed(p);
    HelperGraph g(vx_test::helper_backend());
    ggml_tensor* c = ggml_reshape_2d(g.ctx(), g.f32(input("zimage.adaln2", D * 2), D, 2), D, 2);
    ggml_tensor* y = final_layer.forward(&g.rc, g.f32(input("zimage.x2", D * L * 2), D, L, 2), c);
    // Each token yields a patch of 2 * 2 * 3 = 12 values.
    EXPECT_EQ(vx_test::extents(y), (std::vector<int64_t>{12, L, 2, 1}));
    EXPECT_TRUE(near(g.run(y), ref("final_layer.y"), 1e-4));
}

TEST(ZImageBlocksDeathTest, ModulationInputMustMatchTheSwitch) {
    // In this style the child process runs the test again from its start, so everything before
    // EXPECT_DEATH must be repeatable.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (bool modulation : {true, false}) {
        SCOPED_TRACE(modulation ? "modulated without input" : "plain with input");
        ZImage::JointTransformerBlock block = small_block(modulation);
        BlockParams p;
        p.init(block, "blk");
        // The weights are not seeded: the check fires while forward builds the graph, before any
        // value matters.
        HelperGraph g(vx_test::helper_backend());
        ggml_tensor* pe    = g.f32(ref("pe"), 2, 2, 6, L);
        ggml_tensor* x     = g.f32(input("zimage.x1", D * L), D, L, 1);
        // Chosen to be wrong for the switch: nothing for the modulated block, one row for the
        // plain one.
        ggml_tensor* adaln = modulation ? nullptr : g.f32(input("zimage.adaln2", D), D, 1);
        // The pattern is matched against the text of the failed condition, so renaming adaln_input
        // in the block breaks this test.
        EXPECT_DEATH(block.forward(&g.rc, x, pe, nullptr, adaln),
                     modulation ? "adaln_input != nullptr" : "adaln_input == nullptr");
    }
}

} // namespace
