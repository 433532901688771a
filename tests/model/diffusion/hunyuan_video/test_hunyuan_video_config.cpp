// Hunyuan Video sizes read from the tensor catalogue, and the conditions that
// refuse a network.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "model/diffusion/hunyuan_video/hunyuan_video_config.h"

namespace {

using Entry = std::pair<std::string, std::vector<int64_t>>;

// Detection is given this prefix and has to skip names that do not begin with it, which one of the
// cases below relies on.
const std::string P = "model.diffusion_model";

TensorStorageMap catalogue(const std::vector<Entry>& entries) {
    TensorStorageMap out;
    for (const auto& [name, ne] : entries) {
        // Extents that an entry does not list stay 1. The copy below has no bound of its own, so
        // an entry may list at most MAX_DIMS extents.
        int64_t e[TensorStorage::MAX_DIMS] = {1, 1, 1, 1, 1};
        std::copy(ne.begin(), ne.end(), e);
        // The number of dimensions is stored apart from the padded extents, and that is how a 4-D
        // patch embedding can be told from a 5-D one.
        out[name] = TensorStorage(name, GGML_TYPE_F32, e, static_cast<int>(ne.size()), 0);
    }
    return out;
}

HunyuanVideo::HunyuanVideoConfig detect(const std::vector<Entry>& entries) {
    return HunyuanVideo::HunyuanVideoConfig::detect_from_weights(catalogue(entries), P);
}

TEST(HunyuanVideoConfig, PatchEmbeddingAndWidths) {
    struct Case {
        const char* what;
        std::vector<Entry> entries;
        std::array<int32_t, 3> patch;
        int64_t in, hidden;
    };
    // Weights list width first and the patch is given as frames, height, width, so {4, 2, 1, ...}
    // becomes {1, 2, 4}. A 4-D weight holds input channels times hidden size in its last extent,
    // and the bias length splits it: 65 * 128 = 8320, and 8320 / 128 = 65. With a bias of 100 the
    // remainder is 20, so channels and width keep their defaults of 65 and 2048.
    const Case cases[] = {
        {"5-D convolution", {{P + ".img_in.proj.weight", {2, 2, 1, 33, 3072}}}, {1, 2, 2}, 33, 3072},
        {"4-D convolution with its bias",
         {{P + ".img_in.proj.bias", {128}}, {P + ".img_in.proj.weight", {4, 2, 1, 65 * 128}}},
         {1, 2, 4},
         65,
         128},
        {"bias listed after the weight",
         {{P + ".img_in.proj.weight", {2, 2, 2, 16 * 96}}, {P + ".img_in.proj.bias", {96}}},
         {2, 2, 2},
         16,
         96},
        {"4-D weight not a multiple of the bias keeps the defaults",
         {{P + ".img_in.proj.bias", {100}}, {P + ".img_in.proj.weight", {2, 2, 1, 65 * 128}}},
         {1, 2, 2},
         65,
         2048},
        {"another prefix's tensors are ignored", {{"other.img_in.proj.weight", {4, 4, 4, 7, 64}}}, {1, 2, 2}, 65,
         2048},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto config = detect(c.entries);
        EXPECT_EQ(config.patch_size, c.patch);
        EXPECT_EQ(config.in_channels, c.in);
        EXPECT_EQ(config.hidden_size, c.hidden);
    }
}

TEST(HunyuanVideoConfig, CountsFlagsAndHeads) {
    // Block indices need not be contiguous; the key norm comes before the
    // width it divides.
    const auto c = detect({
        {P + ".double_blocks.0.img_attn.norm.key_norm.scale", {128}},
        {P + ".double_blocks.53.img_mod.lin.weight", {8, 8}},
        {P + ".single_blocks.3.linear1.weight", {8, 8}},
        {P + ".single_blocks.11.linear2.weight", {8, 8}},
        {P + ".img_in.proj.weight", {2, 2, 1, 65, 3072}},
        {P + ".double_blocks.0.img_mlp.0.weight", {3072, 12288}},
        {P + ".double_blocks.0.img_attn.qkv.bias", {9216}},
        {P + ".txt_in.input_embedder.weight", {4096, 3072}},
        {P + ".vector_in.in_layer.weight", {768, 3072}},
        {P + ".vision_in.proj.0.weight", {1152}},
        {P + ".guidance_in.in_layer.weight", {256, 3072}},
        {P + ".byt5_in.fc1.weight", {1472, 2048}},
        {P + ".time_r_in.in_layer.weight", {256, 3072}},
        {P + ".cond_type_embedding.weight", {3072, 3}},
        {P + ".final_layer.linear.weight", {3072, 16 * 4}},
    });
    // The depth is the highest block index plus one, not the number of blocks seen: index 53 gives
    // 54, and single block 11 gives 12.
    EXPECT_EQ(c.depth, 54u);
    EXPECT_EQ(c.depth_single_blocks, 12u);
    // 3072 / 128, the hidden size over the length of the key norm. The division has to wait until
    // the whole catalogue is read, since the norm is listed before the width.
    EXPECT_EQ(c.num_heads, 24);
    // 12288 / 3072, the feed-forward width over the hidden size.
    EXPECT_FLOAT_EQ(c.mlp_ratio, 4.0f);
    EXPECT_EQ(c.context_in_dim, 4096);
    EXPECT_EQ(c.vec_in_dim, 768);
    EXPECT_EQ(c.vision_in_dim, 1152);
    EXPECT_TRUE(c.use_vision_in);
    // The final layer gives 64 values per token, and a patch of 1 x 2 x 2 has 4 cells, so 64 / 4 =
    // 16 channels remain.
    EXPECT_EQ(c.out_channels, 16);
    EXPECT_TRUE(c.qkv_bias && c.guidance_embed && c.use_byt5 && c.use_time_r && c.use_cond_type_embedding);
    EXPECT_EQ(c.check(), "");

    // An empty catalogue: no blocks, no optional parts, and no qkv bias.
    const auto empty = detect({});
    EXPECT_EQ(empty.depth, 0u);
    EXPECT_EQ(empty.depth_single_blocks, 0u);
    EXPECT_EQ(empty.num_heads, 16);
    EXPECT_EQ(empty.out_channels, 32);
    EXPECT_FALSE(empty.qkv_bias || empty.guidance_embed || empty.use_byt5 || empty.use_time_r ||
                 empty.use_cond_type_embedding || empty.use_vision_in);
    // The defaults must form a valid network by themselves: 2048 / 16 heads = 128, the width the
    // rotary axes add up to.
    EXPECT_EQ(empty.check(), "");
}

// Block numbers beyond the 1024 blocks a model may have, of either kind,
// refuse the file before any block is built (they were clamped to 2^31).
TEST(HunyuanVideoConfig, BlockNumbersBeyondTheBoundAreRefused) {
    // Index 1023 is the last one accepted, because it makes exactly 1024 blocks. The first refused
    // name below uses the next index.
    EXPECT_EQ(detect({{P + ".double_blocks.1023.img_mod.lin.weight", {8, 8}}}).depth, 1024u);
    // Besides the first index past the bound, the names hold the largest 32-bit signed number and
    // 2^63, one more than a signed 64-bit integer can hold. Reading the digits must therefore end
    // in this refusal and not wrap to a small index.
    for (const std::string name : {P + ".double_blocks.1024.img_mod.lin.weight",
                                   P + ".single_blocks.2147483647.linear1.weight",
                                   P + ".single_blocks.9223372036854775808.linear1.weight"}) {
        // The matcher calls the lambda itself and compares the full message, so the error has to
        // name the offending tensor.
        EXPECT_THAT([&] { detect({{name, {8, 8}}}); },
                    testing::ThrowsMessage<std::runtime_error>(
                        "tensor '" + name + "' numbers a block or layer beyond the 1024 a model may have"));
    }
}

TEST(HunyuanVideoConfig, RefusedShapes) {
    struct Case {
        const char* what;
        int64_t hidden;
        int32_t heads;
        bool refused;
    };
    // 2048 / 16 = 128 is the accepted head width. 2050 leaves a remainder of 2, and 32 heads
    // divide evenly but give 64. Zero heads must be caught before the width is divided by them.
    const Case cases[] = {
        {"whole heads of the rotary width", 2048, 16, false},
        {"width not a multiple of the heads", 2050, 16, true},
        {"head width other than the rotary axes' sum", 2048, 32, true},
        {"no heads", 2048, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HunyuanVideo::HunyuanVideoConfig config;
        config.hidden_size = c.hidden;
        config.num_heads   = c.heads;
        // An empty string from check means accepted. The text is streamed as well, so a failed
        // expectation shows the reason that was given.
        EXPECT_EQ(!config.check().empty(), c.refused) << config.check();
    }
}

} // namespace
