// LLM configuration detection on shape-only catalogues: the architecture
// presets, sizes measured from stored tensor shapes, the vision tower's
// configuration and the gate that switches vision off for weights that
// cannot serve the text model.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "model/common/ggml_block/block_fixture.h"
#include "model/te/llm_config.h"
#include "support/capture.h"

namespace {

using LLM::LLMArch;
using LLM::LLMConfig;

// One stored tensor reduced to what detection reads: its name and its extents in ggml order, input
// width first. No weight data is involved.
struct Entry {
    std::string          name;
    std::vector<int64_t> ne;
};

// Entries are keyed by name, so a repeated name replaces the earlier one. All tensors get the type
// F16, since these tests vary only names and shapes.
TensorStorageMap catalogue(const std::vector<Entry>& entries) {
    TensorStorageMap map;
    for (const Entry& e : entries) {
        map[e.name] = vx_test::storage(e.name, GGML_TYPE_F16, e.ne);
    }
    return map;
}

// The flag is taken by value, so a change that detection makes to it is lost here. Tests that
// examine the flag call detect_from_weights with a variable of their own. The prefix is fixed to
// "te", which is why the tensor names start with it.
LLMConfig detect(const std::vector<Entry>& entries, LLMArch arch, bool enable_vision = false) {
    return LLMConfig::detect_from_weights(catalogue(entries), "te", arch, enable_vision);
}

TEST(LLMConfigDetect, PresetsPerArchitecture) {
    // The rows below fill these fields by position. The six neighbouring flags share one type, so
    // swapping two of them would still compile and compare the wrong settings; a new field needs a
    // value at the same place in each row.
    struct Case {
        LLMArch     arch;
        const char* desc;
        int32_t     head_dim, num_heads, num_kv_heads;
        int64_t     hidden_size, vocab_size, max_positions;
        float       eps, theta0;
        bool        qkv_bias, qk_norm, unit_offset, scale_embeddings, fused_qkv, bidirectional;
        int64_t     experts;
        // Just the length of the pattern is compared in the table. Its contents are checked for
        // GEMMA3_12B further down.
        size_t      window_pattern;
        LLM::MLPActivation act;
    };
    using A = LLM::MLPActivation;
    // An empty catalogue leaves the presets untouched, so these are the values before any
    // measurement. The head width is a setting of its own: QWEN3 has 32 heads of 128, which is
    // 4096 and not the preset hidden size of 3584.
    const Case cases[] = {
        {LLMArch::QWEN2_5_VL, "qwen2.5vl", 128, 28, 4, 3584, 152064, 128000, 1e-6f, 1e6f, true, false, false, false,
         false, false, 0, 0, A::SILU},
        {LLMArch::QWEN3, "qwen3", 128, 32, 8, 3584, 152064, 128000, 1e-6f, 1e6f, false, true, false, false, false,
         false, 0, 0, A::SILU},
        {LLMArch::QWEN3_VL, "qwen3vl", 128, 32, 8, 3584, 152064, 262144, 1e-6f, 5e6f, false, true, false, false, false,
         false, 0, 0, A::SILU},
        {LLMArch::QWEN3_5, "qwen3.5", 256, 16, 4, 4096, 248320, 262144, 1e-6f, 1e7f, false, true, true, false, false,
         false, 0, 0, A::SILU},
        {LLMArch::MISTRAL_SMALL_3_2, "mistral_small3.2", 128, 32, 8, 3584, 152064, 128000, 1e-5f, 1e6f, false, false,
         false, false, false, false, 0, 0, A::SILU},
        {LLMArch::MINISTRAL_3_3B, "ministral3.3b", 128, 32, 8, 3584, 152064, 128000, 1e-5f, 1e6f, false, false, false,
         false, false, false, 0, 0, A::SILU},
        {LLMArch::GEMMA3_12B, "gemma3_12b", 256, 16, 8, 3584, 152064, 131072, 1e-6f, 1e6f, false, true, false, true,
         false, false, 0, 6, A::GELU},
        {LLMArch::GEMMA2_2B, "gemma2_2b", 256, 8, 4, 2304, 256000, 8192, 1e-6f, 1e6f, false, false, true, true, false,
         false, 0, 0, A::GELU},
        {LLMArch::GEMMA4_12B, "gemma4_12b", 256, 16, 8, 3584, 152064, 262144, 1e-6f, 1e6f, false, true, false, true,
         false, false, 0, 6, A::GELU},
        {LLMArch::GPT_OSS_20B, "gpt_oss_20b", 64, 64, 8, 2880, 201088, 131072, 1e-5f, 150000.0f, true, false, false,
         false, false, false, 32, 2, A::SILU},
        {LLMArch::LLADA2_MOE, "llada2_moe", 128, 16, 4, 2048, 173568, 16384, 1e-6f, 600000.0f, false, true, false,
         false, true, true, 256, 0, A::SILU},
        {LLMArch::BAILING_MOE, "bailing_moe", 128, 16, 4, 2048, 157184, 32768, 1e-6f, 600000.0f, false, true, false,
         false, true, false, 256, 0, A::SILU},
        {LLMArch::QWEN2, "qwen2", 128, 12, 2, 1536, 151936, 32768, 1e-6f, 1e6f, true, false, false, false, false, true,
         0, 0, A::SILU},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.desc);
        const LLMConfig r = detect({}, c.arch);
        // The name table is indexed by the enumerator's value, so its order must follow the enum.
        // An architecture inserted in one and not the other would shift the names after it.
        EXPECT_STREQ(LLM::llm_arch_to_str[static_cast<int>(c.arch)], c.desc);
        EXPECT_EQ(r.arch, c.arch);
        EXPECT_EQ(r.num_layers, 0); // always measured
        EXPECT_EQ(r.head_dim, c.head_dim);
        EXPECT_EQ(r.num_heads, c.num_heads);
        EXPECT_EQ(r.num_kv_heads, c.num_kv_heads);
        EXPECT_EQ(r.hidden_size, c.hidden_size);
        EXPECT_EQ(r.vocab_size, c.vocab_size);
        EXPECT_EQ(r.max_position_embeddings, c.max_positions);
        EXPECT_FLOAT_EQ(r.rms_norm_eps, c.eps);
        // The rotary base is a list, and this checks its first element. The at() call throws on an
        // empty list instead of reading past its end.
        EXPECT_FLOAT_EQ(r.rope_theta.at(0), c.theta0);
        EXPECT_EQ(r.qkv_bias, c.qkv_bias);
        EXPECT_EQ(r.qk_norm, c.qk_norm);
        EXPECT_EQ(r.norm_unit_offset, c.unit_offset);
        EXPECT_EQ(r.scale_embeddings, c.scale_embeddings);
        EXPECT_EQ(r.fused_qkv, c.fused_qkv);
        EXPECT_EQ(r.bidirectional_attention, c.bidirectional);
        EXPECT_EQ(r.num_experts, c.experts);
        EXPECT_EQ(r.sliding_window_pattern.size(), c.window_pattern);
        EXPECT_EQ(r.mlp_activation, c.act);
    }
    // Rows with more than the common fields.
    const LLMConfig gemma4 = detect({}, LLMArch::GEMMA4_12B);
    // The global values stand beside the ordinary ones and do not replace them: the table row for
    // the same architecture still expects heads of 256 and 8 key/value heads.
    EXPECT_EQ(gemma4.global_head_dim, 512);
    EXPECT_EQ(gemma4.global_num_kv_heads, 1);
    EXPECT_FLOAT_EQ(gemma4.global_partial_rotary_factor, 0.25f);
    EXPECT_TRUE(gemma4.k_eq_v && gemma4.v_norm && gemma4.has_layer_scalar && gemma4.scale_query);
    EXPECT_EQ(gemma4.rope_scaling, (std::vector<float>{1, 1}));
    EXPECT_EQ(detect({}, LLMArch::GEMMA3_12B).rope_scaling, (std::vector<float>{8, 1}));
    // Five layers with a window of 1024 are followed by one marked 0, the layer that attends
    // without a window. This list is the six entries counted in the table.
    EXPECT_EQ(detect({}, LLMArch::GEMMA3_12B).sliding_window_pattern,
              (std::vector<int32_t>{1024, 1024, 1024, 1024, 1024, 0}));
    const LLMConfig gpt = detect({}, LLMArch::GPT_OSS_20B);
    EXPECT_TRUE(gpt.o_proj_bias);
    EXPECT_EQ(gpt.rope_scaling, (std::vector<float>{32}));
    // Four of the 32 experts in the table row are used per token.
    EXPECT_EQ(gpt.num_experts_per_tok, 4);
    const LLMConfig moe = detect({}, LLMArch::BAILING_MOE);
    EXPECT_EQ(moe.moe_intermediate_size, 512);
    EXPECT_EQ(moe.first_k_dense_replace, 1);
    EXPECT_EQ(moe.n_group, 8);
    EXPECT_EQ(moe.topk_group, 4);
    EXPECT_FLOAT_EQ(moe.routed_scaling_factor, 2.5f);
    EXPECT_FLOAT_EQ(moe.partial_rotary_factor, 0.5f);
    const LLMConfig q35 = detect({}, LLMArch::QWEN3_5);
    EXPECT_EQ(q35.vision.arch, LLM::LLMVisionArch::QWEN3_VL);
    EXPECT_EQ(q35.vision.num_layers, 27);
    EXPECT_EQ(q35.vision.hidden_size, 1152);
    EXPECT_EQ(q35.vision.intermediate_size, 4304);
    // The tower's output width equals the 4096 hidden size of the QWEN3_5 text preset, as it must
    // for image features to take the place of text embeddings.
    EXPECT_EQ(q35.vision.out_hidden_size, 4096);
    EXPECT_EQ(q35.vision.patch_size, 16);
    // The 2304 positions form a 48 x 48 grid.
    EXPECT_EQ(q35.vision.num_position_embeddings, 2304);
    EXPECT_TRUE(q35.vision.deepstack_layers.empty());
    EXPECT_EQ(detect({}, LLMArch::QWEN3_VL).vision.arch, LLM::LLMVisionArch::QWEN3_VL);
    EXPECT_EQ(detect({}, LLMArch::QWEN2).vision.arch, LLM::LLMVisionArch::QWEN2_5_VL);
}

