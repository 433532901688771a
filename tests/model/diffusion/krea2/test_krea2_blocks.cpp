// The Krea2 norm, attention, SwiGLU and modulation-offset blocks: parameter
// names and widths, the refusal of head counts that do not divide, the norm,
// the grouped-query attention and the SwiGLU against the torch
// re-implementation of tests/fixtures/krea2_blocks/generate.py, and the
// weight adapter's reach into the norm scales and the modulation offsets.

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "model/common/ggml_block/recording_adapter.h"
#include "model/diffusion/krea2/krea2_blocks.h"
#include "model/diffusion/krea2/krea2_blocks_fixture.h"
#include "model/diffusion/krea2/krea2_modulation.h"

namespace {

using krea2_test::input;
using krea2_test::ref;
using krea2_test::seed;
using vx_test::BlockParams;
using vx_test::HelperGraph;
using vx_test::near;
using Shapes = std::map<std::string, std::vector<int64_t>>;

// Takes the blocks one at a time, from parameter construction to computed values. Construction
// tests initialise a block in a context without storage and compare the extents that param_shapes
// collects. Value tests initialise the parameters, seed them by name, run a small graph, and
// compare the result with stored references or with host_norm, a separate double-precision
// formula. Adapter tests hang blocks under a plain root to give them nested names, then check
// which names a recording adapter is asked for and how its patches change the output.
constexpr int64_t D = 64, H = 8, HKV = 2, L = 5;
// Passed to the blocks and also used by host_norm, so both sides of a comparison divide by the
// same quantity.
constexpr float   EPS = 1e-5f;

// The parameters of `block` initialised under "b" from `catalogue`, without storage.
Shapes param_shapes(GGMLBlock& block, const TensorStorageMap& catalogue = {}) {
    // The context holds only tensor descriptors, with room for 64 of them; a block with more
    // parameters needs a larger budget.
    ggml_context* ctx = ggml_init({ggml_tensor_overhead() * 64, nullptr, true});
    block.init(ctx, catalogue, "b");
    std::map<std::string, ggml_tensor*> tensors;
    block.get_param_tensors(tensors, "b");
    Shapes out;
    for (const auto& [name, t] : tensors) {
        // ggml_n_dims ignores trailing extents of 1, so a tensor [N, 1] would be listed as {N}.
        out[name] = std::vector<int64_t>(t->ne, t->ne + ggml_n_dims(t));
        EXPECT_EQ(t->type, GGML_TYPE_F32) << name;
    }
    // The extents have been copied out by now; the tensors themselves disappear with the context.
    ggml_free(ctx);
    return out;
}

// x / rms(x) · (1 + factor · scale) over rows of `dim`, in double.
std::vector<float> host_norm(const std::vector<float>& x, const std::vector<float>& scale, double factor) {
    // The row width is taken from the scale, so x must consist of whole rows, and an empty scale
    // would keep the outer loop from advancing.
    const size_t       dim = scale.size();
    std::vector<float> y(x.size());
    for (size_t r = 0; r < x.size(); r += dim) {
        double sum = 0.0;
        for (size_t i = 0; i < dim; ++i) {
            sum += double(x[r + i]) * x[r + i];
        }
        // Epsilon is added to the mean square before the root, so a row of zeros stays zero
        // instead of dividing by zero. For a row {3, 4} the mean square is 12.5 and the inverse
        // about 0.283, giving roughly {0.85, 1.13} at scale zero.
        const double inv = 1.0 / std::sqrt(sum / double(dim) + EPS);
        for (size_t i = 0; i < dim; ++i) {
            y[r + i] = static_cast<float>(x[r + i] * inv * (1.0 + factor * scale[i]));
        }
    }
    return y;
}

// ---- construction ------------------------------------------------------------------------

TEST(KreaBlocks, ParameterNamesAndWidthsOfTheReleasedSizes) {
    struct AttentionCase {
        int64_t dim, heads, kv_heads, kv_width;
    };
    // Both sizes have heads of 128 channels (6144 / 48 and 2560 / 20), which is why the two norm
    // scales hold 128 values. The key/value width is that head width times the key/value heads: 12
    // x 128 = 1536 and 20 x 128 = 2560.
    for (const AttentionCase& c : {AttentionCase{6144, 48, 12, 1536}, AttentionCase{2560, 20, 20, 2560}}) {
        SCOPED_TRACE(c.dim);
        Krea2::KreaAttention attention(c.dim, c.heads, c.kv_heads, EPS);
        EXPECT_EQ(param_shapes(attention), (Shapes{{"b.wq.weight", {c.dim, c.dim}},
                                                   {"b.wk.weight", {c.dim, c.kv_width}},
                                                   {"b.wv.weight", {c.dim, c.kv_width}},
                                                   {"b.gate.weight", {c.dim, c.dim}},
                                                   {"b.wo.weight", {c.dim, c.dim}},
                                                   {"b.qknorm.qnorm.scale", {128}},
                                                   {"b.qknorm.knorm.scale", {128}}}));
    }
    struct SwiGLUCase {
        int64_t dim, multiplier, hidden;
    };
    // The hidden widths agree with two thirds of dim, truncated, times the multiplier, rounded up
    // to a multiple of 128. For 2560 that is 1706, then 6824, then 6912.
    for (const SwiGLUCase& c : {SwiGLUCase{2560, 4, 6912}, SwiGLUCase{6144, 4, 16384}, SwiGLUCase{64, 162, 6912},
                                SwiGLUCase{96, 4, 256}}) {
        SCOPED_TRACE(c.dim);
        Krea2::KreaSwiGLU swiglu(c.dim, c.multiplier);
        EXPECT_EQ(param_shapes(swiglu), (Shapes{{"b.gate.weight", {c.dim, c.hidden}},
                                                {"b.up.weight", {c.dim, c.hidden}},
                                                {"b.down.weight", {c.hidden, c.dim}}}));
    }
    Krea2::KreaDoubleSharedModulation mod(6144);
    // The shared modulation keeps its 6 x 6144 = 36864 offsets in one flat vector, while the final
    // one stores two rows of 6144.
    EXPECT_EQ(param_shapes(mod), (Shapes{{"b.lin", {36864}}}));
    Krea2::KreaFinalModulation final_mod(6144);
    EXPECT_EQ(param_shapes(final_mod), (Shapes{{"b.lin", {6144, 2}}}));
}

TEST(KreaBlocks, HeadCountsThatDoNotDivideAreRefusedNamingTheTensor) {
    struct Case {
        int64_t     dim, heads, kv_heads;
        const char* stored;  // a stored projection [64, 20], or null
        const char* tensor;  // null: accepted
    };
    // Refusals follow from the head width dim / heads. With 64 channels in 8 heads it is 8, so two
    // key/value heads need 16 outputs and a stored width of 20 fails. With 40 channels in 2 heads
    // it is 20, which a single key/value head matches exactly.
    const Case cases[] = {
        {64, 6, 2, nullptr, "b.wq.weight"},  // 64 channels do not split into 6 heads
        {64, 0, 0, nullptr, "b.wq.weight"},
        {64, 8, 3, nullptr, "b.wk.weight"},  // 8 query heads do not split into 3 groups
        {64, 8, 0, nullptr, "b.wk.weight"},
        {64, 8, 16, nullptr, "b.wk.weight"}, // more key/value heads than query heads
        {64, 8, 2, "b.wv.weight", "b.wv.weight"}, // 20 is not 2 heads of 8, nor whole heads
        {64, 8, 2, "b.wq.weight", "b.wq.weight"},
        {64, 8, 2, nullptr, nullptr},
        {64, 8, 8, nullptr, nullptr},
        {40, 2, 1, "b.wk.weight", nullptr}, // one key/value head of 20
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.dim) + ": " + std::to_string(c.heads) + " / " + std::to_string(c.kv_heads) +
                     (c.stored != nullptr ? std::string(", stored ") + c.stored : std::string()));
        TensorStorageMap catalogue;
        if (c.stored != nullptr) {
            catalogue[c.stored] = vx_test::storage(c.stored, GGML_TYPE_F32, {c.dim, 20});
        }
        // Construction stays outside the try block, so impossible counts, zero heads included,
        // must get through the constructor and be refused during initialisation.
        Krea2::KreaAttention attention(c.dim, c.heads, c.kv_heads, EPS);
        if (c.tensor == nullptr) {
            EXPECT_NO_THROW(param_shapes(attention, catalogue));
            continue;
        }
        try {
            param_shapes(attention, catalogue);
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& e) {
            // Searching backwards from position 0 can match only at the start, so this requires
            // the message to begin with the tensor's name and a colon.
            EXPECT_EQ(std::string(e.what()).rfind(std::string(c.tensor) + ":", 0), 0u) << e.what();
        }
    }
}

