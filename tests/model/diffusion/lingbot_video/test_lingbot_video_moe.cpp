// The LingBot Video sparse mixture-of-experts block against a torch loop over
// the experts (tests/fixtures/lingbot_video/generate.py): the group-limited
// choice with and without the choice bias, one expert a token, the floor of a
// token's weight sum; and the parameters it takes from the catalogue.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "model/common/ggml_block/block_fixture.h"
#include "model/diffusion/lingbot_video/lingbot_video_moe.h"
#include "model/diffusion/unet_block/unet_fixture.h"
#include "support/fixture_values.h"

namespace {

using LingBotVideo::LingBotVideoConfig;
using LingBotVideo::LingBotVideoSparseMoeBlock;
using vx_test::BlockParams;
using vx_test::fixture_values;
using vx_test::HelperGraph;

// Runs the sparse expert block on 10 tokens of width 64 with 128 experts and compares its output
// and its chosen experts with stored arrays. The case name links everything: it forms the
// parameter prefix, from which fill and block_input derive weights and input, and it selects the
// reference. Parameters added to BlockParams before init act as the catalogue, and the block
// adapts its bias and tensor types to them. The last test splits the output into its routed and
// shared parts.
constexpr int64_t kHidden = 64, kExperts = 128, kWidth = 24;
// The block takes kB sequences of kL tokens, while the expert choice works on all 10 in one row.
constexpr int64_t kL = 5, kB = 2, kTokens = kL * kB;

// Static, so the file is read once and the returned reference outlives the call.
const std::vector<float>& moe_ref(const std::string& name) {
    static const auto arrays = vx_test::read_reference_arrays(VX_TEST_FIXTURES_DIR "/lingbot_video/refs.bin");
    return vx_test::reference_array(arrays, name);
}

// The routing of a sparse checkpoint at small widths.
LingBotVideoConfig moe_config(int64_t k, int64_t shared = 1) {
    // 128 experts in 4 groups are 32 a group; the 2 best groups leave 64 candidates, from which k
    // are taken.
    LingBotVideoConfig c;
    c.hidden_size           = kHidden;
    c.experts               = kExperts;
    c.experts_per_tok       = k;
    c.moe_intermediate_size = kWidth;
    c.n_shared_experts      = shared;
    c.norm_topk_prob        = true;
    c.n_group               = 4;
    c.topk_group            = 2;
    c.route_scale           = 2.5f;
    return c;
}

// The bound shrinks with the input width, which keeps sums over many inputs moderate: 0.125 for 64
// inputs, about 0.204 for 24.
std::vector<float> weight_values(const std::string& name, int64_t in, int64_t count) {
    const double a = 1.0 / std::sqrt(double(in));
    return fixture_values(name, count, -a, a);
}

// Fills every parameter by the generator's rules; `floor` moves all router
// logits of the one-hot-like input to about -14.
void fill(BlockParams& params, const std::string& p, bool floor) {
    std::vector<float> router = fixture_values(p + "router.weight", kHidden * kExperts, -0.5, 0.5);
    for (int64_t e = 0; floor && e < kExperts; ++e) {
        // Index e * kHidden is the first weight of expert e's row. In block_input the matching
        // value is near 1, so each logit drops by about 14. A sigmoid there is near 8e-7, and 8 of
        // them add up to about 7e-6, below 2^-14, which is about 6.1e-5.
        router[e * kHidden] -= 14.0f;
    }
    params.set(p + "router.weight", router);
    // The tensor exists only if the case added it before init, so cases without the bias skip it.
    if (params.tensors.count(p + "router.e_score_correction_bias") != 0) {
        params.set(p + "router.e_score_correction_bias",
                   fixture_values(p + "router.e_score_correction_bias", kExperts, -0.2, 0.2));
    }
    params.set(p + "experts.w1", weight_values(p + "experts.w1", kHidden, kHidden * kWidth * kExperts));
    params.set(p + "experts.w3", weight_values(p + "experts.w3", kHidden, kHidden * kWidth * kExperts));
    // w2 leads back from the expert width to the hidden size, so its bound comes from kWidth and
    // not from kHidden as for w1 and w3.
    params.set(p + "experts.w2", weight_values(p + "experts.w2", kWidth, kHidden * kWidth * kExperts));
    for (const char* name : {"gate_proj", "up_proj"}) {
        const std::string full = p + "shared_experts." + name + ".weight";
        // Sized for exactly one shared expert; the config given to the block must agree.
        params.set(full, weight_values(full, kHidden, kHidden * kWidth));
    }
    const std::string down = p + "shared_experts.down_proj.weight";
    params.set(down, weight_values(down, kWidth, kHidden * kWidth));
}

std::vector<float> block_input(const std::string& p, bool floor) {
    std::vector<float> x = fixture_values(p + "x", kHidden * kTokens, -1.0, 1.0);
    if (floor) {
        for (int64_t i = 0; i < kHidden * kTokens; ++i) {
            // The first value of each token ends up between 0.9 and 1.1 and the others within 0.1
            // of zero, so the shifted first router weight dominates every logit.
            x[i] = 0.1f * x[i] + (i % kHidden == 0 ? 1.0f : 0.0f);
        }
    }
    return x;
}

TEST(LingBotVideoSparseMoe, MatchesLoopOverExpertsWithTheSameExperts) {
    struct Case {
        const char* what;
        const char* name;
        int64_t     k;
        bool        bias;
        bool        floor;
    };
    const Case cases[] = {
        {"8 of 128 experts in the 2 best of 4 groups, no choice bias", "plain", 8, false, false},
        {"the choice bias steers the choice, the plain scores weigh", "bias", 8, true, false},
        {"one expert a token: its score unnormalised, times the scale", "k1", 1, true, false},
        {"weight sums below 2^-14 divided by 2^-14", "floor", 8, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string          p = std::string("moe_") + c.name + ".";
        LingBotVideoSparseMoeBlock block(moe_config(c.k));
        BlockParams                params;
        // Must come before init: the block sets has_score_correction_bias from what the catalogue
        // holds.
        if (c.bias) {
            params.add(p + "router.e_score_correction_bias", GGML_TYPE_F32, {kExperts});
        }
        // init takes the prefix without its final dot: "moe_plain." becomes "moe_plain".
        params.init(block, p.substr(0, p.size() - 1));
        // Stops here if the bias was not detected as intended, since the comparisons below would
        // then test another routing.
        ASSERT_EQ(block.has_score_correction_bias, c.bias);
        fill(params, p, c.floor);
        const std::vector<float> x = block_input(p, c.floor);

        HelperGraph  g;
        ggml_tensor* y = block.forward(&g.rc, g.f32(x, kHidden, kL, kB));
        EXPECT_EQ(vx_test::extents(y), (std::vector<int64_t>{kHidden, kL, kB, 1}));
        EXPECT_TRUE(vx_test::near(g.run(y), moe_ref(c.name), 1e-5));

        // The experts chosen from the same scores, best first.
        HelperGraph   s;
        // A second graph rebuilds the router scores from the same weights and input, because
        // forward returns only the mixed output and not the choice.
        ggml_context* ctx    = s.ctx();
        ggml_tensor*  scores = ggml_sigmoid(
            ctx, ggml_mul_mat(ctx, params.at(p + "router.weight"), s.f32(x, kHidden, kTokens)));
        // select_experts ranks the scores it is handed, so the bias has to be added beforehand. In
        // the block's output it affects which experts are chosen, not how they are weighted.
        if (c.bias) {
            scores = ggml_add(ctx, scores, params.at(p + "router.e_score_correction_bias"));
        }
        ggml_tensor* ids = block.select_experts(&s.rc, scores);
        ASSERT_EQ(ids->type, GGML_TYPE_I32);
        EXPECT_EQ(vx_test::extents(ids), (std::vector<int64_t>{c.k, kTokens, 1, 1}));
        // Compared exactly and in order: ids below 128 are exact as floats, and a swapped pair of
        // experts counts as a difference.
        EXPECT_EQ(s.run(ids), moe_ref(std::string(c.name) + ".ids"));
    }
}

TEST(LingBotVideoSparseMoe, ParametersFollowTheCatalogue) {
    {
        SCOPED_TRACE("quantised experts and router stay quantised; no bias without its tensor");
        LingBotVideoSparseMoeBlock block(moe_config(8));
        BlockParams                params;
        // Q8_0 stores rows in blocks of 32 values. The 64-wide rows of the router and w1 make two
        // blocks each and can stay quantised, while w2 has rows of 24 and falls back to f32.
        params.add("ffn.router.weight", GGML_TYPE_Q8_0, {kHidden, kExperts});
        params.add("ffn.experts.w1", GGML_TYPE_Q8_0, {kHidden, kWidth, kExperts});
        params.add("ffn.experts.w2", GGML_TYPE_Q8_0, {kWidth, kHidden, kExperts});
        params.add("ffn.experts.w3", GGML_TYPE_F16, {kHidden, kWidth, kExperts});
        params.init(block, "ffn");
        EXPECT_FALSE(block.has_score_correction_bias);
        EXPECT_EQ(params.tensors.count("ffn.router.e_score_correction_bias"), 0u);
        EXPECT_EQ(vx_test::param_desc(params.at("ffn.router.weight")), "q8_0 64 128");
        EXPECT_EQ(vx_test::param_desc(params.at("ffn.experts.w1")), "q8_0 64 24 128");
        EXPECT_EQ(vx_test::param_desc(params.at("ffn.experts.w2")), "f32 24 64 128"); // 24 values fill no block
        EXPECT_EQ(vx_test::param_desc(params.at("ffn.experts.w3")), "f16 64 24 128");
        // Not in the catalogue, so it gets the plain f32 type.
        EXPECT_EQ(vx_test::param_desc(params.at("ffn.shared_experts.down_proj.weight")), "f32 24 64");
    }
    {
        SCOPED_TRACE("two shared experts add their widths; none gives no shared child");
        LingBotVideoSparseMoeBlock two(moe_config(8, 2));
        BlockParams                params;
        params.init(two, "ffn");
        // The shared experts form one wider feed-forward: 2 * 24 = 48.
        EXPECT_EQ(vx_test::param_desc(params.at("ffn.shared_experts.gate_proj.weight")), "f32 64 48");
        // No init is needed, as the child blocks are already settled by the constructor.
        LingBotVideoSparseMoeBlock none(moe_config(8, 0));
        EXPECT_EQ(none.blocks.count("shared_experts"), 0u);
    }
}

// Without shared experts the block returns the routed sum alone: the
// difference from the block with them is the shared feed-forward.
TEST(LingBotVideoSparseMoe, WithoutSharedExpertsOnlyTheRoutedSum) {
    const std::string          p = "moe_plain.";
    LingBotVideoSparseMoeBlock with(moe_config(8)), without(moe_config(8, 0));
    BlockParams                a, b;
    a.init(with, "moe_plain");
    // The same prefix as for the first block, so that parameters can be matched by name below.
    b.init(without, "moe_plain");
    fill(a, p, false);
    // Copies the first block's weights by name. fill cannot serve here, because it also sets
    // shared_experts tensors that this block does not have.
    for (const auto& [name, t] : b.tensors) {
        std::vector<float> v(ggml_nelements(t));
        // The raw bytes land in a float vector, which is right only because both blocks were
        // created without catalogue entries and so hold f32 parameters.
        ggml_backend_tensor_get(a.at(name), v.data(), 0, ggml_nbytes(t));
        b.set(name, v);
    }
    const std::vector<float> x = block_input(p, false);
    // One graph for each of the three results, all fed the same input.
    HelperGraph              g1, g2, g3;
    const std::vector<float> full   = g1.run(with.forward(&g1.rc, g1.f32(x, kHidden, kL, kB)));
    const std::vector<float> routed = g2.run(without.forward(&g2.rc, g2.f32(x, kHidden, kL, kB)));
    // Runs the shared feed-forward alone on the block's own input. The map holds base pointers,
    // hence the cast to reach the one-input forward.
    const std::vector<float> shared =
        g3.run(std::static_pointer_cast<UnaryBlock>(with.blocks.at("shared_experts"))->forward(&g3.rc, g3.f32(x, kHidden, kL, kB)));
    std::vector<float> sum(full.size());
    for (size_t i = 0; i < sum.size(); ++i) {
        sum[i] = routed[i] + shared[i];
    }
    // Tighter than the 1e-5 used against torch, since both sides come from the same kernels and
    // weights and differ only in where the addition is done.
    EXPECT_TRUE(vx_test::near(sum, full, 1e-6));
}

} // namespace
