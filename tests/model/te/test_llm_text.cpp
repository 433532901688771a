// The LLM text stack: the attention block of every architecture, tiny
// 2-layer text models (all hidden states, output-layer selection, image
// splicing and deep-stack insertion) against the torch re-implementation of
// tests/fixtures/llm/generate.py, and the parameter layout per family.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "model/diffusion/unet_block/unet_fixture.h"
#include "model/te/llm.h"
#include "model/te/llm_fixture.h"

namespace {

using LLM::LLMArch;
using LLM::LLMConfig;
using vx_test::BlockParams;
using vx_test::fixture_values;
using vx_test::HelperGraph;

// Checks text attention blocks and 2-layer text models by running them with filled weights and
// comparing the numbers with stored arrays. A family name picks a small LLMConfig; the block or
// model declares its weights in a BlockParams, the weights are filled, one graph runs, and the
// result is compared within 1e-4. The string given as parameter prefix also names the fixture
// inputs and, in the comparison tests, the reference arrays, so a renamed case loses its
// reference. Weights must be declared before they are filled, and filled before a graph runs.
// Other tests look at parameter names and shapes only, or expect a refusal or an abort.
constexpr int kTextHidden = 32;

// The generator's configurations (tests/fixtures/llm/generate.py).
LLMConfig base_config(LLMArch arch, int head_dim, int heads, int kv_heads) {
    LLMConfig c;
    c.arch              = arch;
    c.num_layers        = 2;
    // Head width is set separately from this hidden size, so heads times head_dim need not be 32.
    // For qwen3, 2 heads of 128 make 256 query values out of 32 inputs.
    c.hidden_size       = kTextHidden;
    c.intermediate_size = 48;
    c.vocab_size        = 16;
    c.head_dim          = head_dim;
    c.num_heads         = heads;
    c.num_kv_heads      = kv_heads;
    c.qkv_bias          = false;
    c.rms_norm_eps      = 1e-6f;
    // Both rotary lists start empty. Only qwen3.5 and llada2 put a base back in config_of; the
    // other families run with no base given in the config.
    c.rope_theta.clear();
    c.rope_scaling.clear();
    return c;
}

// Starts from base_config and sets what differs per family. A name that matches no branch falls
// through to the llada2 settings, so a new family needs its own branch before the end.
LLMConfig config_of(const std::string& arch_name) {
    if (arch_name == "qwen3") {
        LLMConfig c = base_config(LLMArch::QWEN3, 128, 2, 1);
        c.qk_norm   = true;
        return c;
    }
    if (arch_name == "qwen2.5vl") {
        LLMConfig c = base_config(LLMArch::QWEN2_5_VL, 128, 2, 1);
        c.qkv_bias  = true;
        return c;
    }
    if (arch_name == "qwen3vl") {
        LLMConfig c = base_config(LLMArch::QWEN3_VL, 128, 2, 1);
        c.qk_norm   = true;
        return c;
    }
    if (arch_name == "qwen3.5") {
        LLMConfig c             = base_config(LLMArch::QWEN3_5, 256, 2, 1);
        c.qk_norm               = true;
        c.norm_unit_offset      = true;
        // A quarter of the 256-wide head turns: 0.25 * 256 = 64 dims, or 32 pairs.
        // RefusesHeadGeometryItCannotRun depends on this share too.
        c.partial_rotary_factor = 0.25f;
        c.rope_theta            = {10000000.0f};
        c.max_position_embeddings = 262144;
        return c;
    }
    if (arch_name == "mistral") {
        LLMConfig c    = base_config(LLMArch::MISTRAL_SMALL_3_2, 128, 4, 2);
        c.rms_norm_eps = 1e-5f;
        return c;
    }
    if (arch_name == "gemma2") {
        LLMConfig c        = base_config(LLMArch::GEMMA2_2B, 16, 2, 1);
        c.mlp_activation   = LLM::MLPActivation::GELU;
        c.norm_unit_offset = true;
        c.scale_embeddings = true;
        return c;
    }
    if (arch_name == "gemma3") {
        LLMConfig c              = base_config(LLMArch::GEMMA3_12B, 16, 2, 1);
        c.qk_norm                = true;
        c.mlp_activation         = LLM::MLPActivation::GELU;
        c.scale_embeddings       = true;
        // One entry per layer: layer 0 looks back through a window of 2, and 0 gives layer 1 the
        // full mask. The 2 has to agree with the window passed to causal() in
        // HiddenStatesMatchTorchPerFamily.
        c.sliding_window_pattern = {2, 0};
        return c;
    }
    if (arch_name == "gemma4") {
        LLMConfig c                    = base_config(LLMArch::GEMMA4_12B, 16, 2, 2);
        // The global_ fields replace the plain ones on full-attention layers. Layer 0 has 2 KV
        // heads of 16, layer 1 has one KV head of 32, and there 0.25 * 32 = 8 dims turn, which is
        // 4 pairs.
        c.global_head_dim              = 32;
        c.global_num_kv_heads          = 1;
        c.global_partial_rotary_factor = 0.25f;
        // Taking keys as values applies to full-attention layers only: ParameterLayoutPerFamily
        // finds no v_proj in layer 1 but still expects one in layer 0.
        c.k_eq_v = c.v_norm = c.scale_query = c.qk_norm = c.scale_embeddings = c.has_layer_scalar = true;
        c.mlp_activation         = LLM::MLPActivation::GELU;
        c.max_position_embeddings = 262144;
        c.sliding_window_pattern = {2, 0};
        return c;
    }
    if (arch_name == "gpt_oss") {
        LLMConfig c    = base_config(LLMArch::GPT_OSS_20B, 16, 4, 2);
        c.qkv_bias     = true;
        // This flag gives the block the o_proj.bias that DominantSinkSilencesHeads overwrites with
        // zeros.
        c.o_proj_bias  = true;
        c.rms_norm_eps = 1e-5f;
        return c;
    }
    // llada2
    LLMConfig c               = base_config(LLMArch::LLADA2_MOE, 16, 2, 1);
    // The three projections share one query_key_value weight, so the separate q_proj name must not
    // appear in this family's layout.
    c.fused_qkv               = true;
    c.qk_norm                 = true;
    c.partial_rotary_factor   = 0.5f;
    c.rope_theta              = {600000.0f};
    c.max_position_embeddings = 16384;
    return c;
}

const std::vector<float>& llm_ref(const std::string& name) {
    // The file is read on the first call and kept for the rest of the run, so later calls reuse
    // the arrays and the returned reference stays valid after the call.
    static const auto arrays = vx_test::read_reference_arrays(VX_TEST_FIXTURES_DIR "/llm/refs.bin");
    return vx_test::reference_array(arrays, name);
}

// One position per token (3i + 1), or the four axes (time, row, column, extra).
std::vector<int32_t> positions(int t, bool multi) {
    std::vector<int32_t> p;
    if (!multi) {
        // For t = 5 this gives 1, 4, 7, 10, 13. The step of 3 makes a rotation taken from the
        // token index differ from one taken from the given positions.
        for (int i = 0; i < t; ++i) {
            p.push_back(3 * i + 1);
        }
        return p;
    }
    // The axes follow one another as whole runs, 4t values in all. For t = 4 they are 0 1 2 3,
    // then 5 6 5 6, then 2 2 3 3, then 0 0 0 0. Callers size the tensor from the vector's length,
    // because it is t or 4t long.
    for (int i = 0; i < t; ++i) p.push_back(i);
    for (int i = 0; i < t; ++i) p.push_back(i % 2 + 5);
    for (int i = 0; i < t; ++i) p.push_back(i / 2 + 2);
    for (int i = 0; i < t; ++i) p.push_back(0);
    return p;
}

// Additive causal mask [t, t]; with a window, keys at least `window` back are hidden too.
std::vector<float> causal(int t, int window = 0) {
    std::vector<float> m(size_t(t) * t, 0.0f);
    for (int q = 0; q < t; ++q) {
        for (int k = 0; k < t; ++k) {
            // With a window of 2, query 3 keeps keys 2 and 3: key 1 is 2 back and already hidden.
            // A window of 0 turns the second condition off and leaves the plain causal mask.
            if (k > q || (window > 0 && q - k >= window)) {
                // Rows are queries and columns keys, so the key index runs fastest, as the [T, T]
                // graph tensor expects. Added to a score, -1e30 leaves that key no soft-max
                // weight.
                m[size_t(q) * t + k] = -1e30f;
            }
        }
    }
    return m;
}

// [w, t] values of a graph result in token-major order, as the references.
std::vector<float> rows(const std::vector<float>& y, int width, int t, int offset, int stride) {
    // Cuts one state out of a result that holds several side by side per token. With width 32,
    // offset 64 and stride 96, token 0 gives values 64 to 95 and token 1 gives 160 to 191. Offset
    // plus width must stay within the stride, or values of the next token slip in.
    std::vector<float> out;
    for (int i = 0; i < t; ++i) {
        out.insert(out.end(), y.begin() + i * stride + offset, y.begin() + i * stride + offset + width);
    }
    return out;
}

// Runs one attention block per case on 5 tokens. The flag full selects between a family's full and
// sliding settings, and multi selects between four position axes and one.
TEST(LLMAttention, MatchesTorchPerArchitecture) {
    constexpr int T = 5;
    struct Case {
        const char* name;
        const char* arch;
        bool        full;
        bool        multi;
    };
    const Case cases[] = {
        {"a_qwen3", "qwen3", true, false},
        {"a_qwen25vl", "qwen2.5vl", true, true},
        {"a_qwen3vl", "qwen3vl", true, true},
        {"a_qwen35_multi", "qwen3.5", true, true},  // gated query, interleaved multi-axis over 64 of 256 dims
        {"a_qwen35_one", "qwen3.5", true, false},   // one position per token: one-axis fallback
        {"a_mistral", "mistral", true, false},      // adjacent pairs, 2 query heads per KV head
        {"a_gemma3_sliding", "gemma3", false, false},
        {"a_gemma3_full", "gemma3", true, false},   // base 1e6, frequency scale 1/8
        {"a_gemma2", "gemma2", true, false},
        {"a_gemma4_full", "gemma4", true, false},   // wide head, one KV head, keys as values, 4 of 16 pairs turn
        {"a_gemma4_sliding", "gemma4", false, false},
        {"a_gpt_oss", "gpt_oss", false, false},     // YaRN, biases and sinks
        {"a_llada2", "llada2", true, false},        // fused projection, half the dims turn
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const LLMConfig config = config_of(c.arch);
        LLM::Attention  attn(config, c.full);
        BlockParams     p;
        p.init(attn, c.name);
        vx_test::fill_llm_params(p);

        HelperGraph  g;
        // The input is looked up by the case name plus ".x", so a case's name ties together its
        // weights, its input and its reference.
        ggml_tensor* x   = g.f32(fixture_values(std::string(c.name) + ".x", kTextHidden * T, -1.0, 1.0), kTextHidden, T, 1);
        const auto   pos = positions(T, c.multi);
        ggml_tensor* pt  = g.typed(GGML_TYPE_I32, pos, int64_t(pos.size()));
        // The last argument goes with the constructor's flag: 0 for a full block, 1 for the
        // others. The mask has no window even in the sliding cases, so these check the sliding
        // layer's heads and rotation, while the window itself is covered by the whole-model test.
        ggml_tensor* y   = attn.forward(&g.rc, x, pt, g.f32(causal(T), T, T), c.full ? 0 : 1);
        EXPECT_EQ(vx_test::extents(y), (std::vector<int64_t>{kTextHidden, T, 1, 1}));
        EXPECT_TRUE(vx_test::near(g.run(y), llm_ref(c.name), 1e-4));
    }
}

// Passes ready cosine and sine tables in place of positions. They hold 3 pairs per token, while a
// gemma2 head of 16 has 8 pairs, so 5 pairs must come through unturned. The table values are
// arbitrary numbers in [-1, 1] and not true angles, so the block has to use them as given.
TEST(LLMAttention, ExplicitTablesTurnOnlyTheirPairs) {
    constexpr int   T      = 5;
    const LLMConfig config = config_of("gemma2");
    LLM::Attention  attn(config, true);
    BlockParams     p;
    p.init(attn, "a_tables");
    vx_test::fill_llm_params(p);

    HelperGraph  g;
    ggml_tensor* x   = g.f32(fixture_values("a_tables.x", kTextHidden * T, -1.0, 1.0), kTextHidden, T, 1);
    ggml_tensor* cos = g.f32(fixture_values("a_tables.cos", 3 * T, -1.0, 1.0), 3, T);
    ggml_tensor* sin = g.f32(fixture_values("a_tables.sin", 3 * T, -1.0, 1.0), 3, T);
    ggml_tensor* y   = attn.forward(&g.rc, x, nullptr, nullptr, 0, cos, sin);
    EXPECT_TRUE(vx_test::near(g.run(y), llm_ref("a_tables"), 1e-4));
}

// A sink logit far above every score takes the whole soft-max mass: the
// heads contribute nothing and only the output bias (zero here) is left.
TEST(LLMAttention, DominantSinkSilencesHeads) {
    constexpr int   T = 5;
    LLM::Attention  attn(config_of("gpt_oss"), false);
    BlockParams     p;
    p.init(attn, "a_gpt_oss");
    vx_test::fill_llm_params(p);
    // One sink for each of the 4 query heads. Both set calls come after the fill, so that these
    // values are the ones the graph uses.
    p.set("a_gpt_oss.sinks", std::vector<float>(4, 1e4f));
    // The fill gives this bias values of its own. Left in place, they would show up in every token
    // and the output could not be compared with zero.
    p.set("a_gpt_oss.o_proj.bias", std::vector<float>(kTextHidden, 0.0f));

    HelperGraph  g;
    ggml_tensor* x = g.f32(fixture_values("a_gpt_oss.x", kTextHidden * T, -1.0, 1.0), kTextHidden, T, 1);
    ggml_tensor* y = attn.forward(&g.rc, x, g.typed(GGML_TYPE_I32, positions(T, false), T), g.f32(causal(T), T, T), 1);
    EXPECT_TRUE(vx_test::near(g.run(y), std::vector<float>(kTextHidden * T, 0.0f), 1e-6));
}

// Head sizes measured from a model file that the attention cannot use are
// refused when the weights are declared, before any graph is built.
TEST(LLMAttention, RefusesHeadGeometryItCannotRun) {
    struct Case {
        const char* what;
        int         head_dim, heads, kv_heads;
    };
    // Each row breaks one rule: a quarter of a 2-wide head is 0.5, which leaves no whole dim to
    // turn; 3 query heads cannot be shared out over 2 KV heads (3 % 2 = 1); and 0 KV heads leave
    // nothing to divide by.
    const Case cases[] = {
        {"rotated width rounds to nothing", 2, 2, 1},
        {"query heads not a multiple of the KV heads", 256, 3, 2},
        {"no KV heads", 256, 2, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The first case needs this family's rotary share of 0.25. With a share of 1, a head of 2
        // would still have one pair to turn.
        LLMConfig config    = config_of("qwen3.5");
        config.head_dim     = c.head_dim;
        config.num_heads    = c.heads;
        config.num_kv_heads = c.kv_heads;
        LLM::Attention attn(config, true);
        BlockParams    p;
        // The constructor stands outside the check, so it has to accept the bad sizes without
        // throwing; only init may refuse them.
        EXPECT_THROW(attn.init(p.ctx(), p.catalogue, "t."), std::runtime_error);
    }
}

// Ids must stay below the vocabulary of 16, the number of rows in the embedding table.
const std::vector<int32_t> kTextIds = {3, 1, 4, 1, 5, 9, 2, 6};

// Declares and fills the weights in its constructor, so a Model is ready for forward at once. The
// member model comes before p because p.init needs it already built.
struct Model {
    LLM::TextModel model;
    BlockParams    p;
    Model(const LLMConfig& config, const std::string& prefix) : model(config, "llm.text") {
        p.init(model, prefix);
        vx_test::fill_llm_params(p);
    }
};

// Reference states are numbered 0 for the embeddings, 1 for the output of layer 0, 2 for the raw
// output of layer 1 and 3 for that output after the final norm.
TEST(LLMTextModel, HiddenStatesMatchTorchPerFamily) {
    constexpr int T = 8;
    struct Case {
        const char* name;
        const char* arch;
        bool        multi;
    };
    const Case cases[] = {
        {"m_qwen3", "qwen3", false},   {"m_qwen25vl", "qwen2.5vl", true}, {"m_qwen3vl", "qwen3vl", true},
        {"m_qwen35", "qwen3.5", false}, {"m_mistral", "mistral", false},  {"m_gemma2", "gemma2", false},
        {"m_gemma3", "gemma3", false}, {"m_gemma4", "gemma4", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = c.name;
        Model             m(config_of(c.arch), name);
        auto              state = [&](int i) { return llm_ref(name + ".state" + std::to_string(i)); };

        // all hidden states: embeddings, layer 0, normed final state.
        HelperGraph g;
        const auto  pos = positions(T, c.multi);
        // Both masks go to every family, but only the gemma3 and gemma4 configs set a window
        // pattern. The closing true asks for all hidden states, with no layer selection.
        ggml_tensor* y  = m.model.forward(&g.rc, g.typed(GGML_TYPE_I32, kTextIds, T), g.typed(GGML_TYPE_I32, pos, int64_t(pos.size())),
                                          g.f32(causal(T), T, T), g.f32(causal(T, 2), T, T), {}, {}, {}, true);
        ASSERT_EQ(vx_test::extents(y), (std::vector<int64_t>{3 * kTextHidden, T, 1, 1}));
        const std::vector<float> all = g.run(y);
        for (int k = 0; k < 3; ++k) {
            SCOPED_TRACE(k);
            // The model returns three states and leaves out the raw output of the last layer, so
            // the third block is compared with state 3, not state 2.
            EXPECT_TRUE(vx_test::near(rows(all, kTextHidden, T, k * kTextHidden, 3 * kTextHidden), state(k == 2 ? 3 : k), 1e-4));
        }
    }
}

TEST(LLMTextModel, OutputLayerSelection) {
    constexpr int T = 8;
    // The prefix is the one HiddenStatesMatchTorchPerFamily uses for qwen3, so both tests share
    // weights and references. One model serves all cases; each case builds a new graph.
    Model         m(config_of("qwen3"), "m_qwen3");
    auto          state = [](int i) { return llm_ref("m_qwen3.state" + std::to_string(i)); };
    struct Case {
        std::set<int>    layers;
        std::vector<int> states; // reference states joined along the width
    };
    // Number k selects the state after k layers, and num_layers + 1, here 3, the normed final
    // state. An empty set also means the normed final state.
    const Case cases[] = {
        {{}, {3}}, {{3}, {3}}, {{2}, {2}}, {{1}, {1}}, {{1, 3}, {1, 3}}, {{1, 2, 3}, {1, 2, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.layers));
        HelperGraph  g;
        ggml_tensor* y = m.model.forward(&g.rc, g.typed(GGML_TYPE_I32, kTextIds, T), g.typed(GGML_TYPE_I32, positions(T, false), T),
                                         g.f32(causal(T), T, T), nullptr, {}, {}, c.layers, false);
        const int w = kTextHidden * int(c.states.size());
        ASSERT_EQ(vx_test::extents(y), (std::vector<int64_t>{w, T, 1, 1}));
        const std::vector<float> out = g.run(y);
        for (size_t k = 0; k < c.states.size(); ++k) {
            // States lie side by side in ascending order of their number. For {1, 3} the width is
            // 64: values 0 to 31 of each token are state 1 and 32 to 63 state 3.
            EXPECT_TRUE(vx_test::near(rows(out, kTextHidden, T, int(k) * kTextHidden, w), state(c.states[k]), 1e-4)) << k;
        }
    }
}

TEST(LLMTextModel, ImageSplicingAndDeepStack) {
    constexpr int T = 12; // 8 ids, two of them replaced by 3 image tokens each
    Model         m(config_of("qwen3vl"), "m_qwen3vl");
    HelperGraph   g;
    auto          embeds = [&](const std::string& name, int n) {
        return g.f32(fixture_values("m_qwen3vl." + name, kTextHidden * n, -1.0, 1.0), kTextHidden, n);
    };
    // Starts count tokens of the spliced sequence, not of the id list: 2 text tokens, image at 2
    // to 4, 2 text, image at 7 to 9, 2 text, which makes 12.
    const LLM::ImageEmbeds              images = {{2, embeds("image0", 3)}, {7, embeds("image1", 3)}};
    // The first list covers the same tokens as the images. The second starts at token 0 with 2
    // rows, so its place has to come from the entry itself and not from the images.
    const std::vector<LLM::ImageEmbeds> deep   = {{{2, embeds("deep0", 3)}, {7, embeds("deep1", 3)}},
                                                  {{0, embeds("deep2", 2)}}};
    // Positions and mask cover the 12 tokens after splicing, while the id tensor keeps its 8
    // entries.
    const auto   pos = positions(T, true);
    ggml_tensor* y   = m.model.forward(&g.rc, g.typed(GGML_TYPE_I32, kTextIds, 8), g.typed(GGML_TYPE_I32, pos, int64_t(pos.size())),
                                       g.f32(causal(T), T, T), nullptr, images, deep, {}, false);
    ASSERT_EQ(vx_test::extents(y), (std::vector<int64_t>{kTextHidden, T, 1, 1}));
    EXPECT_TRUE(vx_test::near(g.run(y), llm_ref("m_qwen3vl.images"), 1e-4));
}

TEST(LLMTextModel, ParameterLayoutPerFamily) {
    struct Case {
        const char*              arch;
        std::vector<std::string> present; // under "t.layers.1." unless absolute
        std::vector<std::string> absent;
    };
    const Case cases[] = {
        {"qwen3", {"self_attn.q_norm.weight", "post_attention_layernorm.weight"}, {"self_attn.q_proj.bias", "post_ffw_norm.weight"}},
        {"qwen2.5vl", {"self_attn.q_proj.bias", "self_attn.v_proj.bias"}, {"self_attn.o_proj.bias", "self_attn.q_norm.weight"}},
        {"gemma3", {"post_attention_norm.weight", "post_attention_layernorm.weight", "post_ffw_norm.weight"}, {"pre_feedforward_layernorm.weight"}},
        {"gemma2", {"pre_feedforward_layernorm.weight", "post_feedforward_layernorm.weight"}, {"post_ffw_norm.weight"}},
        {"gemma4", {"layer_scalar", "pre_feedforward_layernorm.weight"}, {"self_attn.v_proj.weight"}},
        {"llada2", {"self_attn.query_key_value.weight"}, {"self_attn.q_proj.weight"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arch);
        LLMConfig config = config_of(c.arch);
        // Equal to num_layers, so neither of the two layers falls past the dense range.
        config.first_k_dense_replace = 2; // dense layers only
        LLM::TextModel model(config, "llm.text");
        BlockParams    p;
        p.init(model, "t");
        // Layer 1 is the full-attention layer for gemma3 and gemma4, so the gemma4 row sees the
        // layout without a value projection.
        for (const auto& n : c.present) {
            EXPECT_EQ(p.tensors.count("t.layers.1." + n), 1u) << n;
        }
        for (const auto& n : c.absent) {
            EXPECT_EQ(p.tensors.count("t.layers.1." + n), 0u) << n;
        }
        EXPECT_EQ(p.tensors.count("t.norm.weight"), 1u);
        // Extents are listed fastest first: 32 values per row, 16 rows, one per vocabulary id.
        EXPECT_EQ(vx_test::param_desc(p.tensors.at("t.embed_tokens.weight")), "f32 32 16");
    }
    // Gemma 4 full-attention layers: one wide KV head, no value projection.
    LLMConfig      config = config_of("gemma4");
    LLM::TextModel model(config, "llm.text");
    BlockParams    p;
    p.init(model, "t");
    // Input width comes first, then heads times head width: 1 * 32 for the keys here, 2 * 32 = 64
    // for the queries, and 2 * 16 = 32 for the values of sliding layer 0.
    EXPECT_EQ(vx_test::param_desc(p.tensors.at("t.layers.1.self_attn.k_proj.weight")), "f32 32 32");
    EXPECT_EQ(vx_test::param_desc(p.tensors.at("t.layers.1.self_attn.q_proj.weight")), "f32 32 64");
    EXPECT_EQ(vx_test::param_desc(p.tensors.at("t.layers.0.self_attn.v_proj.weight")), "f32 32 32");
}

TEST(LLMTextModel, RootBlockAddsTheVisionTowerOnlyWhenEnabled) {
    LLMConfig config         = config_of("qwen3vl");
    config.vision.num_layers = 1;
    for (bool vision : {false, true}) {
        SCOPED_TRACE(vision);
        LLM::LLM    root(config, vision, true);
        BlockParams p;
        p.init(root, "t");
        EXPECT_EQ(p.tensors.count("t.model.embed_tokens.weight"), 1u);
        EXPECT_EQ(p.tensors.count("t.model.layers.1.mlp.down_proj.weight"), 1u);
        // The name is that of separate projections. A tower with a fused projection would carry
        // attn.qkv instead, and this count would be 0 even with vision on.
        EXPECT_EQ(p.tensors.count("t.visual.blocks.0.attn.q_proj.weight"), vision ? 1u : 0u);
        // Without vision the accessor returns null, so callers have to test it before use.
        EXPECT_EQ(root.vision_model() != nullptr, vision);
    }
}

TEST(LLMTextModelDeathTest, ImagesOutOfOrderAbort) {
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    // The threadsafe style runs the test again from its start in the child process, so this model
    // is built there as well.
    Model m(config_of("gemma2"), "d");
    // The first image starts at 3 with 4 rows and so ends at 7, while the second starts at 5,
    // which would leave -2 text tokens between them. The expected text is the assertion's own
    // expression, so rewording that assertion breaks this test.
    EXPECT_DEATH(
        {
            HelperGraph g;
            auto img = [&](int n) { return g.f32(std::vector<float>(kTextHidden * n, 0.0f), kTextHidden, n); };
            m.model.forward(&g.rc, g.typed(GGML_TYPE_I32, kTextIds, 8), nullptr, nullptr, nullptr,
                            {{3, img(4)}, {5, img(4)}}, {}, {}, false);
        },
        "txt_token_start >= 0 && txt_token_end >= txt_token_start");
}

} // namespace