// ---- against torch -----------------------------------------------------------------------

TEST(KreaBlocks, NormScalesByOnePlusScaleAndZeroScaleIsAPlainRMSNorm) {
    Krea2::KreaRMSNorm norm(D, EPS);
    BlockParams        p;
    p.init(norm, "blk");
    seed(p);
    const std::vector<float> x = input("krea2.x", D * L * 2);
    {
        HelperGraph g(vx_test::helper_backend());
        EXPECT_TRUE(near(g.run(norm.forward(&g.rc, g.f32(x, D, L, 2))), ref("norm.y"), 1e-5));
    }
    const std::vector<float> zeros(D, 0.0f);
    // The parameter is overwritten after the first graph has finished; the new graph below then
    // computes with the zeros.
    p.set("blk.scale", zeros);
    HelperGraph g(vx_test::helper_backend());
    EXPECT_TRUE(near(g.run(norm.forward(&g.rc, g.f32(x, D, L, 2))), host_norm(x, zeros, 0.0), 1e-5));
}

TEST(KreaBlocks, GroupedQueryAttentionWithAndWithoutRotaryTableMatchesTorch) {
    for (bool rotary : {true, false}) {
        SCOPED_TRACE(rotary ? "rotary table" : "no rotary table");
        // Query heads are 64 / 8 = 8 wide. The two key/value heads produce 16 channels, and each
        // serves four query heads.
        Krea2::KreaAttention attention(D, H, HKV, EPS);
        BlockParams          p;
        p.init(attention, "blk");
        seed(p);
        HelperGraph  g(vx_test::helper_backend());
        // One 2 x 2 rotation for each of the 64 / 8 / 2 = 4 channel pairs of a head, at each of
        // the 5 positions. A null table leaves the rotation out.
        ggml_tensor* pe = rotary ? g.f32(ref("pe"), 2, 2, D / H / 2, L) : nullptr;
        ggml_tensor* y  = attention.forward(&g.rc, g.f32(input("krea2.x", D * L * 2), D, L, 2), pe, nullptr);
        EXPECT_EQ(vx_test::extents(y), (std::vector<int64_t>{D, L, 2, 1}));
        EXPECT_TRUE(near(g.run(y), ref(rotary ? "attention.rope.y" : "attention.plain.y"), 1e-4));
        auto wo = std::static_pointer_cast<Linear>(attention.blocks.at("wo"));
        // The precision request is checked as a flag because the comparison above runs on the
        // helper back-end and says nothing about Vulkan or ROCm.
        EXPECT_EQ(wo->force_prec_f32_backends, VX_PREC_F32_VULKAN | VX_PREC_F32_ROCM);
    }
}

