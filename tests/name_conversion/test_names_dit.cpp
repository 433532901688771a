// Names of the transformer families other than Flux: case tables per family
// (written out), the generated tables' sizes and key properties, and
// conversion being stable on names already converted.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "families/anima/tensor_names.h"
#include "families/fibo2/tensor_names.h"
#include "families/flux3/tensor_names.h"
#include "families/hunyuan_video/tensor_names.h"
#include "families/krea2/tensor_names.h"
#include "families/llada_image/tensor_names.h"
#include "families/ming_image/tensor_names.h"
#include "families/minimax_h3/tensor_names.h"
#include "families/moss_image/tensor_names.h"
#include "families/pixart/tensor_names.h"
#include "families/sd3/tensor_names.h"
#include "families/z_image/tensor_names.h"
#include "name_conversion/name_conversion.h"

namespace {

using Converter = std::function<std::string(std::string)>;

// Most rows give two strings and leave the last member at its default, so a row is checked for
// stability unless it opts out.
struct NamesDitCase {
    std::string stored;
    std::string expected;
    bool stable = true; // false where a rewritten text stands twice
};

// Groups the rows with the function they belong to, so that one loop can run families whose
// converters live in different namespaces. The label appears in the failure text.
struct Family {
    const char* what;
    Converter convert;
    std::vector<NamesDitCase> cases;
};

std::vector<Family> families() {
    // Rows that keep their name mark where a rule ends. SD3 converts block 37 but not 38, Z-Image
    // layer 29 but not 30 and noise_refiner 1 but not 2. Hunyuan Video has two kinds of rule:
    // "img_mod.linear" stops after block 53, while "attn_qkv" is still rewritten in block 54.
    // PixArt rewrites the block prefix even when the rest is unknown, so "to_k.weightx" keeps its
    // ending under "blocks.3.". Anima takes only "net." with its dot as an existing root, so
    // "netx.y" and "net" both get one added.
    return {
        {"sd3",
         SD3::convert_dit_name,
         {
             {"transformer_blocks.37.ff_context.net.2.bias", "joint_blocks.37.context_block.mlp.fc2.bias"},
             {"transformer_blocks.38.attn.to_q.weight", "transformer_blocks.38.attn.to_q.weight"},
             {"transformer_blocks.1.attn.to_q.weight", "joint_blocks.1.x_block.attn.qkv.weight"},
             {"transformer_blocks.10.attn.to_q.weight", "joint_blocks.10.x_block.attn.qkv.weight"},
             {"transformer_blocks.3.attn.to_k.bias", "joint_blocks.3.x_block.attn.qkv.bias.1"},
             {"transformer_blocks.0.attn.add_v_proj.bias", "joint_blocks.0.context_block.attn.qkv.bias.2"},
             {"transformer_blocks.0.attn.norm_added_k.weight", "joint_blocks.0.context_block.attn.ln_k.weight"},
             {"transformer_blocks.0.attn.norm_added_k.bias", "transformer_blocks.0.attn.norm_added_k.bias"},
             {"transformer_blocks.2.attn2.to_out.0.weight", "joint_blocks.2.x_block.attn2.proj.weight"},
             {"transformer_blocks.2.norm1_context.linear.bias", "joint_blocks.2.context_block.adaLN_modulation.1.bias"},
             {"transformer_blocks.5.attn.to_k.weight.lora_down", "joint_blocks.5.x_block.attn.qkv.weight.1.lora_down"},
             {"pos_embed.pos_embed", "pos_embed"},
             {"pos_embed.proj.bias", "x_embedder.proj.bias"},
             {"norm_out.linear.weight", "final_layer.adaLN_modulation.1.weight"},
             {"proj_out.bias", "final_layer.linear.bias"},
             {"time_text_embed.text_embedder.linear_1.weight.lora_up", "y_embedder.mlp.0.weight.lora_up"},
             {"time_text_embed.timestep_embedder.linear_2.bias", "t_embedder.mlp.2.bias"},
             {"context_embedder.weight", "context_embedder.weight"},
             {"transformer_blocks.0.attn.to_q", "transformer_blocks.0.attn.to_q"},
         }},
        {"pixart",
         PixArt::convert_dit_name,
         {
             {"pos_embed.proj.weight", "x_embedder.proj.weight"},
             {"adaln_single.linear.bias", "t_block.1.bias"},
             {"adaln_single.emb.resolution_embedder.linear_1.weight", "csize_embedder.mlp.0.weight"},
             {"adaln_single.emb.aspect_ratio_embedder.linear_2.bias", "ar_embedder.mlp.2.bias"},
             {"caption_projection.linear_2.weight", "y_embedder.y_proj.fc2.weight"},
             {"proj_out.weight", "final_layer.linear.weight"},
             {"transformer_blocks.3.attn1.to_q.weight", "blocks.3.attn.qkv.weight"},
             {"transformer_blocks.3.attn1.to_k.weight", "blocks.3.attn.qkv.weight.1"},
             {"transformer_blocks.3.attn1.to_v.bias", "blocks.3.attn.qkv.bias.2"},
             {"transformer_blocks.3.attn2.to_k.bias", "blocks.3.cross_attn.kv_linear.bias"},
             {"transformer_blocks.3.attn2.to_v.weight", "blocks.3.cross_attn.kv_linear.weight.1"},
             {"transformer_blocks.3.attn2.to_q.weight", "blocks.3.cross_attn.q_linear.weight"},
             {"transformer_blocks.3.attn2.to_out.0.bias", "blocks.3.cross_attn.proj.bias"},
             {"transformer_blocks.3.ff.net.2.weight", "blocks.3.mlp.fc2.weight"},
             {"transformer_blocks.3.attn1.to_k.weight.lora_down", "blocks.3.attn.qkv.weight.1.lora_down"},
             {"transformer_blocks.3.attn1.to_k.weightx", "blocks.3.attn1.to_k.weightx"},
             {"transformer_blocks.27.norm2.weight", "blocks.27.norm2.weight"},
             {"transformer_blocks.3.scale_shift_table", "blocks.3.scale_shift_table"},
             {"scale_shift_table", "final_layer.scale_shift_table"},
             {"scale_shift_tablex", "scale_shift_tablex"},
             {"transformer_blocks.12", "transformer_blocks.12"},
             {"transformer_blocks.3.", "blocks.3."},
             {"blocks.0.attn.qkv.weight", "blocks.0.attn.qkv.weight"},
             {"foo.bar", "foo.bar"},
         }},
        {"hunyuan video",
         HunyuanVideo::convert_dit_name,
         {
             {"double_blocks.7.img_mod.linear.weight", "double_blocks.7.img_mod.lin.weight"},
             {"double_blocks.7.img_mod.linear.bias", "double_blocks.7.img_mod.lin.bias"},
             {"double_blocks.7.img_attn_q_norm.weight", "double_blocks.7.img_attn.norm.query_norm.scale"},
             {"double_blocks.53.txt_mlp.fc2.bias", "double_blocks.53.txt_mlp.2.bias"},
             {"double_blocks.54.txt_attn_qkv.weight", "double_blocks.54.txt_attn.qkv.weight"},
             {"double_blocks.54.img_mod.linear.weight", "double_blocks.54.img_mod.linear.weight"},
             {"double_blocks.54.img_attn_k_norm.weight", "double_blocks.54.img_attn_k_norm.weight"},
             {"double_blocks.1.img_attn_qkv.weight", "double_blocks.1.img_attn.qkv.weight"},
             {"double_blocks.10.img_attn_qkv.weight", "double_blocks.10.img_attn.qkv.weight"},
             {"single_blocks.12.modulation.linear.weight", "single_blocks.12.modulation.lin.weight"},
             {"single_blocks.12.linear1.weight", "single_blocks.12.linear1.weight"},
             {"txt_in.individual_token_refiner.blocks.1.self_attn_qkv.weight",
              "txt_in.individual_token_refiner.blocks.1.self_attn.qkv.weight"},
             {"txt_in.individual_token_refiner.blocks.1.mlp.fc2.bias",
              "txt_in.individual_token_refiner.blocks.1.mlp.2.bias"},
             {"time_r_in.mlp.2.weight", "time_r_in.out_layer.weight"},
             {"txt_in.c_embedder.linear_1.bias", "txt_in.c_embedder.in_layer.bias"},
             {"double_blocks.2.img_attn_proj.weight.lora_down", "double_blocks.2.img_attn.proj.weight.lora_down"},
         }},
        {"z-image",
         ZImage::convert_dit_name,
         {
             {"layers.0.attention.to_q.weight", "layers.0.attention.qkv.weight"},
             {"noise_refiner.1.attention.to_v.bias", "noise_refiner.1.attention.qkv.bias.2"},
             {"context_refiner.0.attention.norm_k.weight", "context_refiner.0.attention.k_norm.weight"},
             {"layers.29.attention.to_out.0.weight", "layers.29.attention.out.weight"},
             {"layers.30.attention.to_q.weight", "layers.30.attention.to_q.weight"},
             {"noise_refiner.2.attention.to_q.weight", "noise_refiner.2.attention.to_q.weight"},
             {"all_x_embedder.16-1.weight", "x_embedder.weight"},
             {"all_final_layer.2-1.linear.bias", "final_layer.linear.bias"},
             {"layers.1.attention.to_k.weight.lora_up", "layers.1.attention.qkv.weight.1.lora_up"},
         }},
        {"llada-image",
         LLaDAImage::convert_dit_name,
         {
             {"all_x_embedder.1-1.proj.weight", "x_embedder.proj.weight"},
             {"all_final_layer.1-1.linear.weight", "final_layer.linear.weight"},
             {"all_x_embedder.2-1.weight", "all_x_embedder.2-1.weight"},
         }},
        {"ming-image",
         MingImage::convert_dit_name,
         {
             {"layers.5.attention.norm_q.weight", "layers.5.attention.q_norm.weight"},
             {"all_final_layer.2-1.linear.weight", "final_layer.linear.weight"},
             {"x.all_x_embedder.2-1.y", "x.x_embedder.y"},
         }},
        {"anima",
         Anima::convert_dit_name,
         {
             {"blocks.0.self_attn.q_proj.weight", "net.blocks.0.self_attn.q_proj.weight"},
             {"net.blocks.0.x", "net.blocks.0.x"},
             {"netx.y", "net.netx.y"},
             {"net", "net.net"},
         }},
        {"krea2",
         Krea2::convert_dit_name,
         {
             {"transformer_blocks.3.attn.to_out.0.weight", "blocks.3.attn.wo.weight"},
             {"transformer_blocks.3.attn.to_out.weight", "blocks.3.attn.wo.weight"},
             {"final_layer.norm.weight", "last.norm.scale"},
             {"final_layer.modulation.weight", "last.modulation.lin"},
             {"txt_in.norm.weight", "txtmlp.0.weight"},
             {"txt_in.linear_2.bias", "txtmlp.3.bias"},
             {"time_mod_proj.weight", "tproj.1.weight"},
             {"text_fusion.layerwise_blocks.0.attn.to_q.weight", "txtfusion.layerwise_blocks.0.attn.wq.weight"},
             {"x.attn.to_q.y.attn.to_q.z", "x.attn.wq.y.attn.to_q.z", false},
         }},
        {"zoduruv-u3",
         MiniMaxH3::convert_dit_name,
         {
             {"transformer_blocks.4.attn.to_k.weight", "blocks.4.attn.qkv_proj.weight.1"},
             {"transformer_blocks.4.attn.to_q.bias", "blocks.4.attn.to_q.bias"},
             {"token_refiner.refiner_blocks.1.attn.to_q.weight", "token_refiner.blocks.1.attn.qkv_proj.weight"},
             {"transformer_blocks.4.attn.to_k.weight.lora_down", "blocks.4.attn.qkv_proj.weight.1.lora_down"},
             {"transformer_blocks.0.ff.net.0.proj.bias", "blocks.0.mlp.fc1.bias"},
         }},
        {"flux.3",
         Flux3::convert_dit_name,
         {
             {"single_transformer_blocks.3.attn.to_q.weight", "single_blocks.3.q_proj.weight"},
             {"mode_blocks.1.ff.linear_in.weight", "content_mode_blocks.1.mlp_in.weight"},
             {"txt_mode_blocks.0.attn.to_q.weight", "txt_mode_blocks.0.q_proj.weight"},
             {"single_transformer_blocks.0.ff.linear_out.bias", "single_blocks.0.mlp_out.bias"},
         }},
        {"moss-image",
         MOSSImage::convert_dit_name,
         {
             {"blocks.3.proj.v.weight", "blocks.3.proj.qkv.weight.2"},
             {"blocks.3.proj.q.bias", "blocks.3.proj.q.bias"},
         }},
        {"fibo-2.0",
         Fibo2::convert_dit_name,
         {
             {"layers.1.attention.q_norm.weight", "layers.1.attention.norm_q.weight"},
             {"layers.1.cross_attention.to_out.weight", "layers.1.cross_attention.to_out.0.weight"},
             {"layers.1.attention.norm_q.weight", "layers.1.attention.norm_q.weight"},
         }},
    };
}

} // namespace

