// Names of the auxiliary networks: PhotoMaker, old-style ESRGAN checkpoints
// (through the routing for version 50) and the Wan-based video upscaler.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "name_conversion/name_conversion.h"
#include "name_conversion/name_conversion_tables.h"

// The version decides which rules run, so it is part of each row. The last row gives an ESRGAN
// name to VERSION_SD1 and expects it back unchanged.
TEST(AuxNames, Cases) {
    struct Case {
        std::string stored;
        VXVersion version;
        std::string expected;
    };
    // The near misses mark the limits of the rules: the projection's weight is renamed but its
    // bias is not, resampler layer 3 is converted but layer 4 is not, and sub.63 is converted but
    // sub.64 is not.
    const Case cases[] = {
        {"pmid.vision_model.visual_projection.weight", VERSION_SDXL, "pmid.visual_projection.weight"},
        {"pmid.vision_model.visual_projection.bias", VERSION_SDXL, "pmid.vision_model.visual_projection.bias"},
        {"pmid.qformer_perceiver.perceiver_resampler.layers.3.1.3.weight", VERSION_SDXL,
         "pmid.qformer_perceiver.perceiver_resampler.layers.3.1.1.fc2.weight"},
        {"pmid.qformer_perceiver.perceiver_resampler.layers.0.1.1.weight", VERSION_SDXL,
         "pmid.qformer_perceiver.perceiver_resampler.layers.0.1.1.fc1.weight"},
        {"pmid.qformer_perceiver.perceiver_resampler.layers.4.1.1.weight", VERSION_SDXL,
         "pmid.qformer_perceiver.perceiver_resampler.layers.4.1.1.weight"},
        {"pmid.qformer_perceiver.token_proj.2.bias", VERSION_SDXL, "pmid.qformer_perceiver.token_proj.fc2.bias"},
        {"model.1.sub.22.RDB3.conv5.0.bias", VERSION_ESRGAN, "body.22.rdb3.conv5.bias"},
        {"model.1.sub.0.RDB1.conv1.0.weight", VERSION_ESRGAN, "body.0.rdb1.conv1.weight"},
        {"model.1.sub.23.weight", VERSION_ESRGAN, "conv_body.weight"},
        {"model.1.sub.63.bias", VERSION_ESRGAN, "conv_body.bias"},
        {"model.0.weight", VERSION_ESRGAN, "conv_first.weight"},
        {"model.3.bias", VERSION_ESRGAN, "conv_up1.bias"},
        {"model.5.weight", VERSION_ESRGAN, "conv_hr.weight"},
        {"model.6.weight", VERSION_ESRGAN, "conv_up2.weight"},
        {"model.10.weight", VERSION_ESRGAN, "conv_last.weight"},
        {"model.1.sub.64.RDB1.conv1.0.weight", VERSION_ESRGAN, "model.1.sub.64.RDB1.conv1.0.weight"},
        {"model.9.weight", VERSION_ESRGAN, "model.9.weight"},
        {"model.1.sub.22.RDB3.conv5.0.bias", VERSION_SD1, "model.1.sub.22.RDB3.conv5.0.bias"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(convert_tensor_name(c.stored, c.version), c.expected) << c.stored;
    }
}

// The size is 1 + 64 * 17 + 8 = 1097: model.0, then 17 rows for each sub index from 0 to 63, then
// eight rows from model.2 to model.10.
TEST(AuxNames, EsrganTable) {
    const NamePairs& table = esrgan_prefix_entries();
    // A shorter table must end the test here, as the fixed indexes below reach up to 1096.
    ASSERT_EQ(table.size(), 1097u);
    EXPECT_EQ(table.front(), (std::pair<std::string, std::string>{"model.0.", "conv_first."}));
    EXPECT_EQ(table[1], (std::pair<std::string, std::string>{"model.1.sub.0.RDB1.conv1.0.", "body.0.rdb1.conv1."}));
    // Three RDB groups of five convolutions fill rows 1 to 15 of the first sub index.
    EXPECT_EQ(table[15], (std::pair<std::string, std::string>{"model.1.sub.0.RDB3.conv5.0.", "body.0.rdb3.conv5."}));
    // A sub index without an RDB part stands for conv_body. Its place depends on how many blocks
    // the network has, so these two rows exist for index 0 as well as for 63, and many keys share
    // one value.
    EXPECT_EQ(table[16], (std::pair<std::string, std::string>{"model.1.sub.0.weight", "conv_body.weight"}));
    EXPECT_EQ(table[17], (std::pair<std::string, std::string>{"model.1.sub.0.bias", "conv_body.bias"}));
    EXPECT_EQ(table[18], (std::pair<std::string, std::string>{"model.1.sub.1.RDB1.conv1.0.", "body.1.rdb1.conv1."}));
    // Row 17 * 64 = 1088 is the last one of sub index 63.
    EXPECT_EQ(table[1088], (std::pair<std::string, std::string>{"model.1.sub.63.bias", "conv_body.bias"}));
    EXPECT_EQ(table[1089], (std::pair<std::string, std::string>{"model.2.", "conv_hr."}));
    EXPECT_EQ(table.back(), (std::pair<std::string, std::string>{"model.10.", "conv_last."}));
    // No key starts another key, so at most one key matches a name.
    std::set<std::string> keys;
    // The set sorts the keys and drops duplicates, so an equal size afterwards proves that no key
    // stands twice.
    for (const auto& row : table) {
        keys.insert(row.first);
    }
    EXPECT_EQ(keys.size(), table.size());
    // Comparing neighbours is enough: in sorted order, whatever stands between a text and a longer
    // text starting with it also starts with it, so a clash would show in the very next key.
    for (auto it = keys.begin(); it != keys.end(); ++it) {
        auto next = std::next(it);
        if (next != keys.end()) {
            // rfind with position 0 can match only at the start, so a result of 0 means that the
            // next key begins with this one.
            EXPECT_NE(next->rfind(*it, 0), 0u) << *it << " starts " << *next;
        }
    }
}

TEST(AuxNames, VideoUpscaler) {
    // Only names under "wan." are rewritten; the last row has the same block name without it and
    // stays. The modulation tables of the head and of a block both become scale_shift_table, at
    // their own level.
    const std::pair<const char*, const char*> cases[] = {
        {"wan.blocks.0.self_attn.q.weight", "wan.blocks.0.attn1.to_q.weight"},
        {"wan.blocks.2.cross_attn.o.bias", "wan.blocks.2.attn2.to_out.0.bias"},
        {"wan.head.modulation", "wan.scale_shift_table"},
        {"wan.head.head.weight", "wan.proj_out.weight"},
        {"wan.blocks.3.modulation", "wan.blocks.3.scale_shift_table"},
        {"wan.blocks.1.ffn.2.bias", "wan.blocks.1.ffn.net.2.bias"},
        {"wan.blocks.1.ffn.0.weight", "wan.blocks.1.ffn.net.0.proj.weight"},
        {"wan.blocks.1.norm3.weight", "wan.blocks.1.norm2.weight"},
        {"wan.lq_proj_in.linear.weight", "wan.lq_proj.out_proj.weight"},
        {"wan.lq_proj_in.norm.weight", "wan.lq_proj.norm.weight"},
        {"wan.time_projection.1.weight", "wan.condition_embedder.time_proj.weight"},
        {"wan.positive_conditioning", "wan.prompt_embeds"},
        {"blocks.0.self_attn.q.weight", "blocks.0.self_attn.q.weight"},
    };
    for (const auto& [stored, expected] : cases) {
        EXPECT_EQ(convert_relayvsr_tensor_name(stored), expected) << stored;
    }
}
