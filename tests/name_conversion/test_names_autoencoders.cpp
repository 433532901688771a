/*
 * Checks the renaming of stored autoencoder tensor names to the internal ones by exact comparison
 * with written-out results. The KL, flat Wan and nested Wan converters are called directly with
 * names that carry no model prefix. The same three layouts are then reached through
 * convert_tensor_name, which picks the layout from the version and puts the result under
 * "first_stage_model.". The KL block table is also compared row by row at both ends, so a change
 * of order there fails even if the converted names stay right. No test changes shared state, so
 * they can run in any order.
 */
#include <gtest/gtest.h>

#include <string>

#include "families/wan/tensor_names.h"
#include "name_conversion/name_conversion.h"
#include "name_conversion/name_conversion_tables.h"

namespace {

// One row: a name and what it must become. Both pointers refer to string literals, which live as
// long as the program, so a row owns nothing.
struct NamesAutoencodersCase {
    const char* name;
    const char* expected;
};

TEST(AutoencoderNames, Kl) {
    // Two spellings of the attention layers occur: query, value and proj_attn beside to_k and
    // to_out.0. Both must end in the same short names, so proj_attn and to_out.0 each become
    // proj_out.
    const NamesAutoencodersCase cases[] = {
        {"encoder.down_blocks.1.resnets.0.conv_shortcut.weight", "encoder.down.1.block.0.nin_shortcut.weight"},
        {"encoder.down_blocks.3.resnets.1.norm2.bias", "encoder.down.3.block.1.norm2.bias"},
        {"decoder.up_blocks.0.resnets.2.conv1.bias", "decoder.up.3.block.2.conv1.bias"},
        {"decoder.up_blocks.3.resnets.0.conv2.weight", "decoder.up.0.block.0.conv2.weight"},
        {"encoder.down_blocks.2.downsamplers.0.conv.weight", "encoder.down.2.downsample.conv.weight"},
        {"decoder.up_blocks.1.upsamplers.0.conv.weight", "decoder.up.2.upsample.conv.weight"},
        {"decoder.conv_norm_out.weight", "decoder.norm_out.weight"},
        {"encoder.conv_in.weight", "encoder.conv_in.weight"},
        // middle blocks and attention
        {"encoder.mid_block.attentions.0.group_norm.weight", "encoder.mid.attn_1.norm.weight"},
        {"encoder.mid_block.attentions.0.query.weight", "encoder.mid.attn_1.q.weight"},
        {"encoder.mid_block.attentions.0.value.bias", "encoder.mid.attn_1.v.bias"},
        {"encoder.mid_block.attentions.0.proj_attn.weight", "encoder.mid.attn_1.proj_out.weight"},
        {"decoder.mid_block.attentions.0.to_k.weight", "decoder.mid.attn_1.k.weight"},
        {"decoder.mid_block.attentions.0.to_out.0.bias", "decoder.mid.attn_1.proj_out.bias"},
        {"decoder.mid_block.resnets.1.norm2.weight", "decoder.mid.block_2.norm2.weight"},
        {"encoder.mid_block.resnets.0.conv1.weight", "encoder.mid.block_1.conv1.weight"},
        // internal names come back unchanged
        {"decoder.up.0.block.1.nin_shortcut.weight", "decoder.up.0.block.1.nin_shortcut.weight"},
        {"decoder.mid.attn_1.proj_out.bias", "decoder.mid.attn_1.proj_out.bias"},
        {"quant_conv.weight", "quant_conv.weight"},
        {"", ""},
    };
    for (const NamesAutoencodersCase& c : cases) {
        // The stored name is printed on failure, since the loop gives the rows no other label.
        EXPECT_EQ(convert_diffusers_vae_to_original_sd1(c.name), c.expected) << c.name;
    }
}

// The 28 rows fit three levels of seven rows, then five for level 3, which has no down- or
// upsampler, and two for the middle resnets: 3 * 7 + 5 + 2 = 28.
TEST(AutoencoderNames, KlBlockTableInOrder) {
    const NamePairs& table = kl_vae_block_table();
    // This must stop the test on a wrong size, because the iterator arithmetic below needs at
    // least seven rows.
    ASSERT_EQ(table.size(), 28u);
    // The sampler keys have no "encoder." or "decoder." in front, unlike the resnet keys, so they
    // describe a text inside a full name rather than its start.
    const NamePairs first_block = {
        {"encoder.down_blocks.0.resnets.0.", "encoder.down.0.block.0."},
        {"encoder.down_blocks.0.resnets.1.", "encoder.down.0.block.1."},
        {"down_blocks.0.downsamplers.0.", "down.0.downsample."},
        {"up_blocks.0.upsamplers.0.", "up.3.upsample."},
        {"decoder.up_blocks.0.resnets.0.", "decoder.up.3.block.0."},
        {"decoder.up_blocks.0.resnets.1.", "decoder.up.3.block.1."},
        {"decoder.up_blocks.0.resnets.2.", "decoder.up.3.block.2."},
    };
    EXPECT_EQ(NamePairs(table.begin(), table.begin() + 7), first_block);
    // Level 3 goes straight from the encoder resnets to the decoder resnets, and the two middle
    // rows close the table.
    const NamePairs last_block = {
        {"encoder.down_blocks.3.resnets.0.", "encoder.down.3.block.0."},
        {"encoder.down_blocks.3.resnets.1.", "encoder.down.3.block.1."},
        {"decoder.up_blocks.3.resnets.0.", "decoder.up.0.block.0."},
        {"decoder.up_blocks.3.resnets.1.", "decoder.up.0.block.1."},
        {"decoder.up_blocks.3.resnets.2.", "decoder.up.0.block.2."},
        {"mid_block.resnets.0.", "mid.block_1."},
        {"mid_block.resnets.1.", "mid.block_2."},
    };
    EXPECT_EQ(NamePairs(table.end() - 7, table.end()), last_block);
}

// Both "vae." and "first_stage_model." are accepted as the incoming prefix. The quant convolutions
// also move up a level: the "encoder." or "decoder." before them is dropped.
TEST(AutoencoderNames, ThroughTheEntry) {
    // In the last row the prefix, the level and the layer name change together: up_blocks.2
    // becomes up.1 (3 - 2) and conv_shortcut becomes nin_shortcut.
    const std::pair<const char*, const char*> cases[] = {
        {"first_stage_model.encoder.quant_conv.weight", "first_stage_model.quant_conv.weight"},
        {"vae.decoder.post_quant_conv.bias", "first_stage_model.post_quant_conv.bias"},
        {"vae.decoder.up_blocks.2.resnets.1.conv_shortcut.bias", "first_stage_model.decoder.up.1.block.1.nin_shortcut.bias"},
    };
    for (const auto& [name, expected] : cases) {
        EXPECT_EQ(convert_tensor_name(name, VERSION_SD1), expected) << name;
    }
    // Without a version the SD 1.x layout is taken.
    EXPECT_EQ(convert_tensor_name("first_stage_model.decoder.conv_norm_out.bias", VERSION_COUNT),
              "first_stage_model.decoder.norm_out.bias");
    // The Wan-style autoencoder of the video versions.
    EXPECT_EQ(convert_tensor_name("vae.decoder.up_blocks.2.resnets.1.conv2.weight", VERSION_WAN2),
              "first_stage_model.decoder.upsamples.9.residual.6.weight");
    // The nested layout keeps level and position as two numbers, so down_blocks.1.resnets.0
    // becomes downsamples.1.downsamples.0 instead of one running index.
    EXPECT_EQ(convert_tensor_name("vae.encoder.down_blocks.1.resnets.0.conv1.weight", VERSION_QWEN_IMAGE_2_1),
              "first_stage_model.encoder.downsamples.1.downsamples.0.residual.2.weight");
}

TEST(AutoencoderNames, Wan) {
    // Inside a residual block norm1, conv1, norm2 and conv2 become 0, 2, 3 and 6. The row with
    // block 10 guards against reading only the first digit of an index.
    const NamesAutoencodersCase cases[] = {
        {"encoder.conv_in.weight", "encoder.conv1.weight"},
        {"encoder.down_blocks.0.norm1.gamma", "encoder.downsamples.0.residual.0.gamma"},
        {"encoder.down_blocks.10.conv2.bias", "encoder.downsamples.10.residual.6.bias"},
        {"encoder.down_blocks.6.conv_shortcut.weight", "encoder.downsamples.6.shortcut.weight"},
        {"encoder.down_blocks.5.resample.1.weight", "encoder.downsamples.5.resample.1.weight"},
        {"decoder.up_blocks.2.resnets.1.conv2.weight", "decoder.upsamples.9.residual.6.weight"},
        {"decoder.up_blocks.1.resnets.0.conv_shortcut.weight", "decoder.upsamples.4.shortcut.weight"},
        {"decoder.up_blocks.1.upsamplers.0.resample.1.bias", "decoder.upsamples.7.resample.1.bias"},
        {"decoder.up_blocks.3.resnets.2.norm2.gamma", "decoder.upsamples.14.residual.3.gamma"},
        {"decoder.mid_block.resnets.0.norm1.gamma", "decoder.middle.0.residual.0.gamma"},
        {"decoder.mid_block.resnets.1.conv1.bias", "decoder.middle.2.residual.2.bias"},
        {"decoder.mid_block.attentions.0.to_qkv.weight", "decoder.middle.1.to_qkv.weight"},
        {"decoder.norm_out.gamma", "decoder.head.0.gamma"},
        {"decoder.conv_out.weight", "decoder.head.2.weight"},
        {"post_quant_conv.weight", "conv2.weight"},
        {"quant_conv.bias", "conv1.bias"},
        // internal names come back unchanged
        {"decoder.upsamples.9.residual.6.weight", "decoder.upsamples.9.residual.6.weight"},
        {"encoder.head.0.gamma", "encoder.head.0.gamma"},
        {"conv1.weight", "conv1.weight"},
    };
    for (const NamesAutoencodersCase& c : cases) {
        EXPECT_EQ(WAN::convert_vae_name(c.name), c.expected) << c.name;
    }
}

TEST(AutoencoderNames, WanNested) {
    // The sampler takes the place after its level's resnets: 2 in the encoder, which has two of
    // them, and 3 in the decoder, which has three.
    const NamesAutoencodersCase cases[] = {
        {"encoder.down_blocks.1.resnets.0.conv1.weight", "encoder.downsamples.1.downsamples.0.residual.2.weight"},
        {"encoder.down_blocks.0.resnets.1.conv_shortcut.bias", "encoder.downsamples.0.downsamples.1.shortcut.bias"},
        {"encoder.down_blocks.1.downsampler.resample.1.weight", "encoder.downsamples.1.downsamples.2.resample.1.weight"},
        {"encoder.down_blocks.4.resnets.1.norm2.gamma", "encoder.downsamples.4.downsamples.1.residual.3.gamma"},
        {"decoder.up_blocks.0.resnets.2.conv_shortcut.weight", "decoder.upsamples.0.upsamples.2.shortcut.weight"},
        {"decoder.up_blocks.3.upsampler.time_conv.weight", "decoder.upsamples.3.upsamples.3.time_conv.weight"},
        {"decoder.mid_block.resnets.1.norm1.gamma", "decoder.middle.2.residual.0.gamma"},
        {"encoder.conv_in.bias", "encoder.conv1.bias"},
        {"quant_conv.weight", "conv1.weight"},
        {"post_quant_conv.bias", "conv2.bias"},
        // only levels 0 to 4 are rewritten; the flat table is not used
        {"encoder.down_blocks.5.resnets.0.conv1.weight", "encoder.down_blocks.5.resnets.0.conv1.weight"},
        {"encoder.down_blocks.2.norm1.gamma", "encoder.downsamples.2.norm1.gamma"},
    };
    for (const NamesAutoencodersCase& c : cases) {
        EXPECT_EQ(WAN::convert_nested_vae_name(c.name), c.expected) << c.name;
    }
}

} // namespace