// Every case converts as written, and converting the result again changes
// nothing (Anima's root is added only once; Hunyuan Video's substitutions find
// nothing left in converted names), except where a rewritten text stands twice.
TEST(DitNames, CasesAndStability) {
    // The list is built anew by this call. The loop holds the temporary vector until it ends, so
    // the references to its entries stay valid.
    for (const Family& f : families()) {
        for (const NamesDitCase& c : f.cases) {
            // The converter takes its argument by value, so the stored name is still intact for
            // the messages below.
            const std::string once = f.convert(c.stored);
            // A mismatch does not end the loop, so one run reports all wrong rows of all families.
            EXPECT_EQ(once, c.expected) << f.what << ": " << c.stored;
            // Left out for the Krea2 row with "attn.to_q" twice: one pass turns the first into
            // "attn.wq" and leaves the second, which another pass would still find.
            if (c.stable) {
                // This matters for files that already hold internal names, since such names go
                // through the same converter and must not be changed further.
                EXPECT_EQ(f.convert(once), once) << f.what << ": " << c.stored;
            }
        }
    }
}

// A substitution text standing twice is replaced at its first occurrence
// only, so converting again replaces the next one.
TEST(DitNames, HunyuanVideoRepeatedText) {
    // Both "mlp.fc1" texts would become "mlp.0", but one call handles one of them, so the
    // intermediate name has the new form first and the old one second.
    const std::string once = HunyuanVideo::convert_dit_name("single_blocks.1.mlp.fc1.mlp.fc1.weight");
    EXPECT_EQ(once, "single_blocks.1.mlp.0.mlp.fc1.weight");
    EXPECT_EQ(HunyuanVideo::convert_dit_name(once), "single_blocks.1.mlp.0.mlp.0.weight");
}

