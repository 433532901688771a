// The mixture-of-experts feed-forward layers (GPT-OSS, LLaDA2 and Bailing)
// against a torch loop over the experts, and the gated delta-net against a
// token-by-token recurrence (tests/fixtures/llm_moe/generate.py); the group
// limit of the LLaDA2 router, the weight forms of the model files, and the
// layers' places in the transformer block, with one whole layer of each kind.
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "model/diffusion/unet_block/unet_fixture.h"
#include "model/te/llm.h"
#include "model/te/llm_delta_net.h"
#include "model/te/llm_fixture.h"
#include "model/te/llm_moe.h"

namespace {

using LLM::LLMArch;
using LLM::LLMConfig;
using vx_test::BlockParams;
using vx_test::fixture_values;
using vx_test::HelperGraph;

// The width used by every layer and input here. The stored references hold outputs of this width,
// so changing it means regenerating them.
constexpr int kMoeHidden = 32;
constexpr int kL = 3, kN = 2; // MoE input: 2 sequences of 3 tokens
constexpr int kI = 16;        // expert width

// The static arrays are read once, on the first call, and live until the process ends, which keeps
// the storage behind the returned reference alive between tests.
const std::vector<float>& moe_ref(const std::string& name) {
    static const auto arrays = vx_test::read_reference_arrays(VX_TEST_FIXTURES_DIR "/llm_moe/refs.bin");
    return vx_test::reference_array(arrays, name);
}

// The gate and up rows of `experts` experts (rows × width each) joined per
// expert: alternating (interleave) or gate rows first.
std::vector<float> join_gate_up(const std::vector<float>& gate, const std::vector<float>& up, int64_t rows,
                                int64_t width, int64_t experts, bool interleave) {
    // For two rows per expert the result is g0 u0 g1 u1 when interleaved and g0 g1 u0 u1
    // otherwise. Experts stay in order either way, so the expert axis remains the outermost one.
    std::vector<float> out;
    for (int64_t e = 0; e < experts; ++e) {
        // Appends row r of expert e. With 16 rows of width 32, row 0 of expert 1 starts at (1 * 16
        // + 0) * 32 = 512.
        auto row = [&](const std::vector<float>& v, int64_t r) {
            const auto begin = v.begin() + (e * rows + r) * width;
            out.insert(out.end(), begin, begin + width);
        };
        for (int64_t r = 0; r < rows; ++r) {
            row(gate, r);
            if (interleave) {
                row(up, r);
            }
        }
        // The condition tests interleave first, so this loop does nothing when the up rows were
        // already placed beside their gate rows.
        for (int64_t r = 0; !interleave && r < rows; ++r) {
            row(up, r);
        }
    }
    return out;
}

// Values are chosen by tensor name within ±1/sqrt(in): about ±0.177 for 32 inputs and ±0.25 for
// 16. Because the name selects them, a fused tensor can be rebuilt from the names of the separate
// tensors it replaces.
std::vector<float> weight_values(const std::string& name, int64_t in, int64_t count) {
    const double a = 1.0 / std::sqrt(double(in));
    return fixture_values(name, count, -a, a);
}

// The fixed name and count give each graph the same 192 input values. Extents are in ggml order,
// innermost first: width, tokens, sequences.
ggml_tensor* moe_input(HelperGraph& g) {
    return g.f32(fixture_values("moe.x", kMoeHidden * kL * kN, -1.0, 1.0), kMoeHidden, kL, kN);
}

LLMConfig gpt_oss_config() {
    LLMConfig c;
    c.arch                = LLMArch::GPT_OSS_20B;
    c.hidden_size         = kMoeHidden;
    // GPT-OSS takes its expert width from intermediate_size, while the LLaDA2 settings below use
    // moe_intermediate_size. A config built from this one must therefore keep intermediate_size at
    // kI.
    c.intermediate_size   = kI;
    c.num_experts         = 4;
    c.num_experts_per_tok = 2;
    return c;
}

// Eight experts in four groups make groups of two. Keeping the two best groups leaves at least
// four experts to choose k from, so the group limit takes part in the routing even for k = 1.
LLMConfig llada2_config(LLMArch arch, int64_t k) {
    LLMConfig c;
    c.arch                  = arch;
    c.hidden_size           = kMoeHidden;
    c.moe_intermediate_size = kI;
    c.num_experts           = 8;
    c.num_experts_per_tok   = k;
    c.num_shared_experts    = 1;
    c.n_group               = 4;
    c.topk_group            = 2;
    c.routed_scaling_factor = 2.5f;
    return c;
}

TEST(GPTOSSMoE, MatchesLoopOverExperts) {
    const std::string p = "gpt_oss.";
    struct Case {
        const char* what;
        bool        fused;
        bool        q8;
        // Q8_0 rounds the weights, so that case gets a far wider tolerance than the F32 ones. All
        // three cases are held against the same reference.
        double      tolerance;
    };
    const Case cases[] = {
        {"separate gate and up experts", false, false, 1e-4},
        {"fused experts, gate and up rows interleaved", true, false, 1e-4},
        {"Q8_0 experts and router (down experts too narrow: F32)", false, true, 2e-2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LLM::GPTOSSMLP mlp(gpt_oss_config());
        BlockParams    params;
        // Tensors added before init stand for what a model file stores, and init picks the weight
        // form from them. Adding the fused weight must therefore come before params.init; the flag
        // checked after init shows that the form was recognised.
        if (c.fused) {
            params.add(p + "experts.gate_up_proj.weight", GGML_TYPE_F32, {kMoeHidden, 2 * kI, 4});
        }
        if (c.q8) {
            params.add(p + "router.weight", GGML_TYPE_Q8_0, {kMoeHidden, 4});
            params.add(p + "experts.gate_proj.weight", GGML_TYPE_Q8_0, {kMoeHidden, kI, 4});
            params.add(p + "experts.up_proj.weight", GGML_TYPE_Q8_0, {kMoeHidden, kI, 4});
            params.add(p + "experts.down_proj.weight", GGML_TYPE_Q8_0, {kI, kMoeHidden, 4});
        }
        params.init(mlp, "gpt_oss");
        ASSERT_EQ(mlp.fused_gate_up, c.fused);
        // Filling has to follow init, since init is what declares the layer's parameters.
        vx_test::fill_llm_params(params, true);
        // The fill knows the joined tensors only by their own names. They are overwritten here
        // with the values of the separate gate and up tensors, so that the one reference holds for
        // both forms.
        if (c.fused) {
            const auto gate = weight_values(p + "experts.gate_proj.weight", kMoeHidden, kMoeHidden * kI * 4);
            const auto up   = weight_values(p + "experts.up_proj.weight", kMoeHidden, kMoeHidden * kI * 4);
            params.set(p + "experts.gate_up_proj.weight", join_gate_up(gate, up, kI, kMoeHidden, 4, true));
            // A bias has one value per row, so the same join runs with width 1. Each expert gets
            // 32 values, gate and up in turn, matching the row order of the joined weight.
            const auto gate_bias = weight_values(p + "experts.gate_proj.bias", kI, kI * 4);
            const auto up_bias   = weight_values(p + "experts.up_proj.bias", kI, kI * 4);
            params.set(p + "experts.gate_up_proj.bias", join_gate_up(gate_bias, up_bias, kI, 1, 4, true));
        }
        if (c.q8) {
            // A Q8_0 block spans 32 values. Gate, up and router rows are 32 wide and keep the
            // type, but down rows are 16 wide and cannot hold a block, so that parameter must end
            // up as F32 although the file says Q8_0.
            EXPECT_EQ(vx_test::param_desc(params.at(p + "experts.gate_proj.weight")), "q8_0 32 16 4");
            EXPECT_EQ(vx_test::param_desc(params.at(p + "router.weight")), "q8_0 32 4");
            EXPECT_EQ(vx_test::param_desc(params.at(p + "experts.down_proj.weight")), "f32 16 32 4");
        }

        HelperGraph  g;
        ggml_tensor* y = mlp.forward(&g.rc, moe_input(g));
        EXPECT_EQ(vx_test::extents(y), (std::vector<int64_t>{kMoeHidden, kL, kN, 1}));
        EXPECT_TRUE(vx_test::near(g.run(y), moe_ref("gpt_oss"), c.tolerance));
    }
}

TEST(LLaDA2MoE, MatchesLoopOverExperts) {
    const std::string p = "llada2.";
    struct Case {
        const char* what;
        int64_t     k;
        const char* form; // "", "fused" or "2d"
        // The three storage forms with two experts a token share one reference, since they hold
        // the same weights. One expert a token is a different computation and has its own.
        const char* ref;
    };
    const Case cases[] = {
        {"two experts a token, separate gate and up", 2, "", "llada2"},
        {"fused gate and up halves", 2, "fused", "llada2"},
        {"experts stored as 2-D tensors", 2, "2d", "llada2"},
        {"one expert a token: raw sigmoid score, not normalised", 1, "", "llada2_k1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LLM::LLaDA2MoEMLP  mlp(llada2_config(LLMArch::LLADA2_MOE, c.k));
        BlockParams        params;
        const std::string  form = c.form;
        // Here the gate rows of an expert come first and its up rows second, unlike the
        // interleaved GPT-OSS form, hence the false passed to join_gate_up further down.
        if (form == "fused") {
            params.add(p + "experts.gate_up_proj.weight", GGML_TYPE_F32, {kMoeHidden, 2 * kI, 8});
        } else if (form == "2d") {
            // The expert axis is folded into the rows: 16 * 8 = 128 rows for gate and up, 32 * 8 =
            // 256 for down. Values lie in the same order as in the 3-D form, so the fill by name
            // needs no rearranging.
            params.add(p + "experts.gate_proj.weight", GGML_TYPE_F32, {kMoeHidden, kI * 8});
            params.add(p + "experts.up_proj.weight", GGML_TYPE_F32, {kMoeHidden, kI * 8});
            params.add(p + "experts.down_proj.weight", GGML_TYPE_F32, {kI, kMoeHidden * 8});
        }
        params.init(mlp, "llada2");
        vx_test::fill_llm_params(params, true);
        if (form == "fused") {
            const auto gate = weight_values(p + "experts.gate_proj.weight", kMoeHidden, kMoeHidden * kI * 8);
            const auto up   = weight_values(p + "experts.up_proj.weight", kMoeHidden, kMoeHidden * kI * 8);
            params.set(p + "experts.gate_up_proj.weight", join_gate_up(gate, up, kI, kMoeHidden, 8, false));
        }
        // The parameter keeps the stored 2-D extents. If init declared it as 3-D, this check would
        // fail even though the outputs could still agree.
        if (form == "2d") {
            EXPECT_EQ(vx_test::param_desc(params.at(p + "experts.down_proj.weight")), "f32 16 256");
        }

        HelperGraph  g;
        ggml_tensor* y = mlp.forward(&g.rc, moe_input(g));
        EXPECT_EQ(vx_test::extents(y), (std::vector<int64_t>{kMoeHidden, kL, kN, 1}));
        EXPECT_TRUE(vx_test::near(g.run(y), moe_ref(c.ref), 1e-4));
    }
}

// Bailing routes image tokens with its second router; with no image token
// it routes exactly like the text router of LLaDA2.
TEST(LLaDA2MoE, BailingImageRouter) {
    // Both architectures are built under the prefix "bailing", so parameters of the same name get
    // the same values; the comparison of the two runs at the end rests on that. The deduced return
    // type is a plain value, so the results outlive the graph local to the lambda.
    auto run = [](LLMArch arch, const std::vector<float>* mask) {
        LLM::LLaDA2MoEMLP mlp(llada2_config(arch, 2));
        BlockParams       params;
        params.init(mlp, "bailing");
        vx_test::fill_llm_params(params, true);
        HelperGraph g;
        // The mask has one entry per token and no width axis. LLaDA2 is run with a null mask,
        // which Bailing does not accept.
        ggml_tensor* m = mask != nullptr ? g.f32(*mask, kL, kN) : nullptr;
        return g.run(mlp.forward(&g.rc, moe_input(g), m));
    };
    // Read by sequence, 1 marking an image token: tokens 1 and 2 of the first sequence and token 2
    // of the second. Both sequences mix text and image, so both routers are used within each.
    const std::vector<float> image = {0, 1, 1, 0, 0, 1};
    EXPECT_TRUE(vx_test::near(run(LLMArch::BAILING_MOE, &image), moe_ref("bailing"), 1e-4));
    const std::vector<float> text(kL * kN, 0.0f);
    // This compares two runs of the same layer code rather than a run with a torch reference, so
    // the tolerance can be much tighter.
    EXPECT_TRUE(vx_test::near(run(LLMArch::BAILING_MOE, &text), run(LLMArch::LLADA2_MOE, nullptr), 1e-6));
}

// Group scores are the sums of each group's two best scores; groups tied
// with the last kept one stay selectable.
TEST(LLaDA2MoE, GroupMaskKeepsGroupsTiedWithTheThreshold) {
    LLMConfig config = llada2_config(LLMArch::LLADA2_MOE, 2);
    config.num_experts = 16; // 8 groups of 2
    config.n_group     = 8;
    config.topk_group  = 4;
    LLM::LLaDA2MoEMLP mlp(config);
    // Two tokens. Group sums of token 0: 9 7 5 3 3 1 0.5 0.2 (groups 3 and 4
    // tie at the fourth place); token 1 has a clear top four (groups 7 6 5 4).
    const std::vector<float> scores = {
        4.5f, 4.5f, 3.5f, 3.5f, 2.5f, 2.5f, 1.5f, 1.5f, 1.0f, 2.0f, 0.5f, 0.5f, 0.25f, 0.25f, 0.1f, 0.1f,
        0.1f, 0.0f, 0.2f, 0.1f, 0.3f, 0.2f, 0.4f, 0.3f, 1.0f, 1.0f, 2.0f, 2.0f, 3.0f, 3.0f, 4.0f, 4.0f,
    };
    // One flag per group, eight for each token. Token 0's fourth-best sum is 3, and groups 3 (1.5
    // + 1.5) and 4 (1 + 2) both reach it, so five groups stay although topk_group is 4. Token 1
    // keeps exactly four.
    const std::vector<int> kept = {1, 1, 1, 1, 1, 0, 0, 0, /**/ 0, 0, 0, 0, 1, 1, 1, 1};
    std::vector<float>     expected;
    for (int keep : kept) {
        // Each group flag becomes two expert entries. The mask is meant for adding to scores: 0
        // leaves a score as it is, and -1e30 puts it below any real one.
        expected.insert(expected.end(), 2, keep ? 0.0f : -1e30f);
    }
    HelperGraph g;
    BlockParams params;
    params.init(mlp, "tie");
    std::vector<float> mask = g.run(mlp.group_limited_mask(&g.rc, g.f32(scores, 16, 2), 2));
    // The entries are constants rather than rounded results, so exact equality is the right check.
    EXPECT_EQ(mask, expected);
}

// Routing sizes and expert tensors a model file cannot be run with are
// refused when the parameters are declared.
TEST(LLaDA2MoE, RefusesWhatItCannotRoute) {
    {
        SCOPED_TRACE("2-D expert tensor of the wrong size");
        LLM::LLaDA2MoEMLP mlp(llada2_config(LLMArch::LLADA2_MOE, 2));
        BlockParams       params;
        // Seven experts' worth of rows, 224, where eight experts need 32 * 8 = 256. Without an
        // expert axis, the row count is the only sign of the mismatch.
        params.add("t.experts.down_proj.weight", GGML_TYPE_F32, {kI, kMoeHidden * 7});
        EXPECT_THROW(mlp.init(params.ctx(), params.catalogue, "t"), std::runtime_error);
    }
    LLMConfig groups = llada2_config(LLMArch::LLADA2_MOE, 2);
    groups.n_group   = 3; // 8 experts do not split into 3 groups
    // Nine experts a token cannot be picked from eight.
    LLMConfig many   = llada2_config(LLMArch::LLADA2_MOE, 9);
    for (const LLMConfig* config : {&groups, &many}) {
        LLM::LLaDA2MoEMLP mlp(*config);
        BlockParams       params;
        EXPECT_THROW(mlp.init(params.ctx(), params.catalogue, "t"), std::runtime_error);
    }
    // GPT-OSS has no groups to check, but it still needs at least one expert to route to.
    LLMConfig none   = gpt_oss_config();
    none.num_experts = 0;
    LLM::GPTOSSMLP mlp(none);
    BlockParams    params;
    EXPECT_THROW(mlp.init(params.ctx(), params.catalogue, "t"), std::runtime_error);
}

// The threadsafe style runs the test again in a fresh child process instead of continuing from a
// bare fork, which matters once the process has threads. The graph is built inside the death
// statement, so the abort ends only the child.
TEST(LLaDA2MoEDeathTest, BailingWithoutImageMaskAborts) {
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    LLM::LLaDA2MoEMLP mlp(llada2_config(LLMArch::BAILING_MOE, 2));
    BlockParams       params;
    params.init(mlp, "bailing");
    EXPECT_DEATH(
        {
            HelperGraph g;
            mlp.forward(&g.rc, moe_input(g), nullptr);
        },
        "image_mask != nullptr");
}

// ---- gated delta-net ---------------------------------------------------------------------

LLMConfig delta_net_config(int k_heads, int v_heads, bool a_direct) {
    // With heads of 16, the head counts passed in set the inner sizes independently of the width
    // of 32. a_direct selects the form that stores "A" instead of "A_log", and with it another way
    // of pairing value heads with key heads.
    LLMConfig c;
    c.arch                   = LLMArch::QWEN3_5;
    c.hidden_size            = kMoeHidden;
    c.linear_head_dim        = 16;
    c.linear_num_key_heads   = k_heads;
    c.linear_num_value_heads = v_heads;
    c.linear_conv_kernel     = 4;
    c.linear_attn_a_direct   = a_direct;
    c.norm_unit_offset       = true; // the delta-net's own norm ignores it
    return c;
}

struct DeltaNetCase {
    const char* what;
    const char* name; // parameter prefix, input and reference
    int         tokens, k_heads, v_heads;
    bool        a_direct;
};

// The case name serves as parameter prefix, input name and reference name at once, so two cases
// with the same name get the same weights and input and must give the same output.
std::vector<float> run_delta_net(const DeltaNetCase& c) {
    LLM::Qwen35DeltaNet net(delta_net_config(c.k_heads, c.v_heads, c.a_direct));
    BlockParams         params;
    params.init(net, c.name);
    vx_test::fill_llm_params(params, true);
    const std::string p = std::string(c.name) + ".";
    // The values are drawn under the "A_log" name even though the parameter is "A". A drawn value
    // of 0 would become -exp(0) = -1, so the layer sees the same decay as in the logarithmic form
    // and can share its reference.
    if (c.a_direct) {
        // "A" is the decay rate itself: -exp of what "A_log" would hold.
        std::vector<float> a = fixture_values(p + "A_log", c.v_heads, -0.2, 0.2);
        for (float& v : a) {
            v = -std::exp(v);
        }
        params.set(p + "A", a);
        // The convolution runs over queries, keys and values joined: two sets of key heads and one
        // of value heads. Two key and four value heads give 16 * (4 + 2 * 2) = 128 channels, and
        // two of each give 96.
        EXPECT_EQ(vx_test::param_desc(params.at(p + "conv1d.weight")),
                  "f32 4 " + std::to_string(16 * (c.v_heads + 2 * c.k_heads)));
    }
    HelperGraph  g;
    ggml_tensor* x = g.f32(fixture_values(p + "x", kMoeHidden * c.tokens, -1.0, 1.0), kMoeHidden, c.tokens, 1);
    ggml_tensor* y = net.forward(&g.rc, x);
    EXPECT_EQ(vx_test::extents(y), (std::vector<int64_t>{kMoeHidden, c.tokens, 1, 1}));
    return g.run(y);
}

TEST(GatedDeltaNet, MatchesTokenByTokenRecurrence) {
    // With four value and two key heads, the A_log form pairs neighbours (0 and 1 with key head
    // 0), while the stored-A form goes by remainder (0 and 2 with key head 0), so each needs its
    // own reference. With two of each, both rules pair head i with head i, which is why "dn_same"
    // serves both forms.
    const DeltaNetCase cases[] = {
        {"value heads 0 and 1 share key head 0", "dn", 7, 2, 4, false},
        {"fewer tokens than the convolution is long", "dn_short", 2, 2, 4, false},
        {"stored A: value heads 0 and 2 share key head 0", "dn_direct", 7, 2, 4, true},
        {"one value head a key head, from A_log", "dn_same", 5, 2, 2, false},
        {"one value head a key head, from A = -exp(A_log)", "dn_same", 5, 2, 2, true},
    };
    for (const DeltaNetCase& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_TRUE(vx_test::near(run_delta_net(c), moe_ref(c.name), 1e-4));
    }
}

// Head counts measured from a model file that do not pair value heads with
// key heads are refused before any graph is built.
TEST(GatedDeltaNet, RefusesHeadCountsThatDoNotPair) {
    // Four value heads are not a multiple of three key heads, so pairing by neighbours has no even
    // split. By remainder, value head 3 simply wraps round to key head 0, and the same counts are
    // accepted below.
    LLM::Qwen35DeltaNet net(delta_net_config(3, 4, false));
    BlockParams         params;
    EXPECT_THROW(net.init(params.ctx(), params.catalogue, "t"), std::runtime_error);
    LLM::Qwen35DeltaNet direct(delta_net_config(3, 4, true)); // modulo pairing needs no multiple
    BlockParams         direct_params;
    EXPECT_NO_THROW(direct.init(direct_params.ctx(), direct_params.catalogue, "t"));
}

TEST(GatedDeltaNetDeathTest, BatchOfTwoAborts) {
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    LLM::Qwen35DeltaNet net(delta_net_config(2, 4, false));
    BlockParams         params;
    params.init(net, "dn");
    // The input is two sequences of three tokens, and the layer takes one sequence at a time. The
    // pattern is a regular expression, so the brackets of the asserted condition are escaped.
    EXPECT_DEATH(
        {
            HelperGraph g;
            net.forward(&g.rc, g.f32(std::vector<float>(kMoeHidden * 6, 0.0f), kMoeHidden, 3, 2));
        },
        "x->ne\\[2\\] == 1");
}

// ---- places in the transformer layer -----------------------------------------------------

// Layers of the generator's whole-layer references: attention as in the LLM
// text tests (tests/fixtures/llm/generate.py).
LLMConfig layer_config(LLMArch arch) {
    LLMConfig c;
    if (arch == LLMArch::QWEN3_5) {
        c                         = delta_net_config(2, 4, false);
        // Only layer 0 uses the delta-net; layer 1 of the same config gets ordinary attention. The
        // block's layer index thus decides which mixer is built.
        c.linear_attention_layers = {0};
        c.head_dim                = 256;
        c.num_heads               = 2;
        c.num_kv_heads            = 1;
        c.partial_rotary_factor   = 0.25f;
    } else if (arch == LLMArch::GPT_OSS_20B) {
        c              = gpt_oss_config();
        c.head_dim     = 16;
        c.num_heads    = 4;
        c.num_kv_heads = 2;
        c.o_proj_bias  = true;
        c.rms_norm_eps = 1e-5f;
    } else {
        c                         = llada2_config(arch, 2);
        // Layer 0 keeps a dense feed-forward and routing starts at layer 1, so a test of the
        // routed layer must ask for index 1.
        c.first_k_dense_replace   = 1;
        c.head_dim                = 16;
        c.num_heads               = 2;
        c.num_kv_heads            = 1;
        c.qkv_bias                = false;
        c.fused_qkv               = true;
        c.qk_norm                 = true;
        c.partial_rotary_factor   = 0.5f;
        c.rope_theta              = {600000.0f};
        c.max_position_embeddings = 16384;
    }
    // Set after the branches because each of them replaces the whole config. It gives dense
    // feed-forwards a width of 48, distinct from the expert width of 16. LLaDA2 experts are
    // untouched, as they read moe_intermediate_size, but GPT-OSS needs its value put back just
    // below.
    c.intermediate_size = 48;
    if (arch == LLMArch::GPT_OSS_20B) {
        c.intermediate_size = kI; // the experts' width
        c.rope_theta.clear();
        c.rope_scaling.clear();
    }
    return c;
}

TEST(LLMTransformerBlock, TakesTheMixerAndFeedForwardOfItsArchitecture) {
    struct Case {
        const char*              what;
        LLMArch                  arch;
        int                      layer;
        // Names are relative to the block prefix "t". The absent list catches a block that
        // declares the parameters of both alternatives, which the present list alone would miss.
        std::vector<std::string> present;
        std::vector<std::string> absent;
    };
    const Case cases[] = {
        {"delta-net layer", LLMArch::QWEN3_5, 0, {"linear_attn.A_log", "linear_attn.conv1d.weight", "linear_attn.norm.weight"}, {"self_attn.q_proj.weight"}},
        {"attention layer beside it", LLMArch::QWEN3_5, 1, {"self_attn.q_proj.weight", "mlp.gate_proj.weight"}, {"linear_attn.A_log"}},
        {"GPT-OSS experts", LLMArch::GPT_OSS_20B, 0, {"mlp.router.weight", "mlp.experts.down_proj.bias", "post_attention_norm.weight"}, {"mlp.gate_proj.weight"}},
        {"LLaDA2 dense first layer", LLMArch::LLADA2_MOE, 0, {"mlp.gate_proj.weight"}, {"mlp.gate.weight"}},
        {"LLaDA2 routed layer", LLMArch::LLADA2_MOE, 1, {"mlp.gate.expert_bias", "mlp.shared_experts.up_proj.weight"}, {"mlp.image_gate.weight"}},
        {"Bailing routed layer", LLMArch::BAILING_MOE, 1, {"mlp.image_gate.weight", "mlp.image_gate.expert_bias"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Only the declared parameter names are examined here; no weights are filled and no graph
        // is run. The numbers are checked by the next test.
        LLM::TransformerBlock block(layer_config(c.arch), c.layer);
        BlockParams           params;
        params.init(block, "t");
        for (const auto& n : c.present) {
            EXPECT_EQ(params.tensors.count("t." + n), 1u) << n;
        }
        for (const auto& n : c.absent) {
            EXPECT_EQ(params.tensors.count("t." + n), 0u) << n;
        }
    }
}

TEST(LLMTransformerBlock, RoutedAndLinearLayersMatchTorch) {
    constexpr int T = 5;
    struct Case {
        const char* name;
        LLMArch     arch;
        int         layer;
    };
    const Case cases[] = {
        {"l_qwen35", LLMArch::QWEN3_5, 0},
        {"l_gpt_oss", LLMArch::GPT_OSS_20B, 0},
        {"l_llada2", LLMArch::LLADA2_MOE, 1},
    };
    // Positions are 1, 4, 7, 10 and 13, not the plain index, so a layer that ignored the given
    // positions and counted tokens itself would rotate by other angles.
    std::vector<int32_t> positions;
    std::vector<float>   causal(T * T, 0.0f);
    for (int q = 0; q < T; ++q) {
        positions.push_back(3 * q + 1);
        // Row q belongs to the query and column k to the key. For q = 1, keys 2, 3 and 4 are
        // hidden, and the last row hides nothing. The large finite offset is added to the
        // attention scores.
        for (int k = q + 1; k < T; ++k) {
            causal[q * T + k] = -1e30f;
        }
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LLM::TransformerBlock block(layer_config(c.arch), c.layer);
        BlockParams           params;
        params.init(block, c.name);
        vx_test::fill_llm_params(params, true);
        HelperGraph  g;
        ggml_tensor* x = g.f32(fixture_values(std::string(c.name) + ".x", kMoeHidden * T, -1.0, 1.0), kMoeHidden, T, 1);
        // Positions and mask are passed for all three kinds of layer, so the call is the same
        // whether the block mixes by attention or by the delta-net. The input has a batch of one,
        // which the delta-net requires.
        ggml_tensor* y = block.forward(&g.rc, x, g.typed(GGML_TYPE_I32, positions, T), g.f32(causal, T, T), nullptr);
        EXPECT_EQ(vx_test::extents(y), (std::vector<int64_t>{kMoeHidden, T, 1, 1}));
        EXPECT_TRUE(vx_test::near(g.run(y), moe_ref(c.name), 1e-4));
    }
}

} // namespace