TEST(KreaBlocks, SwiGLUAtWideHiddenWidthsMatchesTorch) {
    // The multipliers are chosen to reach large hidden widths from only 64 channels. The second
    // also fixes the rounding order: two thirds of 64 truncates to 42, and 42 x 389 = 16338 rounds
    // up to 16384, whereas multiplying before truncating would give 16597 and then 16640.
    for (const auto& [multiplier, hidden] : {std::pair<int64_t, int64_t>{162, 6912}, {389, 16384}}) {
        SCOPED_TRACE(hidden);
        Krea2::KreaSwiGLU swiglu(D, multiplier);
        // Checked before anything is seeded, because the name of the reference below is built from
        // this width.
        ASSERT_EQ(swiglu.hidden, hidden);
        BlockParams p;
        p.init(swiglu, "blk");
        seed(p);
        HelperGraph g(vx_test::helper_backend());
        ggml_tensor* y = swiglu.forward(&g.rc, g.f32(input("krea2.x3", D * 3), D, 3, 1));
        EXPECT_TRUE(near(g.run(y), krea2_test::ref("swiglu." + std::to_string(hidden) + ".y"), 1e-4));
    }
}

// ---- weight adapter ----------------------------------------------------------------------

TEST(KreaBlocks, WeightAdapterPatchesTheNormScalesUnderTheirScaleWeightNames) {
    auto root                     = std::make_shared<GGMLBlock>();
    // The dotted keys become part of the parameter names, so the scale is found as
    // m.blocks.0.norm.scale.
    root->blocks["blocks.0.norm"] = std::make_shared<Krea2::KreaRMSNorm>(D, EPS);
    root->blocks["blocks.0.attn"] = std::make_shared<Krea2::KreaAttention>(D, H, HKV, EPS);
    BlockParams p;
    p.init(*root, "m");
    seed(p);
    const std::vector<float> x = input("krea2.x", D * L * 2);
    for (bool patches : {true, false}) {
        SCOPED_TRACE(patches ? "adapter with differences" : "adapter without");
        auto adapter     = std::make_shared<vx_test::RecordingAdapter>();
        adapter->patches = patches;
        HelperGraph g(vx_test::helper_backend());
        // The adapter has to be in place before forward, which consults it while the graph is
        // being built.
        g.rc.weight_adapter = adapter;
        auto         norm   = std::static_pointer_cast<Krea2::KreaRMSNorm>(root->blocks["blocks.0.norm"]);
        ggml_tensor* y      = norm->forward(&g.rc, g.f32(x, D, L, 2));
        ASSERT_EQ(adapter->order(), std::vector<std::string>{"patch_weight m.blocks.0.norm.scale.weight"});
        // The adapter is handed the stored parameter itself; only the requested name carries the
        // extra .weight ending.
        EXPECT_EQ(adapter->calls[0].in, p.at("m.blocks.0.norm.scale"));
        // The adapter doubles the scale: x / rms(x) · (1 + 2 · scale).
        std::vector<float> scale = HelperGraph::read(p.at("m.blocks.0.norm.scale"));
        EXPECT_TRUE(near(g.run(y), host_norm(x, scale, patches ? 2.0 : 1.0), 1e-5));

        // Drops the norm's call so that the list collected next belongs to the attention alone.
        adapter->calls.clear();
        std::static_pointer_cast<Krea2::KreaAttention>(root->blocks["blocks.0.attn"])
            ->forward(&g.rc, g.f32(x, D, L, 2), nullptr, nullptr);
        std::vector<std::string> patched;
        for (const auto& call : adapter->calls) {
            // Calls of other kinds are left out, since only the names and order of the scale
            // patches matter here. The attention graph is built but never run.
            if (call.op == "patch_weight") {
                patched.push_back(call.name);
            }
        }
        EXPECT_EQ(patched, (std::vector<std::string>{"m.blocks.0.attn.qknorm.qnorm.scale.weight",
                                                     "m.blocks.0.attn.qknorm.knorm.scale.weight"}));
    }
}