// The sizes and fixed rows pin down how the tables are laid out, and the loops that follow show
// that a lookup cannot depend on the order of the rows.
TEST(DitNames, TableSizesAndKeys) {
    const NamePairs& sd3 = SD3::dit_name_table();
    // 11 rows come first, then 38 blocks of 50 rows, then 4 closing rows: 11 + 1900 + 4 = 1915.
    // The test stops on another size, as the indexes below rely on this layout.
    ASSERT_EQ(sd3.size(), 1915u);
    // Index 10 is the last of the 11 rows before the blocks.
    EXPECT_EQ(sd3[10].first, "pos_embed.proj.bias");
    EXPECT_EQ(sd3[11], (std::pair<std::string, std::string>{"transformer_blocks.0.norm1.linear.weight",
                                                             "joint_blocks.0.x_block.adaLN_modulation.1.weight"}));
    // Exactly one block further on, the same layer has to appear with block number 1. This fails
    // if a block gains or loses a row.
    EXPECT_EQ(sd3[11 + 50].first, "transformer_blocks.1.norm1.linear.weight");
    // Index 11 + 1900 - 1 = 1910 is the last row of block 37. The block number in its key confirms
    // that the count ends there, in line with the unchanged block 38 among the cases.
    EXPECT_EQ(sd3[11 + 38 * 50 - 1], (std::pair<std::string, std::string>{
                                          "transformer_blocks.37.attn2.to_add_out.bias",
                                          "joint_blocks.37.context_block.attn2.proj.bias"}));
    EXPECT_EQ(sd3.back().first, "norm_out.linear.bias");

    const NamePairs& z = ZImage::dit_name_table();
    // Three rows come first, then four refiner blocks and 30 layers of nine rows each: 3 + 4 * 9 +
    // 30 * 9 = 309.
    ASSERT_EQ(z.size(), 309u);
    EXPECT_EQ(z[3].first, "noise_refiner.0.attention.norm_q.");
    // Index 39 is where the layers begin, right after the four refiner blocks.
    EXPECT_EQ(z[3 + 4 * 9].first, "layers.0.attention.norm_q.");
    EXPECT_EQ(z.back(), (std::pair<std::string, std::string>{"layers.29.attention.to_v.bias",
                                                            "layers.29.attention.qkv.bias.2"}));

    // This table has its own type, but its rows also come apart into a key and a value, which is
    // what the loops below depend on.
    const PrefixTable& hv = HunyuanVideo::dit_prefix_table();
    ASSERT_EQ(hv.size(), 768u);

    // At most one key begins any name; for Hunyuan Video also no value starts
    // with a key, so a converted name is never converted again. (A key may
    // start with a value: "img_mod.linear" begins with "img_mod.lin".)
    auto no_key_starts_another = [](const std::set<std::string>& keys, const char* what) {
        // The set is sorted, so looking at the next key is enough: if a key started a later one,
        // all keys between them would start with it too, the nearest included.
        for (auto it = keys.begin(); it != keys.end(); ++it) {
            // At the last key this is the end position, which must not be read; the test below
            // skips it.
            auto next = std::next(it);
            if (next != keys.end()) {
                // A search backwards from position 0 can succeed only at the start, so anything
                // but 0 means that the next key does not begin with this one. Complete numbers in
                // the keys matter here: "transformer_blocks.1." does not start
                // "transformer_blocks.10.", but without the final dot it would.
                EXPECT_NE(next->rfind(*it, 0), 0u) << what << ": " << *it << " starts " << *next;
            }
        }
    };
    // One set serves the three tables in turn, so it has to be emptied between them. Keys left
    // over from one family would falsify the size and mix into the neighbour check of the next.
    std::set<std::string> keys;
    for (const auto& row : sd3) {
        keys.insert(row.first);
    }
    // Inserting an existing key changes nothing, so a repeated key would show up as a set smaller
    // than the table.
    EXPECT_EQ(keys.size(), sd3.size());
    no_key_starts_another(keys, "sd3");
    keys.clear();
    for (const auto& row : z) {
        keys.insert(row.first);
    }
    EXPECT_EQ(keys.size(), z.size());
    no_key_starts_another(keys, "z-image");
    keys.clear();
    for (const auto& row : hv) {
        keys.insert(row.first);
    }
    no_key_starts_another(keys, "hunyuan video");
    // Here sorting would not help, as values are compared with keys, so each value is held against
    // the whole key list: 768 * 768 comparisons. The row's own key is included, which also rules
    // out a row whose value begins with its key.
    for (const auto& [key, value] : hv) {
        for (const auto& other : hv) {
            const std::string& other_key = other.first;
            // The forbidden direction is a value that starts with a key. A value ending in
            // "img_mod.lin" passes against the key with "img_mod.linear", because the longer text
            // cannot be the start of the shorter one. The first hit ends the test, which keeps one
            // bad key from producing hundreds of messages.
            ASSERT_NE(value.rfind(other_key, 0), 0u) << value << " starts with key " << other_key;
        }
    }
}

