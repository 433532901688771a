// LTX audio-video configuration detection on hand-written catalogues: the
// defaults, block counts with gaps, the attention layouts the widths and
// gate tensors give, packed weights, the switches the marker tensors set,
// the connectors, and the layouts a runner must refuse.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "model/common/ggml_block/block_fixture.h"
#include "model/diffusion/ltxav/ltxav_config.h"

namespace {

using LTXAV::LTXAVConfig;
using vx_test::storage;

// Checks how LTXAVConfig::detect_from_weights turns tensor names and shapes into a configuration;
// no weight data is involved. The tests describe tensors as Entry values, catalogue turns them
// into a TensorStorageMap under the prefix P, and detection reads that map. Fields without a
// matching tensor keep their defaults, so a test needs to list only the tensors it is about. The
// helpers for counting blocks and for choosing heads are also called directly, and layout_error is
// asked afterwards whether the heads found make up the widths.
const std::string P = "model.diffusion_model";

// Shapes are in ggml order with the input width first, so a projection {96, 1000} takes 96
// channels to a width of 1000.
struct Entry {
    std::string name; // under P
    std::vector<int64_t> ne;
    // Copied to w4_convrot_kind. A value of 1 marks a packed weight whose stored first dimension
    // is half the real one.
    int32_t w4 = 0;
};

TensorStorageMap catalogue(const std::vector<Entry>& entries) {
    TensorStorageMap map;
    for (const Entry& e : entries) {
        // A leading slash keeps the rest of the name as it is, outside P, which lets a test add
        // tensors of another model part. An empty name is harmless here, since index 0 of an empty
        // string reads the terminator.
        const std::string name = e.name[0] == '/' ? e.name.substr(1) : P + "." + e.name;
        map[name]              = storage(name, GGML_TYPE_F32, e.ne);
        map[name].w4_convrot_kind = e.w4;
    }
    return map;
}

TEST(LTXAVConfig, EmptyCatalogueKeepsTheDefaultsWithoutBlocks) {
    const LTXAVConfig c = LTXAVConfig::detect_from_weights(TensorStorageMap{}, P);
    // The block count is always counted from the names, so it is 0 here, unlike the widths below,
    // which keep their defaults.
    EXPECT_EQ(c.num_layers, 0);
    EXPECT_EQ(c.in_channels, 128);
    EXPECT_EQ(c.out_channels, 128);
    EXPECT_EQ(c.hidden_size, 3840);
    EXPECT_EQ(c.cross_attention_dim, 4096);
    EXPECT_EQ(c.num_attention_heads, 30);
    EXPECT_EQ(c.attention_head_dim, 128);
    EXPECT_EQ(c.audio_hidden_size, 2048);
    EXPECT_EQ(c.audio_num_attention_heads, 32);
    EXPECT_EQ(c.audio_attention_head_dim, 64);
    EXPECT_EQ(c.max_positions, (std::vector<int32_t>{20, 2048, 2048}));
    EXPECT_TRUE(c.ff_bias == false && c.audio_ff_bias == false) << "no bias tensor is stored";
    EXPECT_FALSE(c.cross_attention_adaln || c.gated_self_attention || c.gated_cross_attention);
    EXPECT_FALSE(c.has_video_connector || c.has_audio_connector || c.has_keyframes_abs_pos_embedding);
    EXPECT_EQ(c.video_connector_registers, 128);
    // The default widths agree with their heads: 30 · 128 = 3840 for video and 32 · 64 = 2048 for
    // audio.
    EXPECT_EQ(c.layout_error(), "");
}

TEST(LTXAVConfig, BlockCountIsTheHighestIndexPlusOne) {
    struct Case {
        std::vector<std::string> names;
        int64_t layers;
    };
    // Gaps do not lower the count: indices 0, 1 and 5 give 6. Order does not matter either, as 47
    // listed before 3 still gives 48. In the last case block 7 lies outside P, so block 1 decides
    // and the count is 2.
    const Case cases[] = {
        {{"transformer_blocks.0.attn1.to_q.weight", "transformer_blocks.1.ff.net.2.bias",
          "transformer_blocks.5.scale_shift_table"},
         6},
        {{"transformer_blocks.47.attn1.to_q.weight", "transformer_blocks.3.x"}, 48},
        // Connector blocks do not count; names without an index after the marker are skipped.
        {{"video_embeddings_connector.transformer_1d_blocks.9.attn1.to_q.weight", "transformer_blocks.x",
          "transformer_blocks.", "transformer_blocks.2.a"},
         3},
        {{"/first_stage_model.transformer_blocks.7.w", "transformer_blocks.1.w"}, 2},
    };
    for (const Case& c : cases) {
        std::vector<Entry> entries;
        for (const std::string& n : c.names) {
            // The count depends on names alone, so one dummy shape does for all of them.
            entries.push_back({n, {8}});
        }
        SCOPED_TRACE(c.names.front());
        EXPECT_EQ(LTXAVConfig::detect_from_weights(catalogue(entries), P).num_layers, c.layers);
    }
    TensorStorageMap map = catalogue({{"video_embeddings_connector.transformer_1d_blocks.0.attn1.to_q.weight", {8, 8}},
                                      {"video_embeddings_connector.transformer_1d_blocks.4.ff.w", {8}}});
    // Connector blocks are counted by the same rule under their own prefix and marker: the highest
    // index 4 gives 5, and a connector without tensors gives 0.
    EXPECT_EQ(LTXAV::count_prefix_blocks(map, P + ".video_embeddings_connector.", "transformer_1d_blocks."), 5);
    EXPECT_EQ(LTXAV::count_prefix_blocks(map, P + ".audio_embeddings_connector.", "transformer_1d_blocks."), 0);
}

// Block numbers beyond the 1024 blocks a model may have refuse the file, in
// the transformer and in the connectors (an index near 2^31 took the loader
// through that many blocks, the largest int64 overflowed the count).
TEST(LTXAVConfig, BlockNumbersBeyondTheBoundAreRefused) {
    // The largest number still accepted, since index 1023 means 1024 blocks.
    EXPECT_EQ(LTXAVConfig::detect_from_weights(catalogue({{"transformer_blocks.1023.w", {8}}}), P).num_layers, 1024);
    const std::string connector = "video_embeddings_connector.transformer_1d_blocks.";
    // The first name is just past the bound. The third carries the largest int64, where adding one
    // for the count would overflow, so the bound has to be checked before the addition.
    const std::string names[] = {"transformer_blocks.1024.w", "transformer_blocks.2147483646.w",
                                 "transformer_blocks.9223372036854775807.w", connector + "5000.ff.w"};
    for (const std::string& name : names) {
        // The to_q weight of connector block 0 marks the video connector as present, so the
        // catalogue with connector block 5000 has a connector whose blocks get counted.
        const TensorStorageMap map = catalogue({{connector + "0.attn1.to_q.weight", {8, 8}}, {name, {8}}});
        // The whole message is compared, including the full name of the offending tensor with its
        // prefix.
        EXPECT_THAT([&] { LTXAVConfig::detect_from_weights(map, P); },
                    testing::ThrowsMessage<std::runtime_error>(
                        "tensor '" + P + "." + name + "' numbers a block or layer beyond the 1024 a model may have"));
    }
}

TEST(LTXAVConfig, AttentionLayoutFromWidthAndHint) {
    struct Case {
        int64_t width, hint, heads, head_dim;
    };
    // A hint that divides the width is taken as the head count: 2048 / 32 = 64. One that does not
    // is dropped: 1000 is no multiple of 32 and becomes 25 · 40, and 3840 with hint 7 gives the
    // same 30 · 128 as with no hint. Without a hint 128 is the usual head size, but 864 gives 9 ·
    // 96 and 2240 gives 28 · 80, while a width of 128 becomes 32 · 4 and not one head. For 100
    // nothing fits, so 32 heads of 100 / 32 = 3 come back although they make only 96.
    const Case cases[] = {
        {4096, 32, 32, 128}, {2048, 32, 32, 64},  {3840, 32, 32, 120}, {4096, 16, 16, 256},
        {1000, 32, 25, 40},  {100, 32, 32, 3},    {3840, 0, 30, 128},  {3840, 7, 30, 128},
        {1536, 0, 12, 128},  {96 * 9, 0, 9, 96},  {64 * 70, 0, 35, 128}, {32 * 70, 0, 28, 80},
        {32 * 100, 0, 25, 128}, {32 * 4, 0, 32, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + " / " + std::to_string(c.hint));
        EXPECT_EQ(LTXAVConfig::infer_attention_layout(c.width, c.hint), std::make_pair(c.heads, c.head_dim));
    }
}

TEST(LTXAVConfig, WidthsHeadsAndSwitchesFromTheStoredTensors) {
    const LTXAVConfig c = LTXAVConfig::detect_from_weights(
        catalogue({
            {"patchify_proj.weight", {64, 4096}, 1}, // packed 4-bit: 128 inputs
            {"transformer_blocks.0.attn1.to_gate_logits.weight", {4096, 16}},
            {"transformer_blocks.0.attn1.to_gate_logits.bias", {16}},
            {"audio_patchify_proj.weight", {96, 1000}},
            {"proj_out.weight", {4096, 48}},
            {"transformer_blocks.0.attn2.to_k.weight", {1536, 4096}, 1},
            {"transformer_blocks.0.audio_attn2.to_k.weight", {700, 1000}},
            {"transformer_blocks.0.prompt_scale_shift_table", {4096, 2}},
            {"transformer_blocks.0.audio_attn2.to_gate_logits.weight", {1000, 25}},
            {"transformer_blocks.0.ff.net.2.bias", {4096}},
            {"keyframes_abs_pos_embedding", {4096, 8}},
            {"audio_embeddings_connector.transformer_1d_blocks.0.attn1.to_q.weight", {2048, 2048}},
            {"audio_embeddings_connector.transformer_1d_blocks.2.attn1.to_q.weight", {2048, 2048}},
            {"audio_embeddings_connector.learnable_registers", {2048, 64}},
            {"audio_embeddings_connector.transformer_1d_blocks.0.attn1.to_gate_logits.weight", {2048, 32}},
        }),
        P);
    EXPECT_EQ(c.in_channels, 128);
    EXPECT_EQ(c.hidden_size, 4096);
    // The 16 outputs of the video gate logits give the head count, so the head size is 4096 / 16 =
    // 256 and not the default 128.
    EXPECT_EQ(std::make_pair(c.num_attention_heads, c.attention_head_dim), std::make_pair(int64_t(16), int64_t(256)));
    EXPECT_EQ(c.out_channels, 48);
    EXPECT_EQ(c.audio_in_channels, 96);
    EXPECT_EQ(c.audio_out_channels, 96) << "follows the audio input without audio_proj_out";
    EXPECT_EQ(c.audio_hidden_size, 1000);
    EXPECT_EQ(std::make_pair(c.audio_num_attention_heads, c.audio_attention_head_dim),
              std::make_pair(int64_t(25), int64_t(40)));
    // The packed to_k stores 1536, which doubles to 3072. The audio to_k below is not marked as
    // packed, so its 700 counts as stored.
    EXPECT_EQ(c.cross_attention_dim, 3072);
    EXPECT_EQ(c.audio_cross_attention_dim, 700);
    EXPECT_TRUE(c.cross_attention_adaln);
    EXPECT_TRUE(c.gated_self_attention);
    // Only the audio cross-attention has gate logits here; one such tensor is enough to set the
    // switch.
    EXPECT_TRUE(c.gated_cross_attention);
    EXPECT_TRUE(c.ff_bias);
    // The two feed-forward biases are detected separately, and only the video one is stored.
    EXPECT_FALSE(c.audio_ff_bias);
    EXPECT_TRUE(c.has_keyframes_abs_pos_embedding);
    EXPECT_FALSE(c.has_video_connector);
    // Without a video connector its width stays at the default.
    EXPECT_EQ(c.video_connector_dim, 3840);
    EXPECT_TRUE(c.has_audio_connector);
    EXPECT_EQ(c.audio_connector_dim, 2048);
    EXPECT_EQ(std::make_pair(c.audio_connector_heads, c.audio_connector_head_dim),
              std::make_pair(int64_t(32), int64_t(64)));
    // Blocks 0 and 2 are stored and block 1 is missing; the highest index still makes it 3 layers.
    EXPECT_EQ(c.audio_connector_layers, 3);
    EXPECT_EQ(c.audio_connector_registers, 64);
    EXPECT_TRUE(c.audio_connector_gated_attention);
    EXPECT_EQ(c.num_layers, 1);

    // With audio_proj_out stored, its second dimension 64 sets the output channels instead of the
    // 128 audio inputs. The video connector is recognised from a single attention weight, and what
    // it does not store falls back to defaults.
    const LTXAVConfig audio_out = LTXAVConfig::detect_from_weights(
        catalogue({{"audio_patchify_proj.weight", {128, 2048}}, {"audio_proj_out.weight", {2048, 64}},
                   {"video_embeddings_connector.transformer_1d_blocks.0.attn1.to_q.weight", {3840, 3840}}}),
        P);
    EXPECT_EQ(audio_out.audio_in_channels, 128);
    EXPECT_EQ(audio_out.audio_out_channels, 64);
    EXPECT_TRUE(audio_out.has_video_connector);
    EXPECT_EQ(audio_out.video_connector_layers, 1);
    EXPECT_EQ(audio_out.video_connector_registers, 128) << "no stored registers";
    EXPECT_FALSE(audio_out.video_connector_gated_attention);
}

TEST(LTXAVConfig, LayoutsWhoseHeadsDoNotMakeTheWidthAreNamed) {
    struct Case {
        const char* tensor;
        std::vector<int64_t> ne;
        const char* names; // null: accepted
    };
    // The widths 100 and 70 end in a head layout whose product misses the width, as 32 · 3 = 96
    // does for 100. The accepted 1000 is no multiple of 32 either, but 25 · 40 makes it exactly.
    const Case cases[] = {
        {"patchify_proj.weight", {128, 100}, "video stream is 100 wide, but its 32 heads of 3 make 96"},
        {"audio_patchify_proj.weight", {128, 100}, "audio stream is 100 wide"},
        {"video_embeddings_connector.transformer_1d_blocks.0.attn1.to_q.weight", {70, 70},
         "video embeddings connector is 70 wide"},
        {"patchify_proj.weight", {128, 1000}, nullptr},
        {"audio_embeddings_connector.transformer_1d_blocks.0.attn1.to_q.weight", {2048, 2048}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tensor);
        // The catalogue overrides one width and the defaults for the others are consistent, so an
        // error can only come from the tensor of the case.
        const std::string error = LTXAVConfig::detect_from_weights(catalogue({{c.tensor, c.ne}}), P).layout_error();
        if (c.names == nullptr) {
            EXPECT_EQ(error, "");
        } else {
            // Only part of the message has to match, so a case may quote just its beginning.
            EXPECT_NE(error.find(c.names), std::string::npos) << error;
        }
    }
}

} // namespace