TEST(KreaBlocks, ModulationOffsetsAddToTheirInputThroughTheAdapterUnderLinWeight) {
    constexpr int64_t F = 8;
    auto root                       = std::make_shared<GGMLBlock>();
    root->blocks["blocks.0.mod"]    = std::make_shared<Krea2::KreaDoubleSharedModulation>(F);
    root->blocks["last.modulation"] = std::make_shared<Krea2::KreaFinalModulation>(F);
    BlockParams p;
    p.init(*root, "m");
    seed(p);
    const std::vector<float> lin6  = HelperGraph::read(p.at("m.blocks.0.mod.lin"));
    const std::vector<float> lin2  = HelperGraph::read(p.at("m.last.modulation.lin"));
    const std::vector<float> share = input("krea2.shared", 6 * F);
    const std::vector<float> temb  = input("krea2.temb", F);
    for (bool patches : {true, false}) {
        SCOPED_TRACE(patches ? "adapter with differences" : "adapter without");
        const float factor  = patches ? 2.0f : 1.0f;
        auto        adapter = std::make_shared<vx_test::RecordingAdapter>();
        adapter->patches    = patches;

        HelperGraph g(vx_test::helper_backend());
        g.rc.weight_adapter = adapter;
        auto mod = std::static_pointer_cast<Krea2::KreaDoubleSharedModulation>(root->blocks["blocks.0.mod"]);
        std::vector<ggml_tensor*> parts = mod->forward(&g.rc, g.f32(share, 6 * F, 1, 1));
        ASSERT_EQ(parts.size(), 6u);
        // Joining the parts along dimension 1 puts them back in their flat order, so one run can
        // be compared with the 48 expected values.
        ggml_tensor* all = parts[0];
        for (size_t i = 1; i < parts.size(); ++i) {
            EXPECT_EQ(vx_test::extents(parts[i]), (std::vector<int64_t>{F, 1, 1, 1}));
            all = ggml_concat(g.ctx(), all, parts[i], 1); // [F, i + 1]: part i in row i
        }
        std::vector<float> want(6 * F);
        for (int64_t i = 0; i < 6 * F; ++i) {
            // The offsets are added element by element before the split, so value 0 of part 1 is
            // share[8] + factor * lin6[8].
            want[i] = share[i] + factor * lin6[i];
        }
        EXPECT_TRUE(near(g.run(all), want, 1e-6));

        HelperGraph g2(vx_test::helper_backend());
        g2.rc.weight_adapter = adapter;
        auto final_mod = std::static_pointer_cast<Krea2::KreaFinalModulation>(root->blocks["last.modulation"]);
        std::vector<ggml_tensor*> ss = final_mod->forward(&g2.rc, g2.f32(temb, F, 1, 1));
        ASSERT_EQ(ss.size(), 2u);
        std::vector<float> want2(2 * F); // scale, then shift
        for (int64_t c = 0; c < 2; ++c) {
            for (int64_t i = 0; i < F; ++i) {
                // The same 8 embedding values are added to both rows. Index 8, the first shift
                // value, is temb[0] + factor * lin2[8].
                want2[c * F + i] = temb[i] + factor * lin2[c * F + i];
            }
        }
        EXPECT_TRUE(near(g2.run(ggml_concat(g2.ctx(), ss[0], ss[1], 1)), want2, 1e-6));
        // The adapter was not cleared between the two graphs, so this checks that each block asked
        // for its offsets exactly once, in the order of the forward calls.
        EXPECT_EQ(adapter->order(), (std::vector<std::string>{"patch_weight m.blocks.0.mod.lin.weight",
                                                              "patch_weight m.last.modulation.lin.weight"}));
    }
}

} // namespace
