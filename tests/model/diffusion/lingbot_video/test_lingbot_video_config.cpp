// The LingBot Video size record read from a tensor catalogue: the markers,
// block count and sparse blocks, the fixed routing of a sparse checkpoint,
// and the refusal of heads the rotary step cannot take.
#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "model/common/ggml_block/block_fixture.h"
#include "model/diffusion/lingbot_video/lingbot_video_config.h"

namespace {

using LingBotVideo::LingBotVideoConfig;

// Feeds small hand-written tensor catalogues to LingBotVideoConfig::detect_from_weights and checks
// the sizes it derives or the error it throws. Each case lists names and extents as Entry values,
// catalogue turns them into the map the detector reads, and expect_dense_routing checks the fields
// that must stay neutral without sparse blocks. Only names, extents and the packed mark matter
// here, so no weight data is loaded. The first test covers accepted catalogues, the second those
// refused with an exact message.
const std::string kPrefix = "model.diffusion_model";
// Built from kPrefix, so it must stay below it: globals of one source file are initialised in the
// order they are written.
const std::string P       = kPrefix + ".";

// The extents follow ggml order, input width first: {64, 6144} is a weight taking 64 values to
// 6144.
struct Entry {
    std::string          name;
    std::vector<int64_t> ne;
    bool                 packed = false; // packed 4-bit: two values per stored element
};

// Entries are inserted in the order of the vector, and a repeated name would replace the earlier
// entry. Every tensor is F16, so the type plays no part in what is detected.
TensorStorageMap catalogue(const std::vector<Entry>& entries) {
    TensorStorageMap m;
    for (const Entry& e : entries) {
        m[e.name] = vx_test::storage(e.name, GGML_TYPE_F16, e.ne);
        // Set after the assignment above, which replaces the whole record and would wipe the mark.
        if (e.packed) {
            m[e.name].w4_convrot_kind = 1;
        }
    }
    return m;
}

// A scale of 1 leaves routed sums unchanged, and zero experts and groups mean there is nothing to
// route.
void expect_dense_routing(const LingBotVideoConfig& c) {
    EXPECT_TRUE(c.sparse_layers.empty());
    EXPECT_EQ(c.experts, 0);
    EXPECT_EQ(c.n_group, 0);
    EXPECT_EQ(c.topk_group, 0);
    EXPECT_EQ(c.route_scale, 1.0f);
    EXPECT_EQ(c.n_shared_experts, 0);
}

TEST(LingBotVideoConfig, DetectionFromTheCatalogue) {
    {
        SCOPED_TRACE("empty catalogue, or nothing under the prefix: the defaults with 24 blocks");
        // The second catalogue holds real markers under a foreign prefix. If the prefix were
        // ignored, block 7 would give a depth of 8, the embedder a hidden size of 512, and the
        // bias would switch qkv_bias on.
        for (const auto& m : {catalogue({}), catalogue({{"other.blocks.7.attn.to_q.bias", {2048}},
                                                         {"other.patch_embedder.weight", {64, 512}}})}) {
            const LingBotVideoConfig c = LingBotVideoConfig::detect_from_weights(m, kPrefix);
            EXPECT_EQ(c.depth, 24);
            EXPECT_EQ(c.hidden_size, 2048);
            EXPECT_EQ(c.heads, 16);
            EXPECT_EQ(c.in_channels, 16);
            EXPECT_EQ(c.out_channels, 16);
            EXPECT_EQ(c.text_dim, 2560);
            EXPECT_EQ(c.freq_dim, 256);
            EXPECT_EQ(c.intermediate_size, 6144);
            // The default 2048 over 16 heads gives 128, just the rotary width and so not refused.
            EXPECT_EQ(c.head_dim, 128);
            EXPECT_FALSE(c.qkv_bias);
            expect_dense_routing(c);
        }
    }
    {
        SCOPED_TRACE("the largest block index counts; a piece without digits is block 0");
        std::vector<Entry> entries;
        // Unsorted and with gaps: the depth is the largest index plus one, 29 + 1 = 30, not the
        // four blocks listed.
        for (int i : {29, 0, 12, 7}) {
            entries.push_back({P + "blocks." + std::to_string(i) + ".norm1.weight", {2048}});
        }
        EXPECT_EQ(LingBotVideoConfig::detect_from_weights(catalogue(entries), kPrefix).depth, 30);
        EXPECT_EQ(LingBotVideoConfig::detect_from_weights(catalogue({{P + "blocks.x.norm1.weight", {2048}}}), kPrefix)
                      .depth,
                  1);
    }
    {
        SCOPED_TRACE("the markers of the embedders, the attention and the feed-forward");
        // A packed entry stores half its input width, so the text width is 1024 * 2 = 2048, while
        // the unpacked time embedder's 320 is taken as it is. The second extent is never doubled:
        // the hidden size stays 3072.
        const auto c = LingBotVideoConfig::detect_from_weights(
            catalogue({{P + "patch_embedder.weight", {32, 3072}, true},
                       {P + "text_embedder.linear_1.weight", {1024, 3072}, true},
                       {P + "time_embedder.linear_1.weight", {320, 3072}},
                       {P + "blocks.0.attn.to_q.bias", {3072}},
                       {P + "blocks.0.ffn.gate_proj.weight", {3072, 8192}},
                       {P + "proj_out.weight", {3072, 48}}}),
            kPrefix);
        EXPECT_EQ(c.hidden_size, 3072);
        EXPECT_EQ(c.in_channels, 16); // 32 stored, 64 values a row
        EXPECT_EQ(c.text_dim, 2048);
        EXPECT_EQ(c.freq_dim, 320);
        EXPECT_TRUE(c.qkv_bias);
        EXPECT_EQ(c.intermediate_size, 8192);
        // A patch covers 2 x 2 latent values, so 48 output values a token are 12 channels.
        EXPECT_EQ(c.out_channels, 12);
        // Without a head-norm tensor the default count stays, giving heads of 3072 / 16 = 192
        // values, wide enough for the rotary step.
        EXPECT_EQ(c.heads, 16);
        EXPECT_EQ(c.depth, 1);
    }
    {
        SCOPED_TRACE("a patch width not a multiple of 4 keeps the channels, not the hidden size");
        const auto c =
            LingBotVideoConfig::detect_from_weights(catalogue({{P + "patch_embedder.weight", {65, 4096}}}), kPrefix);
        EXPECT_EQ(c.hidden_size, 4096);
        EXPECT_EQ(c.in_channels, 16);
    }
    // The head-norm width and the hidden size give the head count whichever comes first.
    for (bool norm_first : {true, false}) {
        SCOPED_TRACE(norm_first ? "48 heads, head norm first" : "48 heads, patch embedding first");
        const Entry norm  = {P + "blocks.0.attn.norm_q.weight", {128}};
        const Entry patch = {P + "patch_embedder.weight", {64, 6144}};
        const auto  c     = LingBotVideoConfig::detect_from_weights(
            catalogue(norm_first ? std::vector<Entry>{norm, patch} : std::vector<Entry>{patch, norm}), kPrefix);
        // 6144 / 128 = 48. Dividing as soon as the norm is seen would use the default hidden size
        // and give 2048 / 128 = 16, so the division has to wait until both extents are known.
        EXPECT_EQ(c.heads, 48);
        EXPECT_EQ(c.hidden_size, 6144);
        EXPECT_EQ(c.head_dim, 128);
    }
    {
        SCOPED_TRACE("routed experts in blocks 1, 3 and 5 force the fixed routing, whatever their extents");
        const auto c = LingBotVideoConfig::detect_from_weights(
            catalogue({{P + "blocks.0.ffn.gate_proj.weight", {2048, 6144}},
                       {P + "blocks.1.ffn.experts.w1", {2048, 100, 16}},
                       {P + "blocks.3.ffn.experts.w1", {2048, 100, 16}},
                       {P + "blocks.5.ffn.experts.w1", {2048, 100, 16}},
                       {P + "blocks.5.ffn.router.weight", {2048, 16}},
                       {P + "blocks.6.ffn.experts.w2", {100, 2048, 16}}}),
            kPrefix);
        // Only experts.w1 marks a block as sparse here. Block 6 has experts.w2 alone, so it stays
        // out of the set but still raises the depth to 7.
        EXPECT_EQ(c.sparse_layers, (std::set<int32_t>{1, 3, 5}));
        EXPECT_EQ(c.depth, 7);
        // The catalogue shows 16 experts of width 100, yet 128 and 768 are expected: the extents
        // serve as a marker and are not read as sizes.
        EXPECT_EQ(c.experts, 128);
        EXPECT_EQ(c.experts_per_tok, 8);
        EXPECT_EQ(c.moe_intermediate_size, 768);
        EXPECT_EQ(c.n_shared_experts, 1);
        EXPECT_TRUE(c.norm_topk_prob);
        EXPECT_EQ(c.n_group, 4);
        EXPECT_EQ(c.topk_group, 2);
        EXPECT_EQ(c.route_scale, 2.5f);
    }
}

TEST(LingBotVideoConfig, ShapesTheRotaryStepCannotTakeAreRefused) {
    struct Case {
        const char*        what;
        std::vector<Entry> entries;
        const char*        message;
    };
    // The head count is hidden size over head-norm width in whole numbers: 3072 / 64 = 48 heads of
    // 64, and 1024 / 2048 = 0 heads, which must end in the message and not in a division by zero.
    // With 16 default heads, 1024 leaves 64 a head. Indices start at 0, so 5000 means 5001 blocks
    // and 1023 is the last index within the bound.
    const Case cases[] = {
        {"48 heads of 64 values",
         {{P + "blocks.0.attn.norm_q.weight", {64}}, {P + "patch_embedder.weight", {64, 3072}}},
         "LingBot Video: unsupported model: hidden size 3072 over 48 heads is narrower than the rotary width 128"},
        {"the default 16 heads over a hidden size of 1024",
         {{P + "patch_embedder.weight", {64, 1024}}},
         "LingBot Video: unsupported model: hidden size 1024 over 16 heads is narrower than the rotary width 128"},
        {"a head norm wider than the hidden size: no head",
         {{P + "patch_embedder.weight", {64, 1024}}, {P + "blocks.0.attn.norm_q.weight", {2048}}},
         "LingBot Video: unsupported model: hidden size 1024 over 0 heads is narrower than the rotary width 128"},
        {"a block index beyond the bound",
         {{P + "blocks.5000.norm1.weight", {2048}}},
         "LingBot Video: unsupported model: 5001 blocks (at most 1024)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            LingBotVideoConfig::detect_from_weights(catalogue(c.entries), kPrefix);
            // Reached only when nothing was thrown. An exception of another type passes the
            // handler below and is reported by GoogleTest as a failure.
            ADD_FAILURE() << "not refused";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

} // namespace
