/*
 * Checks the renaming of diffusers-style UNet and ControlNet tensor names to the
 * input_blocks/middle_block/output_blocks scheme. Three tests run tables of name pairs through the
 * SD1, SDXL and SDXL ControlNet converters, and a last one pins the size, the start and the end of
 * the prefix tables behind the UNet layer names. The same source name can have a different target
 * per model family, so each converter has its own case table. The tests share only the case struct
 * and keep no state between them.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "families/sd/tensor_names.h"
#include "name_conversion/name_conversion.h"

namespace {

struct NamesUnetCase {
    // Source name handed to the converter; it is also the failure message, since the assertion by
    // itself shows just the two results.
    const char* name;
    // Full name wanted back. It equals the source name in rows that must come through unchanged.
    const char* expected;
};

TEST(UnetNames, Sd1) {
    // Down block i, resnet j lands at input_blocks.(1 + 3*i + j), because index 0 belongs to
    // conv_in: block 1, resnet 0 gives 4. The downsampler closes its block at 3*(i + 1), so block
    // 2 gives 9. Up blocks have no such offset and use 3*i + j: block 3, attention 2 gives 11. An
    // upsampler shares the index of its block's third resnet, with sub-index 1 in block 0 and 2 in
    // the later blocks.
    const NamesUnetCase cases[] = {
        {"down_blocks.1.resnets.0.conv1.weight", "input_blocks.4.0.in_layers.2.weight"},
        {"down_blocks.1.resnets.0.conv_shortcut.weight", "input_blocks.4.0.skip_connection.weight"},
        {"down_blocks.0.resnets.1.norm1.bias", "input_blocks.2.0.in_layers.0.bias"},
        {"down_blocks.3.resnets.1.time_emb_proj.weight", "input_blocks.11.0.emb_layers.1.weight"},
        {"down_blocks.2.downsamplers.0.conv.bias", "input_blocks.9.0.op.bias"},
        {"down_blocks.0.attentions.1.transformer_blocks.0.attn1.to_q.weight",
         "input_blocks.2.1.transformer_blocks.0.attn1.to_q.weight"},
        {"up_blocks.0.resnets.2.conv2.weight", "output_blocks.2.0.out_layers.3.weight"},
        {"up_blocks.0.upsamplers.0.conv.weight", "output_blocks.2.1.conv.weight"},
        {"up_blocks.2.upsamplers.0.conv.weight", "output_blocks.8.2.conv.weight"},
        {"up_blocks.1.resnets.2.norm2.weight", "output_blocks.5.0.out_layers.0.weight"},
        {"up_blocks.3.attentions.2.proj_in.weight", "output_blocks.11.1.proj_in.weight"},
        {"mid_block.resnets.1.time_emb_proj.bias", "middle_block.2.emb_layers.1.bias"},
        {"mid_block.resnets.0.conv1.weight", "middle_block.0.in_layers.2.weight"},
        {"mid_block.attentions.0.proj_out.bias", "middle_block.1.proj_out.bias"},
        {"time_embedding.linear_2.bias", "time_embed.2.bias"},
        {"conv_norm_out.weight", "out.0.weight"},
        {"conv_out.bias", "out.2.bias"},
        // whole names end the conversion; SDXL-only names are unknown here
        {"conv_in.weight", "input_blocks.0.0.weight"},
        {"add_embedding.linear_2.bias", "add_embedding.linear_2.bias"},
        // residual parts only inside residual blocks
        {"down_blocks.1.attentions.0.transformer_blocks.0.norm1.weight",
         "input_blocks.4.1.transformer_blocks.0.norm1.weight"},
        // attention outputs get their index
        {"mid_block.attentions.0.transformer_blocks.0.attn1.to_out.weight",
         "middle_block.1.transformer_blocks.0.attn1.to_out.0.weight"},
        {"up_blocks.1.attentions.0.transformer_blocks.0.attn2.to_out.bias",
         "output_blocks.3.1.transformer_blocks.0.attn2.to_out.0.bias"},
        {"up_blocks.1.attentions.0.transformer_blocks.0.attn2.to_out.0.bias",
         "output_blocks.3.1.transformer_blocks.0.attn2.to_out.0.bias"},
        // adapter tails pass along
        {"down_blocks.0.attentions.0.proj_in.weight.lora_down", "input_blocks.1.1.proj_in.weight.lora_down"},
        // canonical names are left alone
        {"input_blocks.7.1.proj_out.weight", "input_blocks.7.1.proj_out.weight"},
        {"middle_block.1.norm.bias", "middle_block.1.norm.bias"},
        {"out.2.weight", "out.2.weight"},
        {"output_blocks.2.1.conv.weight", "output_blocks.2.1.conv.weight"},
        {"", ""},
    };
    // A mismatch does not stop the loop, so one run reports every wrong row.
    for (const NamesUnetCase& c : cases) {
        EXPECT_EQ(SD::convert_unet_name(c.name), c.expected) << c.name;
    }
}

TEST(UnetNames, Sdxl) {
    // Here output_blocks.2.1 is an attention block, so the upsampler of up block 0 has to end at
    // 2.2 while attention 2 stays at 2.1. A canonical name under output_blocks.2.1 is kept because
    // its next part is proj_in; with conv there, the table's rewrite row would match it.
    const NamesUnetCase cases[] = {
        {"up_blocks.0.upsamplers.0.conv.weight", "output_blocks.2.2.conv.weight"},
        {"up_blocks.1.upsamplers.0.conv.bias", "output_blocks.5.2.conv.bias"},
        {"up_blocks.1.resnets.2.norm2.weight", "output_blocks.5.0.out_layers.0.weight"},
        {"up_blocks.0.attentions.2.transformer_blocks.9.ff.net.2.weight",
         "output_blocks.2.1.transformer_blocks.9.ff.net.2.weight"},
        {"up_blocks.2.resnets.2.conv_shortcut.weight", "output_blocks.8.0.skip_connection.weight"},
        {"down_blocks.1.attentions.0.transformer_blocks.3.attn2.to_k.weight",
         "input_blocks.4.1.transformer_blocks.3.attn2.to_k.weight"},
        {"down_blocks.2.attentions.1.proj_in.weight", "input_blocks.8.1.proj_in.weight"},
        {"down_blocks.1.downsamplers.0.conv.weight", "input_blocks.6.0.op.weight"},
        {"mid_block.resnets.0.norm2.bias", "middle_block.0.out_layers.0.bias"},
        {"add_embedding.linear_2.bias", "label_emb.0.2.bias"},
        {"add_embedding.linear_1.weight", "label_emb.0.0.weight"},
        {"conv_in.weight", "input_blocks.0.0.weight"},
        // canonical SDXL names, including the attention block at output_blocks.2.1
        {"output_blocks.2.1.proj_in.weight", "output_blocks.2.1.proj_in.weight"},
        {"output_blocks.2.2.conv.weight", "output_blocks.2.2.conv.weight"},
        {"label_emb.0.0.weight", "label_emb.0.0.weight"},
    };
    for (const NamesUnetCase& c : cases) {
        EXPECT_EQ(SD::convert_sdxl_unet_name(c.name), c.expected) << c.name;
    }
}

TEST(UnetNames, SdxlControlNet) {
    // Hint blocks take the even indices after conv_in: blocks.n becomes input_hint_block.(2*n +
    // 2), so 0 gives 2 and 5 gives 12, and conv_out follows at 14. controlnet_down_blocks.7
    // without a trailing weight or bias part is not converted. The last four rows show that the
    // UNet layer and embedding names are converted here too, with the SDXL targets.
    const NamesUnetCase cases[] = {
        {"controlnet_cond_embedding.conv_in.weight", "input_hint_block.0.weight"},
        {"controlnet_cond_embedding.blocks.0.bias", "input_hint_block.2.bias"},
        {"controlnet_cond_embedding.blocks.5.bias", "input_hint_block.12.bias"},
        {"controlnet_cond_embedding.conv_out.weight", "input_hint_block.14.weight"},
        {"controlnet_down_blocks.7.weight", "zero_convs.7.0.weight"},
        {"controlnet_down_blocks.0.bias", "zero_convs.0.0.bias"},
        {"controlnet_down_blocks.7", "controlnet_down_blocks.7"},
        {"controlnet_mid_block.bias", "middle_block_out.0.bias"},
        {"down_blocks.1.resnets.1.conv2.weight", "input_blocks.5.0.out_layers.3.weight"},
        {"mid_block.attentions.0.proj_in.weight", "middle_block.1.proj_in.weight"},
        {"time_embedding.linear_1.bias", "time_embed.0.bias"},
        {"add_embedding.linear_1.bias", "label_emb.0.0.bias"},
    };
    for (const NamesUnetCase& c : cases) {
        EXPECT_EQ(SD::convert_sdxl_controlnet_name(c.name), c.expected) << c.name;
    }
}

// The converters apply the layer rows one after another to the changing
// name, so their order is part of the result (the SDXL upsampler fix must
// follow the upsampler rows).
TEST(UnetNames, LayerTablesInOrder) {
    const NamePairs& sd1 = SD::unet_layer_prefix_table(false);
    // Fatal on purpose: the iterator arithmetic below would leave the range of a shorter table.
    // The 24 rows between the checked start and end are covered here only by this count.
    ASSERT_EQ(sd1.size(), 47u);
    // Within a block the down rows come first, then the up rows, then the two samplers. Attention
    // 2 and the upsampler of up block 0 share the target output_blocks.2.1.
    const NamePairs sd1_block0 = {
        {"down_blocks.0.resnets.0.", "input_blocks.1.0."},   {"down_blocks.0.attentions.0.", "input_blocks.1.1."},
        {"down_blocks.0.resnets.1.", "input_blocks.2.0."},   {"down_blocks.0.attentions.1.", "input_blocks.2.1."},
        {"up_blocks.0.resnets.0.", "output_blocks.0.0."},    {"up_blocks.0.attentions.0.", "output_blocks.0.1."},
        {"up_blocks.0.resnets.1.", "output_blocks.1.0."},    {"up_blocks.0.attentions.1.", "output_blocks.1.1."},
        {"up_blocks.0.resnets.2.", "output_blocks.2.0."},    {"up_blocks.0.attentions.2.", "output_blocks.2.1."},
        {"down_blocks.0.downsamplers.0.conv.", "input_blocks.3.0.op."},
        {"up_blocks.0.upsamplers.0.", "output_blocks.2.1."},
    };
    EXPECT_EQ(NamePairs(sd1.begin(), sd1.begin() + 12), sd1_block0);
    // Block 3 has neither sampler rows nor down attention rows, so its up rows run straight into
    // the mid block rows that close the table.
    const NamePairs sd1_tail = {
        {"down_blocks.3.resnets.0.", "input_blocks.10.0."}, {"down_blocks.3.resnets.1.", "input_blocks.11.0."},
        {"up_blocks.3.resnets.0.", "output_blocks.9.0."},   {"up_blocks.3.attentions.0.", "output_blocks.9.1."},
        {"up_blocks.3.resnets.1.", "output_blocks.10.0."},  {"up_blocks.3.attentions.1.", "output_blocks.10.1."},
        {"up_blocks.3.resnets.2.", "output_blocks.11.0."},  {"up_blocks.3.attentions.2.", "output_blocks.11.1."},
        {"mid_block.attentions.0.", "middle_block.1."},     {"mid_block.resnets.0.", "middle_block.0."},
        {"mid_block.resnets.1.", "middle_block.2."},
    };
    EXPECT_EQ(NamePairs(sd1.end() - 11, sd1.end()), sd1_tail);

    const NamePairs& sdxl = SD::unet_layer_prefix_table(true);
    // Guards the ranges below in the same way; 21 rows lie between the two checked slices.
    ASSERT_EQ(sdxl.size(), 40u);
    // Down block 0 has no attention rows, and up blocks list a fourth resnet and attention. The
    // index still advances by 3 per block, so resnets.3 of up block 0 maps to output_blocks.3.0.
    const NamePairs sdxl_block0 = {
        {"down_blocks.0.resnets.0.", "input_blocks.1.0."},  {"down_blocks.0.resnets.1.", "input_blocks.2.0."},
        {"up_blocks.0.resnets.0.", "output_blocks.0.0."},   {"up_blocks.0.attentions.0.", "output_blocks.0.1."},
        {"up_blocks.0.resnets.1.", "output_blocks.1.0."},   {"up_blocks.0.attentions.1.", "output_blocks.1.1."},
        {"up_blocks.0.resnets.2.", "output_blocks.2.0."},   {"up_blocks.0.attentions.2.", "output_blocks.2.1."},
        {"up_blocks.0.resnets.3.", "output_blocks.3.0."},   {"up_blocks.0.attentions.3.", "output_blocks.3.1."},
        {"down_blocks.0.downsamplers.0.conv.", "input_blocks.3.0.op."},
        {"up_blocks.0.upsamplers.0.", "output_blocks.2.1."},
    };
    EXPECT_EQ(NamePairs(sdxl.begin(), sdxl.begin() + 12), sdxl_block0);
    // The output_blocks.2.1.conv. row works on the result of an earlier row:
    // up_blocks.0.upsamplers.0.conv.weight first becomes output_blocks.2.1.conv.weight, then
    // output_blocks.2.2.conv.weight. Placed before the upsampler row it would find nothing to
    // match, and the name would stay at 2.1. The conv. part in its pattern keeps attention names
    // under 2.1 out of its reach.
    const NamePairs sdxl_tail = {
        {"up_blocks.2.resnets.3.", "output_blocks.9.0."},
        {"down_blocks.2.downsamplers.0.conv.", "input_blocks.9.0.op."},
        {"up_blocks.2.upsamplers.0.", "output_blocks.8.2."},
        {"output_blocks.2.1.conv.", "output_blocks.2.2.conv."},
        {"mid_block.attentions.0.", "middle_block.1."},
        {"mid_block.resnets.0.", "middle_block.0."},
        {"mid_block.resnets.1.", "middle_block.2."},
    };
    EXPECT_EQ(NamePairs(sdxl.end() - 7, sdxl.end()), sdxl_tail);
}

} // namespace
