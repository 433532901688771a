// Model files in the diffusers naming load under the internal names.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "model_io/loading_fixtures.h"
#include "model_io/model_loader.h"
#include "support/capture.h"

namespace {

using namespace loading_test;

// A row pairs the name written to the file with the full name the loader must list, prefix
// included.
struct Renamed {
    const char* stored;
    const char* internal;
};

// One small F32 tensor per name, each with its own values; the internal
// names must reach exactly these values.
struct TinyModel {
    // Offset added to all values of this model. It has to stay the first member, because a test
    // sets it through aggregate initialization with a single number.
    float first_value = 0.0f;
    // Kept in the order the rows were added, whereas expected is sorted by internal name.
    std::vector<StoredTensor> stored;
    std::map<std::string, std::vector<float>> expected; // internal name -> values

    // Gives each row a base of 100 times the number of rows added before it. With shape {2}, the
    // first row holds 0 and 1, the second 100 and 101, and the 27th 2600 and 2601, so a tensor
    // loaded under the wrong name shows up as wrong values. This holds for up to 100 elements a
    // tensor and for internal names that do not repeat.
    void add(const std::vector<Renamed>& rows, const std::vector<int64_t>& shape) {
        // Starts at 1 so that the product works; an empty shape would count as one element.
        int64_t count = 1;
        for (int64_t e : shape) {
            count *= e;
        }
        for (const Renamed& row : rows) {
            std::vector<float> values;
            for (int64_t i = 0; i < count; i++) {
                // expected.size() is read before this row is inserted below, so it equals the
                // row's index. The results are small whole numbers, which a float holds exactly.
                values.push_back(first_value + (float)(expected.size() * 100 + (size_t)i));
            }
            stored.push_back({row.stored, "F32", shape, raw(values)});
            // A repeated internal name would overwrite the earlier values and leave the size
            // unchanged, giving the next row the same base as this one.
            expected[row.internal] = values;
        }
    }
};

// Compares the loader's list of names with the expected one, then loads into fresh tensors and
// compares the data. elements must be the product of the shape given to add, since each
// destination is made as a one-dimensional tensor of that length.
void expect_loads_under_internal_names(ModelLoader& loader, const TinyModel& model, int64_t elements) {
    std::vector<std::string> catalogue;
    for (const auto& item : loader.tensor_storage_map) {
        catalogue.push_back(item.first);
    }
    // Sorted so that the comparison does not depend on the order in which the loader's map is
    // walked. The list built from expected needs no sort, as a std::map already iterates in key
    // order.
    std::sort(catalogue.begin(), catalogue.end());
    std::vector<std::string> internal;
    for (const auto& item : model.expected) {
        internal.push_back(item.first);
    }
    // Whole lists are compared, so a name that stayed unconverted fails twice over: as an extra
    // entry and as a missing one. The check does not stop the function, so the load below still
    // runs.
    EXPECT_EQ(catalogue, internal);

    HostTensors host;
    std::map<std::string, ggml_tensor*> tensors;
    for (const auto& item : model.expected) {
        // Destinations are requested under internal names alone; the stored names play no further
        // part from here on.
        tensors[item.first] = host.make(GGML_TYPE_F32, {elements});
    }
    // Has to exist before load_tensors runs, so that the messages of that call are captured.
    vx_test::LogCapture log;
    // A failure here leaves this helper but not the calling test.
    ASSERT_TRUE(loader.load_tensors(tensors));
    EXPECT_EQ(log.count("unknown tensor"), 0u);
    for (const auto& item : model.expected) {
        // Exact comparison is fine for these floats, because whole numbers of this size survive
        // the F32 round trip unchanged.
        EXPECT_EQ(values_of<float>(tensors[item.first]), item.second) << item.first;
    }
}

// Each numbered part is loaded as a tensor of its own: the query lands in "qkv.weight" and the key
// in "qkv.weight.1", with different values, so swapped parts would be noticed. Nothing is fused in
// this test.
TEST(NamesOnLoad, DiffusersFluxFileTakesInternalNamesWithNumberedParts) {
    TinyModel model;
    model.add({{"x_embedder.weight", "model.diffusion_model.img_in.weight"},
               {"context_embedder.bias", "model.diffusion_model.txt_in.bias"},
               {"time_text_embed.timestep_embedder.linear_1.weight", "model.diffusion_model.time_in.in_layer.weight"},
               {"time_text_embed.guidance_embedder.linear_2.bias", "model.diffusion_model.guidance_in.out_layer.bias"},
               {"time_text_embed.text_embedder.linear_1.weight", "model.diffusion_model.vector_in.in_layer.weight"},
               {"transformer_blocks.0.norm1.linear.weight", "model.diffusion_model.double_blocks.0.img_mod.lin.weight"},
               {"transformer_blocks.0.attn.to_q.weight", "model.diffusion_model.double_blocks.0.img_attn.qkv.weight"},
               {"transformer_blocks.0.attn.to_k.weight", "model.diffusion_model.double_blocks.0.img_attn.qkv.weight.1"},
               {"transformer_blocks.0.attn.to_v.weight", "model.diffusion_model.double_blocks.0.img_attn.qkv.weight.2"},
               {"transformer_blocks.0.attn.to_q.bias", "model.diffusion_model.double_blocks.0.img_attn.qkv.bias"},
               {"transformer_blocks.0.attn.to_k.bias", "model.diffusion_model.double_blocks.0.img_attn.qkv.bias.1"},
               {"transformer_blocks.0.attn.to_v.bias", "model.diffusion_model.double_blocks.0.img_attn.qkv.bias.2"},
               {"transformer_blocks.0.attn.add_q_proj.weight", "model.diffusion_model.double_blocks.0.txt_attn.qkv.weight"},
               {"transformer_blocks.0.attn.add_k_proj.weight", "model.diffusion_model.double_blocks.0.txt_attn.qkv.weight.1"},
               {"transformer_blocks.0.attn.add_v_proj.weight", "model.diffusion_model.double_blocks.0.txt_attn.qkv.weight.2"},
               {"transformer_blocks.0.attn.norm_q.weight", "model.diffusion_model.double_blocks.0.img_attn.norm.query_norm.scale"},
               {"transformer_blocks.0.attn.to_out.0.weight", "model.diffusion_model.double_blocks.0.img_attn.proj.weight"},
               {"transformer_blocks.0.ff_context.net.2.weight", "model.diffusion_model.double_blocks.0.txt_mlp.2.weight"},
               {"single_transformer_blocks.0.norm.linear.weight", "model.diffusion_model.single_blocks.0.modulation.lin.weight"},
               {"single_transformer_blocks.0.attn.to_q.weight", "model.diffusion_model.single_blocks.0.linear1.weight"},
               {"single_transformer_blocks.0.attn.to_k.weight", "model.diffusion_model.single_blocks.0.linear1.weight.1"},
               {"single_transformer_blocks.0.attn.to_v.weight", "model.diffusion_model.single_blocks.0.linear1.weight.2"},
               {"single_transformer_blocks.0.proj_mlp.weight", "model.diffusion_model.single_blocks.0.linear1.weight.3"},
               {"single_transformer_blocks.0.attn.norm_k.weight", "model.diffusion_model.single_blocks.0.norm.key_norm.scale"},
               {"single_transformer_blocks.0.proj_out.weight", "model.diffusion_model.single_blocks.0.linear2.weight"},
               {"proj_out.bias", "model.diffusion_model.final_layer.linear.bias"},
               {"norm_out.linear.weight", "model.diffusion_model.final_layer.adaLN_modulation.1.weight"}},
              {2});
    const std::string path = write_safetensors(vx_test::temp_dir() + "/flux.safetensors", model.stored);

    ModelLoader loader;
    // The stored names have no prefix, so the caller supplies the one that every internal name in
    // the rows above begins with.
    ASSERT_TRUE(loader.init_from_file_and_convert_name(path, "model.diffusion_model.", VERSION_FLUX));
    expect_loads_under_internal_names(loader, model, 2);
}

// Here the caller gives no prefix. The names still have to arrive under "model.diffusion_model."
// for the unet subfolder and "first_stage_model." for the vae one, so the prefix must come from
// the folder layout.
TEST(NamesOnLoad, DiffusersSd1FolderTakesCheckpointNames) {
    TinyModel unet;
    // The internal UNet numbers its blocks in one run. Resnet r of down block b becomes input
    // block 1 + 3b + r, so block 3, resnet 1 gives 11, and the downsampler of block 2 gives 3 * 2
    // + 3 = 9. Up blocks use 3b + r. An upsampler joins the last resnet of its block: block 0
    // gives 2.1, while block 2 gives 8.2 because an attention already takes slot 1.
    unet.add({{"conv_in.weight", "model.diffusion_model.input_blocks.0.0.weight"},
              {"time_embedding.linear_1.bias", "model.diffusion_model.time_embed.0.bias"},
              {"down_blocks.0.resnets.0.norm1.weight", "model.diffusion_model.input_blocks.1.0.in_layers.0.weight"},
              {"down_blocks.0.resnets.0.conv1.weight", "model.diffusion_model.input_blocks.1.0.in_layers.2.weight"},
              {"down_blocks.0.resnets.0.time_emb_proj.bias", "model.diffusion_model.input_blocks.1.0.emb_layers.1.bias"},
              {"down_blocks.0.resnets.0.norm2.bias", "model.diffusion_model.input_blocks.1.0.out_layers.0.bias"},
              {"down_blocks.0.resnets.0.conv2.weight", "model.diffusion_model.input_blocks.1.0.out_layers.3.weight"},
              {"down_blocks.1.resnets.0.conv_shortcut.weight", "model.diffusion_model.input_blocks.4.0.skip_connection.weight"},
              {"down_blocks.0.attentions.1.proj_in.weight", "model.diffusion_model.input_blocks.2.1.proj_in.weight"},
              {"down_blocks.0.attentions.0.transformer_blocks.0.attn1.to_out.0.weight",
               "model.diffusion_model.input_blocks.1.1.transformer_blocks.0.attn1.to_out.0.weight"},
              {"down_blocks.2.downsamplers.0.conv.weight", "model.diffusion_model.input_blocks.9.0.op.weight"},
              {"down_blocks.3.resnets.1.conv2.bias", "model.diffusion_model.input_blocks.11.0.out_layers.3.bias"},
              {"mid_block.resnets.0.conv1.bias", "model.diffusion_model.middle_block.0.in_layers.2.bias"},
              {"mid_block.attentions.0.transformer_blocks.0.attn2.to_k.weight",
               "model.diffusion_model.middle_block.1.transformer_blocks.0.attn2.to_k.weight"},
              {"mid_block.resnets.1.norm1.weight", "model.diffusion_model.middle_block.2.in_layers.0.weight"},
              {"up_blocks.0.resnets.2.conv2.weight", "model.diffusion_model.output_blocks.2.0.out_layers.3.weight"},
              {"up_blocks.0.upsamplers.0.conv.weight", "model.diffusion_model.output_blocks.2.1.conv.weight"},
              {"up_blocks.1.attentions.0.norm.weight", "model.diffusion_model.output_blocks.3.1.norm.weight"},
              {"up_blocks.2.upsamplers.0.conv.bias", "model.diffusion_model.output_blocks.8.2.conv.bias"},
              {"up_blocks.3.attentions.2.proj_out.bias", "model.diffusion_model.output_blocks.11.1.proj_out.bias"},
              {"conv_norm_out.weight", "model.diffusion_model.out.0.weight"},
              {"conv_out.bias", "model.diffusion_model.out.2.bias"}},
             {3});
    // Starts at 10000, well above the UNet's highest value of 2102, so a tensor mixed up between
    // the two files cannot match by chance.
    TinyModel vae{10000.0f};
    // Encoder blocks keep their index, but decoder blocks count the other way: up_blocks.0 becomes
    // up.3, up_blocks.1 becomes up.2 and up_blocks.3 becomes up.0. The shortcut convolution is
    // called nin_shortcut here, not skip_connection as in the UNet.
    vae.add({{"encoder.conv_in.weight", "first_stage_model.encoder.conv_in.weight"},
             {"encoder.down_blocks.0.resnets.1.conv1.weight", "first_stage_model.encoder.down.0.block.1.conv1.weight"},
             {"encoder.down_blocks.1.resnets.0.conv_shortcut.weight",
              "first_stage_model.encoder.down.1.block.0.nin_shortcut.weight"},
             {"encoder.down_blocks.2.downsamplers.0.conv.bias", "first_stage_model.encoder.down.2.downsample.conv.bias"},
             {"encoder.mid_block.attentions.0.group_norm.weight", "first_stage_model.encoder.mid.attn_1.norm.weight"},
             {"encoder.mid_block.attentions.0.to_q.weight", "first_stage_model.encoder.mid.attn_1.q.weight"},
             {"encoder.mid_block.resnets.1.norm2.bias", "first_stage_model.encoder.mid.block_2.norm2.bias"},
             {"encoder.conv_norm_out.bias", "first_stage_model.encoder.norm_out.bias"},
             {"quant_conv.weight", "first_stage_model.quant_conv.weight"},
             {"post_quant_conv.bias", "first_stage_model.post_quant_conv.bias"},
             {"decoder.mid_block.attentions.0.to_out.0.weight", "first_stage_model.decoder.mid.attn_1.proj_out.weight"},
             {"decoder.up_blocks.0.resnets.2.norm1.weight", "first_stage_model.decoder.up.3.block.2.norm1.weight"},
             {"decoder.up_blocks.1.upsamplers.0.conv.weight", "first_stage_model.decoder.up.2.upsample.conv.weight"},
             {"decoder.up_blocks.3.resnets.0.conv_shortcut.bias",
              "first_stage_model.decoder.up.0.block.0.nin_shortcut.bias"}},
            {3});

    const std::string dir = vx_test::temp_dir() + "/sd1";
    // The index is an empty object, so the two model files have to be found and named without help
    // from its content.
    write_file(dir + "/model_index.json", "{}");
    write_safetensors(dir + "/unet/diffusion_pytorch_model.safetensors", unet.stored);
    write_safetensors(dir + "/vae/diffusion_pytorch_model.safetensors", vae.stored);

    TinyModel both = unet;
    // insert skips keys that are already present, but the two prefixes differ, so no row is lost.
    // Only expected is merged; the copied stored list still holds just the UNet, which is harmless
    // as both files are already written and the check does not read it.
    both.expected.insert(vae.expected.begin(), vae.expected.end());
    ModelLoader loader;
    ASSERT_TRUE(loader.init_from_file_and_convert_name(dir, "", VERSION_SD1));
    expect_loads_under_internal_names(loader, both, 3);
}

} // namespace