// Each case carries its own check, because the fields that matter differ from case to case.
// Entries with a shape of {1} are there for the layer number in their name.
TEST(LLMConfigDetect, TextSizesFromShapes) {
    struct Case {
        const char*        what;
        LLMArch            arch;
        std::vector<Entry> entries;
        std::function<void(const LLMConfig&)> check;
    };
    const Case cases[] = {
        {"28-layer Qwen3 gets 16 heads", LLMArch::QWEN3,
         {{"te.model.layers.0.self_attn.q_proj.weight", {2048, 2048}}, {"te.model.layers.27.mlp.up_proj.weight", {1}}},
         [](const LLMConfig& c) {
             EXPECT_EQ(c.num_layers, 28);
             // The preset of 32 heads is lowered to 16. With the head width of 128 this agrees
             // with the 2048 rows of the query projection.
             EXPECT_EQ(c.num_heads, 16);
         }},
        {"36-layer Qwen3 keeps 32", LLMArch::QWEN3, {{"te.model.layers.35.input_layernorm.weight", {1}}},
         [](const LLMConfig& c) {
             // A single tensor of the last layer is enough: the count is the highest index plus
             // one, and the layers below it need not be present.
             EXPECT_EQ(c.num_layers, 36);
             EXPECT_EQ(c.num_heads, 32);
         }},
        {"layer count from the largest index; widths from the embedding and layer 0", LLMArch::QWEN2_5_VL,
         {{"te.model.layers.9.mlp.gate_proj.weight", {64, 7}},
          {"te.model.layers.0.mlp.gate_proj.weight", {64, 96}},
          {"te.model.embed_tokens.weight", {64, 500}},
          {"other.model.layers.30.mlp.gate_proj.weight", {64, 7}}},
         [](const LLMConfig& c) {
             // Index 9 gives ten layers. The tensor numbered 30 does not count, because its name
             // starts with "other" and not with the prefix.
             EXPECT_EQ(c.num_layers, 10);
             // Layer 0 decides the width. The gate projection of layer 9 has 7 rows to show that a
             // later layer does not override it.
             EXPECT_EQ(c.intermediate_size, 96);
             // The embedding of {64, 500} supplies both numbers: the first extent is the hidden
             // size, the second the vocabulary.
             EXPECT_EQ(c.hidden_size, 64);
             EXPECT_EQ(c.vocab_size, 500);
         }},
        {"fused expert gate and up projections: half the rows", LLMArch::GPT_OSS_20B,
         {{"te.model.layers.0.mlp.experts.gate_up_proj.weight", {64, 200, 4}}},
         [](const LLMConfig& c) { EXPECT_EQ(c.intermediate_size, 100); }},
        {"Qwen3-VL, 50 layers of width 5120: 64 heads, no final norm", LLMArch::QWEN3_VL,
         {{"te.model.layers.49.mlp.up_proj.weight", {1}}, {"te.model.embed_tokens.weight", {5120, 10}}},
         [](const LLMConfig& c) {
             // The head count follows the width and the final norm follows the depth. Width 5120
             // gives 64 heads at both 50 and 64 layers, while 64 layers of width 4096 keep 32; of
             // the two depths at width 5120, only the 64-layer one has the norm.
             EXPECT_EQ(c.num_heads, 64);
             EXPECT_FALSE(c.final_norm);
         }},
        {"Qwen3-VL, 64 layers of width 5120: 64 heads and a final norm", LLMArch::QWEN3_VL,
         {{"te.model.layers.63.mlp.up_proj.weight", {1}}, {"te.model.embed_tokens.weight", {5120, 10}}},
         [](const LLMConfig& c) {
             EXPECT_EQ(c.num_heads, 64);
             EXPECT_TRUE(c.final_norm);
         }},
        {"Qwen3-VL, 64 layers of width 4096 keeps 32 heads", LLMArch::QWEN3_VL,
         {{"te.model.layers.63.mlp.up_proj.weight", {1}}, {"te.model.embed_tokens.weight", {4096, 10}}},
         [](const LLMConfig& c) { EXPECT_EQ(c.num_heads, 32); }},
        {"Qwen3.5 with a direct decay rate: no unit offset; head sizes and delta-net layers", LLMArch::QWEN3_5,
         {{"te.model.layers.0.linear_attn.A", {8}},
          {"te.model.layers.0.linear_attn.norm.weight", {64}},
          {"te.model.layers.0.linear_attn.conv1d.weight", {3, 1, 640}},
          {"te.model.layers.2.linear_attn.conv1d.weight", {3, 1, 640}},
          {"te.model.layers.0.linear_attn.in_proj_z.weight", {256, 512}},
          {"te.model.layers.0.linear_attn.in_proj_qkv.weight", {256, 1024}},
          {"te.model.layers.3.self_attn.q_norm.weight", {32}},
          {"te.model.layers.3.self_attn.q_proj.weight", {256, 512}},
          {"te.model.layers.3.self_attn.k_proj.weight", {256, 64}}},
         [](const LLMConfig& c) {
             EXPECT_TRUE(c.linear_attn_a_direct);
             // The preset for this architecture has the unit offset on, so the measurement has to
             // switch it off. The case with A_log alone keeps it.
             EXPECT_FALSE(c.norm_unit_offset);
             // The 32 entries of the query norm replace the preset head width of 256. The head
             // counts checked next depend on this value.
             EXPECT_EQ(c.head_dim, 32);
             EXPECT_EQ(c.num_heads, 8);
             // The 64 rows of the key projection hold two heads of 32.
             EXPECT_EQ(c.num_kv_heads, 2);
             // The linear attention layers have a head width of their own, taken from the 64
             // entries of their norm and independent of the 32 used by self-attention.
             EXPECT_EQ(c.linear_head_dim, 64);
             EXPECT_EQ(c.linear_conv_kernel, 3);
             // Layers 0 and 2 have linear attention tensors. Layer 3 has self-attention instead,
             // and layer 1 has no tensors and is not assumed to be of either kind.
             EXPECT_EQ(c.linear_attention_layers, (std::set<int32_t>{0, 2}));
             // The 512 rows of in_proj_z make eight heads of 64.
             EXPECT_EQ(c.linear_num_value_heads, 8);
             EXPECT_EQ(c.linear_num_key_heads, 4); // (1024 / 64 - 8) / 2
         }},
        {"Qwen3.5 with A_log only: unit offset", LLMArch::QWEN3_5, {{"te.model.layers.0.linear_attn.A_log", {8}}},
         [](const LLMConfig& c) {
             EXPECT_FALSE(c.linear_attn_a_direct);
             EXPECT_TRUE(c.norm_unit_offset);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.check(detect(c.entries, c.arch));
    }
}

// A Qwen2.5-VL style tower (fused projections, 3-D patch embedding) and a
// Qwen3-VL style one (split patch embedding, position table, separate q/k/v).
const std::vector<Entry> kTower0 = {
    {"te.visual.patch_embed.proj.weight", {14, 14, 2, 3, 1280}},
    {"te.visual.blocks.0.attn.qkv.weight", {1280, 3840}},
    {"te.visual.blocks.0.mlp.gate_proj.weight", {1280, 3420}},
    {"te.visual.blocks.31.norm1.weight", {1280}},
    {"te.visual.merger.mlp.2.weight", {5120, 3584}},
};

// The tower is described by tensors of its first and last block, so the block count lies solely in
// the last index: 27 blocks give blocks.26. The default output width matches the embedding's 2048.
// The merger weight must stay at position 6, because the gate test erases it by that position.
std::vector<Entry> tower1(int blocks, int64_t out_width = 2048, bool pos_embed = true) {
    std::vector<Entry> e = {
        {"te.visual.patch_embed.proj.0.weight", {16, 16, 3, 1024}},
        {"te.visual.patch_embed.proj.1.weight", {16, 16, 3, 1024}},
        {"te.visual.patch_embed.bias", {1024}},
        {"te.visual.blocks.0.attn.q_proj.weight", {1024, 1024}},
        {"te.visual.blocks.0.mlp.linear_fc1.weight", {1024, 4096}},
        {"te.visual.blocks." + std::to_string(blocks - 1) + ".norm2.weight", {1024}},
        {"te.visual.merger.linear_fc2.weight", {4096, out_width}},
        {"te.model.embed_tokens.weight", {2048, 100}},
    };
    if (pos_embed) {
        e.push_back({"te.visual.pos_embed.weight", {1024, 2304}});
    }
    return e;
}

// Layer and block numbers go through the bounded reader: a name numbering a
// layer beyond the 1024 a model may have (a few bytes of a file) refuses the
// file instead of sizing the runner by it, for the text layers and the
// vision blocks alike.
TEST(LLMConfigDetect, LayerNumbersBeyondTheBoundAreRefused) {
    // Index 1023 is the highest allowed and gives exactly 1024 layers; the first case below is one
    // past it.
    EXPECT_EQ(detect({{"te.model.layers.1023.mlp.up_proj.weight", {1}}}, LLMArch::QWEN3).num_layers, 1024);
    struct Case {
        LLMArch     arch;
        std::string name;
    };
    // The numbers cover different ways to go wrong. 2000000000 still fits a 32-bit integer and
    // would size a huge model, while 18446744073709551617 is 2^64 + 1 and would wrap to 1 in
    // unsigned 64-bit arithmetic. The last case takes the same bound through a vision block.
    const Case cases[] = {
        {LLMArch::QWEN3, "te.model.layers.1024.mlp.up_proj.weight"},
        {LLMArch::QWEN2_5_VL, "te.model.layers.2000000000.input_layernorm.weight"},
        {LLMArch::QWEN3, "te.model.layers.18446744073709551617.mlp.up_proj.weight"},
        {LLMArch::QWEN2_5_VL, "te.visual.blocks.4096.norm1.weight"},
    };
    for (const Case& c : cases) {
        // Vision is asked for here, so that the vision case is covered under the same call as the
        // text cases. The whole message is compared, including the tensor's full name.
        EXPECT_THAT([&] { detect({{c.name, {4}}}, c.arch, true); },
                    testing::ThrowsMessage<std::runtime_error>(
                        "tensor '" + c.name + "' numbers a block or layer beyond the 1024 a model may have"));
    }
}

TEST(LLMConfigDetect, VisionTowerFromShapes) {
    std::vector<Entry> e0 = kTower0;
    // The embedding's width equals the 3584 outputs of the merger. With another width the gate
    // would clear the flag that is checked below.
    e0.push_back({"te.model.embed_tokens.weight", {3584, 100}});
    bool            on = true;
    // The flag is passed by reference and can come back false, so it must be a variable and is
    // checked after the call.
    const LLMConfig a  = LLMConfig::detect_from_weights(catalogue(e0), "te", LLMArch::QWEN2_5_VL, on);
    EXPECT_TRUE(on);
    EXPECT_TRUE(a.has_vision_weights);
    EXPECT_FALSE(a.vision_split_qkv);
    EXPECT_FALSE(a.vision.split_patch_embed);
    EXPECT_EQ(a.vision.arch, LLM::LLMVisionArch::QWEN2_5_VL);
    // The highest block index, 31, gives 32 blocks, although block 0 is the only other one with
    // tensors.
    EXPECT_EQ(a.vision.num_layers, 32);
    // The first extent of the patch convolution is the patch size. Its five dimensions, with the
    // temporal one third, mark the patch embedding that is not split.
    EXPECT_EQ(a.vision.patch_size, 14);
    EXPECT_EQ(a.vision.intermediate_size, 3420);
    EXPECT_EQ(a.vision.out_hidden_size, 3584);
    EXPECT_EQ(a.num_layers, 0); // vision blocks are not text layers

    struct Case {
        int                  blocks;
        std::vector<int32_t> taps;
    };
    // The tap positions depend on the depth of the tower, and both depths yield three of them.
    for (const Case& c : {Case{27, {8, 16, 24}}, Case{24, {5, 11, 17}}}) {
        SCOPED_TRACE(c.blocks);
        // The previous round may have cleared the flag, so each round sets it again.
        on                = true;
        const LLMConfig b = LLMConfig::detect_from_weights(catalogue(tower1(c.blocks)), "te", LLMArch::QWEN3_VL, on);
        EXPECT_TRUE(on);
        EXPECT_TRUE(b.vision_split_qkv);
        EXPECT_TRUE(b.vision.split_patch_embed);
        EXPECT_EQ(b.vision.num_layers, c.blocks);
        EXPECT_EQ(b.vision.patch_size, 16);
        EXPECT_EQ(b.vision.in_channels, 3);
        EXPECT_EQ(b.vision.hidden_size, 1024);
        EXPECT_EQ(b.vision.intermediate_size, 4096);
        EXPECT_EQ(b.vision.out_hidden_size, 2048);
        EXPECT_EQ(b.vision.num_position_embeddings, 2304);
        // These are block indices, so each of them lies below the block count.
        EXPECT_EQ(b.vision.deepstack_layers, c.taps);
        // Never from the weights.
        EXPECT_EQ(b.vision.num_heads, 16);
        EXPECT_EQ(b.vision.temporal_patch_size, 2);
        EXPECT_EQ(b.vision.spatial_merge_size, 2);
    }
    // Qwen3.5 keeps its preset where no tensor says otherwise, and has no taps.
    on                = false;
    // The sizes are measured although vision is off: the depth becomes 24 in place of the preset
    // 27. The same tower under QWEN3_VL would get taps at 5, 11 and 17, so the empty list comes
    // from the architecture and not from the depth.
    const LLMConfig c = LLMConfig::detect_from_weights(catalogue(tower1(24)), "te", LLMArch::QWEN3_5, on);
    EXPECT_EQ(c.vision.num_layers, 24);
    EXPECT_TRUE(c.vision.deepstack_layers.empty());
}

// Detection clears the caller's flag when the tower cannot serve the text model and gives one
// reason in the log. When vision was not requested, it stays off and nothing is logged at warning
// level or above, even for a tower that would be refused.
TEST(LLMConfigDetect, VisionGate) {
    struct Case {
        const char*        what;
        LLMArch            arch;
        std::vector<Entry> entries;
        bool               enable, enabled_after;
        vx_log_level_t     level; // of the one expected message
        // A null pointer means that no message is expected, and the level beside it is then
        // ignored. Otherwise the text must occur somewhere in the logged line.
        const char*        message;
    };
    std::vector<Entry> no_merger = tower1(27);
    // Position 6 in the list from tower1 is the merger's linear_fc2 weight. Without it no output
    // width is known, so the comparison with the text width is skipped and vision stays on.
    no_merger.erase(no_merger.begin() + 6);
    // Each refused row breaks one requirement. An output width of 4096 meets a text width of 2048,
    // two blocks give no taps, and a width of 1000 leaves a remainder of 8 over 16 heads. The
    // QWEN3_5 row shows that the 2304 positions of the preset do not stand in for a stored table.
    const Case cases[] = {
        {"no vision weights", LLMArch::QWEN3_VL, {{"te.model.embed_tokens.weight", {2048, 100}}}, true, false,
         VX_LOG_WARN, "no vision weights detected, vision disabled"},
        {"merger output of another width", LLMArch::QWEN3_VL, tower1(27, 4096), true, false, VX_LOG_ERROR,
         "vision projector output size (4096) does not match LLM hidden size (2048), the vision weights (mmproj) "
         "likely belong to a different LLM variant, vision disabled"},
        {"merger output of the text width", LLMArch::QWEN3_VL, tower1(27), true, true, VX_LOG_WARN, nullptr},
        {"no merger weight: no width comparison", LLMArch::QWEN3_VL, no_merger, true, true, VX_LOG_WARN, nullptr},
        {"vision not asked for: no message even without weights", LLMArch::QWEN3_VL, {}, false, false, VX_LOG_WARN,
         nullptr},
        {"not asked for, unusable tower: no message", LLMArch::QWEN3_VL, tower1(2), false, false, VX_LOG_WARN,
         nullptr},
        // A Qwen3-VL prompt needs three deep-stack outputs per image.
        {"Qwen3-VL tower of a depth without deep-stack taps", LLMArch::QWEN3_VL, tower1(2), true, false, VX_LOG_WARN,
         "vision tower has 2 blocks, which give no deep-stack taps (24 or 27 expected), vision disabled"},
        // Layer-norm towers need their learned position table.
        {"layer-norm tower without a position table", LLMArch::QWEN3_VL, tower1(27, 2048, false), true, false,
         VX_LOG_ERROR, "vision tower has no learned position table (visual.pos_embed.weight), vision disabled"},
        {"Qwen3.5 tower without a position table, despite the preset's table size", LLMArch::QWEN3_5,
         {{"te.visual.blocks.0.norm1.weight", {1152}}}, true, false, VX_LOG_ERROR,
         "vision tower has no learned position table (visual.pos_embed.weight), vision disabled"},
        {"width that its 16 heads do not divide", LLMArch::QWEN2_5_VL,
         {{"te.visual.patch_embed.proj.0.weight", {14, 14, 3, 1000}}}, true, false, VX_LOG_ERROR,
         "vision width 1000 is not a multiple of its 16 attention heads, vision disabled"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new capture for each case keeps messages of earlier cases out of the count. It has to
        // exist before detection runs.
        vx_test::LogCapture log;
        bool                on = c.enable;
        // The returned configuration is dropped, since this test judges only the flag and the log.
        LLMConfig::detect_from_weights(catalogue(c.entries), "te", c.arch, on);
        EXPECT_EQ(on, c.enabled_after);
        std::vector<std::string> messages;
        for (const auto& line : log.lines()) {
            // Lines below warning level are ignored, so detection may log information without
            // failing a case.
            if (line.level >= VX_LOG_WARN) {
                messages.push_back(line.text);
                EXPECT_EQ(line.level, c.level) << line.text;
            }
        }
        // This has to be an assertion, because messages[0] is read next and would not exist after
        // a missing message. A count of exactly one also shows that a refused tower is reported
        // once.
        ASSERT_EQ(messages.size(), c.message != nullptr ? 1u : 0u);
        if (c.message != nullptr) {
            EXPECT_NE(messages[0].find(c.message), std::string::npos) << messages[0];
        }
    }
}

// GEMMA3_12B is used because its preset fills the window pattern, which gives the copy a list to
// change. The tap list is filled by hand to cover the nested vision configuration as well.
TEST(LLMConfigDetect, CopiesOwnTheirLists) {
    LLMConfig a                   = detect({}, LLMArch::GEMMA3_12B);
    a.vision.deepstack_layers     = {1, 2};
    LLMConfig b                   = a;
    b.sliding_window_pattern[0]   = 7;
    b.vision.deepstack_layers[0]  = 9;
    // If the two objects shared their lists, the writes through b would show up here as 7 and 9.
    EXPECT_EQ(a.sliding_window_pattern[0], 1024);
    EXPECT_EQ(a.vision.deepstack_layers[0], 1);
}

} // namespace