// The router sends each family's names to its converter, under the
// diffusion-network prefix.
TEST(DitNames, Routing) {
    // The case tables above call the converters directly; here the version has to select the right
    // one. Similar names need different treatment: SD3 and PixArt both store
    // "transformer_blocks.2", with "attn" in one and "attn1" in the other, and end in
    // "joint_blocks.2.x_block" and "blocks.2". The two Z-Image versions must agree on the same
    // input. Anima's "net." goes after the diffusion prefix, not before it.
    const struct {
        const char* stored;
        VXVersion version;
        const char* expected;
    } cases[] = {
        {"model.diffusion_model.transformer_blocks.2.attn.to_v.weight", VERSION_SD3,
         "model.diffusion_model.joint_blocks.2.x_block.attn.qkv.weight.2"},
        {"model.diffusion_model.transformer_blocks.2.attn1.to_v.weight", VERSION_PIXART,
         "model.diffusion_model.blocks.2.attn.qkv.weight.2"},
        {"model.diffusion_model.double_blocks.2.img_mod.linear.weight", VERSION_HUNYUAN_VIDEO,
         "model.diffusion_model.double_blocks.2.img_mod.lin.weight"},
        {"model.diffusion_model.layers.2.attention.to_v.weight", VERSION_Z_IMAGE,
         "model.diffusion_model.layers.2.attention.qkv.weight.2"},
        {"model.diffusion_model.layers.2.attention.to_v.weight", VERSION_Z_IMAGE_L2P,
         "model.diffusion_model.layers.2.attention.qkv.weight.2"},
        {"model.diffusion_model.blocks.0.x", VERSION_ANIMA, "model.diffusion_model.net.blocks.0.x"},
        {"model.diffusion_model.transformer_blocks.2.attn.to_k.weight", VERSION_R_E3_RAVAV,
         "model.diffusion_model.blocks.2.attn.qkv_proj.weight.1"},
        {"model.diffusion_model.blocks.3.proj.k.weight", VERSION_MOSS_IMAGE,
         "model.diffusion_model.blocks.3.proj.qkv.weight.1"},
    };
    for (const auto& c : cases) {
        // Converting the whole name also shows that the prefix is taken off before the family's
        // rules run and put back afterwards, since those rules are written for names without it.
        EXPECT_EQ(convert_tensor_name(c.stored, c.version), c.expected) << c.stored;
    }
}
