// Names of the transformer families other than Flux: SD3, PixArt, Hunyuan
// Video, Z-Image, LLaDA-Image, Ming-Image, Anima, Krea2, the ZoduRuv-U3
// family, Flux.3, MOSS-Image and Fibo-2.0. Each converter takes a name
// relative to the diffusion network and renames only; a name no rule covers
// comes back unchanged. Tables are built once, on first use, thread-safely.
#include <string>
#include <utility>

#include "core/util.h"
#include "name_conversion/name_conversion.h"
#include "name_conversion/name_conversion_tables.h"

namespace {

// Fused query/key/value slices: the first keeps the bare name, the others
// take ".1" and ".2" after ".weight" or ".bias".
std::string slice_suffix(int slice) { return slice == 0 ? std::string() : "." + std::to_string(slice); }

} // namespace

// ---- SD3 --------------------------------------------------------------------------------------

const NamePairs& sd3_name_table() {
    // Holds 1915 full parameter names: 11 embedder rows, 50 for each of 38 blocks, and 4 for the
    // output layer. The blocks' 50 come from 22 modules with weight and bias plus 6 norms with a
    // weight alone.
    static const NamePairs table = [] {
        NamePairs t;
        const std::pair<const char*, const char*> embedders[] = {
            {"time_text_embed.timestep_embedder.linear_1.weight", "t_embedder.mlp.0.weight"},
            {"time_text_embed.timestep_embedder.linear_1.bias", "t_embedder.mlp.0.bias"},
            {"time_text_embed.timestep_embedder.linear_2.weight", "t_embedder.mlp.2.weight"},
            {"time_text_embed.timestep_embedder.linear_2.bias", "t_embedder.mlp.2.bias"},
            {"time_text_embed.text_embedder.linear_1.weight", "y_embedder.mlp.0.weight"},
            {"time_text_embed.text_embedder.linear_1.bias", "y_embedder.mlp.0.bias"},
            {"time_text_embed.text_embedder.linear_2.weight", "y_embedder.mlp.2.weight"},
            {"time_text_embed.text_embedder.linear_2.bias", "y_embedder.mlp.2.bias"},
            {"pos_embed.pos_embed", "pos_embed"},
            {"pos_embed.proj.weight", "x_embedder.proj.weight"},
            {"pos_embed.proj.bias", "x_embedder.proj.bias"},
        };
        for (const auto& [key, value] : embedders) {
            t.emplace_back(key, value);
        }
        // One module inside a block, with both paths given without the parameter ending. The slice
        // field is the position of a query, key or value matrix within the fused qkv tensor, and
        // stays 0 for modules that are not fused.
        struct Row {
            const char* diffusers;
            const char* internal;
            bool has_bias;
            int slice;
        };
        static const Row rows[] = {
            {"norm1.linear", "x_block.adaLN_modulation.1", true, 0},
            {"norm1_context.linear", "context_block.adaLN_modulation.1", true, 0},
            {"attn.to_q", "x_block.attn.qkv", true, 0},
            {"attn.to_k", "x_block.attn.qkv", true, 1},
            {"attn.to_v", "x_block.attn.qkv", true, 2},
            {"attn.add_q_proj", "context_block.attn.qkv", true, 0},
            {"attn.add_k_proj", "context_block.attn.qkv", true, 1},
            {"attn.add_v_proj", "context_block.attn.qkv", true, 2},
            {"attn2.to_q", "x_block.attn2.qkv", true, 0},
            {"attn2.to_k", "x_block.attn2.qkv", true, 1},
            {"attn2.to_v", "x_block.attn2.qkv", true, 2},
            {"attn2.add_q_proj", "context_block.attn2.qkv", true, 0},
            {"attn2.add_k_proj", "context_block.attn2.qkv", true, 1},
            {"attn2.add_v_proj", "context_block.attn2.qkv", true, 2},
            {"attn.norm_q", "x_block.attn.ln_q", false, 0},
            {"attn.norm_k", "x_block.attn.ln_k", false, 0},
            {"attn.norm_added_q", "context_block.attn.ln_q", false, 0},
            {"attn.norm_added_k", "context_block.attn.ln_k", false, 0},
            {"attn2.norm_q", "x_block.attn2.ln_q", false, 0},
            {"attn2.norm_k", "x_block.attn2.ln_k", false, 0},
            {"ff.net.0.proj", "x_block.mlp.fc1", true, 0},
            {"ff.net.2", "x_block.mlp.fc2", true, 0},
            {"ff_context.net.0.proj", "context_block.mlp.fc1", true, 0},
            {"ff_context.net.2", "context_block.mlp.fc2", true, 0},
            {"attn.to_out.0", "x_block.attn.proj", true, 0},
            {"attn.to_add_out", "context_block.attn.proj", true, 0},
            {"attn2.to_out.0", "x_block.attn2.proj", true, 0},
            {"attn2.to_add_out", "context_block.attn2.proj", true, 0},
        };
        // Names with a block index of 38 or more find no row and keep their stored form, so a
        // deeper network needs a higher bound here.
        for (int i = 0; i < 38; i++) {
            const std::string from = "transformer_blocks." + std::to_string(i) + ".";
            const std::string to   = "joint_blocks." + std::to_string(i) + ".";
            for (const Row& row : rows) {
                for (const char* ending : {"weight", "bias"}) {
                    // The ending is wrapped in a std::string because comparing two char pointers
                    // would compare addresses instead of text.
                    if (std::string(ending) == "bias" && !row.has_bias) {
                        continue;
                    }
                    // The slice number comes after the ending, not after the module:
                    // "transformer_blocks.7.attn.to_k.weight" becomes
                    // "joint_blocks.7.x_block.attn.qkv.weight.1", while to_q yields the same name
                    // without ".1". Code that joins the slices must find them under exactly these
                    // names.
                    t.emplace_back(from + row.diffusers + "." + ending,
                                   to + row.internal + "." + ending + slice_suffix(row.slice));
                }
            }
        }
        const std::pair<const char*, const char*> tail[] = {
            {"proj_out.weight", "final_layer.linear.weight"},
            {"proj_out.bias", "final_layer.linear.bias"},
            {"norm_out.linear.weight", "final_layer.adaLN_modulation.1.weight"},
            {"norm_out.linear.bias", "final_layer.adaLN_modulation.1.bias"},
        };
        for (const auto& [key, value] : tail) {
            t.emplace_back(key, value);
        }
        return t;
    }();
    return table;
}

// Because the keys exclude one another, the order of the table's rows does not affect the result.
std::string convert_diffusers_dit_to_original_sd3(std::string name) {
    replace_with_prefix_map(name, sd3_name_table()); // no key starts another: one match at most
    return name;
}

// ---- PixArt -----------------------------------------------------------------------------------

std::string convert_diffusers_dit_to_original_pixart(std::string name) {
    // Tries the tables from the outside in and returns at the first match, so at most one row is
    // applied to a name. These first rows are for modules outside the blocks; their trailing dot
    // lets one row cover weight and bias.
    static const NamePairs top = {
        {"pos_embed.proj.", "x_embedder.proj."},
        {"adaln_single.emb.timestep_embedder.linear_1.", "t_embedder.mlp.0."},
        {"adaln_single.emb.timestep_embedder.linear_2.", "t_embedder.mlp.2."},
        {"adaln_single.emb.resolution_embedder.linear_1.", "csize_embedder.mlp.0."},
        {"adaln_single.emb.resolution_embedder.linear_2.", "csize_embedder.mlp.2."},
        {"adaln_single.emb.aspect_ratio_embedder.linear_1.", "ar_embedder.mlp.0."},
        {"adaln_single.emb.aspect_ratio_embedder.linear_2.", "ar_embedder.mlp.2."},
        {"adaln_single.linear.", "t_block.1."},
        {"caption_projection.linear_1.", "y_embedder.y_proj.fc1."},
        {"caption_projection.linear_2.", "y_embedder.y_proj.fc2."},
        {"proj_out.", "final_layer.linear."},
    };
    // Holds the block modules whose parameter ending can be carried over as it is. The first slice
    // of a fused matrix belongs here, as it takes no number: to_q for "attn.qkv." and to_k for
    // "cross_attn.kv_linear.". The query of attn2 is not fused and has a layer of its own.
    static const NamePairs block = {
        {"attn1.to_q.", "attn.qkv."},          {"attn1.to_out.0.", "attn.proj."},
        {"attn2.to_q.", "cross_attn.q_linear."}, {"attn2.to_k.", "cross_attn.kv_linear."},
        {"attn2.to_out.0.", "cross_attn.proj."}, {"ff.net.0.proj.", "mlp.fc1."},
        {"ff.net.2.", "mlp.fc2."},
    };
    // Later slices need their number behind "weight" or "bias", so each ending has its own row.
    // "transformer_blocks.3.attn2.to_v.bias" becomes "blocks.3.cross_attn.kv_linear.bias.1"; it is
    // slice 1, not 2, because that matrix fuses just key and value.
    static const NamePairs slices = {
        {"attn1.to_k.weight", "attn.qkv.weight.1"},
        {"attn1.to_k.bias", "attn.qkv.bias.1"},
        {"attn1.to_v.weight", "attn.qkv.weight.2"},
        {"attn1.to_v.bias", "attn.qkv.bias.2"},
        {"attn2.to_v.weight", "cross_attn.kv_linear.weight.1"},
        {"attn2.to_v.bias", "cross_attn.kv_linear.bias.1"},
    };
    for (const auto& [key, value] : top) {
        if (starts_with(name, key)) {
            return value + name.substr(key.size());
        }
    }
    // This must be a whole-name comparison: each block may have a table of the same name, which
    // arrives with its block prefix and is handled at the end of the function.
    if (name == "scale_shift_table") {
        return "final_layer.scale_shift_table";
    }
    static const std::string blocks = "transformer_blocks.";
    if (!starts_with(name, blocks)) {
        return name;
    }
    // The search starts behind the prefix, so it finds the dot that closes the block index. A name
    // such as "transformer_blocks.3" has none and is returned unchanged.
    const size_t dot = name.find('.', blocks.size());
    if (dot == std::string::npos) {
        return name;
    }
    // The index is copied as text, which leaves the number of blocks unlimited, unlike the tables
    // generated for a fixed count.
    const std::string prefix = "blocks." + name.substr(blocks.size(), dot - blocks.size()) + ".";
    const std::string part   = name.substr(dot + 1);
    for (const auto& [key, value] : block) {
        if (starts_with(part, key)) {
            return prefix + value + part.substr(key.size());
        }
    }
    for (const auto& [key, value] : slices) {
        // The key must end the name or be followed by a dot. Any further suffix is thus kept after
        // the slice number, and a longer word that merely begins with "weight" is not taken for
        // it.
        if (part == key || starts_with(part, key + ".")) {
            return prefix + value + part.substr(key.size());
        }
    }
    // A block parameter without a row still gets the new block prefix:
    // "transformer_blocks.5.scale_shift_table" becomes "blocks.5.scale_shift_table".
    return prefix + part;
}

// ---- Hunyuan Video ----------------------------------------------------------------------------

const PrefixTable& hunyuan_video_prefix_table() {
    // Builds 768 entries: 14 for each of 54 double blocks and 12 for the embedders. Insertion
    // order has no influence, as the map sorts its keys. Most keys stop at the module, but those
    // of the norms include "weight", because there the parameter itself is renamed:
    // "double_blocks.12.img_attn_q_norm.weight" becomes
    // "double_blocks.12.img_attn.norm.query_norm.scale".
    static const PrefixTable table = [] {
        PrefixTable t;
        const std::pair<const char*, const char*> block[] = {
            {"img_mod.linear", "img_mod.lin"},
            {"txt_mod.linear", "txt_mod.lin"},
            {"img_attn_qkv", "img_attn.qkv"},
            {"txt_attn_qkv", "txt_attn.qkv"},
            {"img_attn_q_norm.weight", "img_attn.norm.query_norm.scale"},
            {"img_attn_k_norm.weight", "img_attn.norm.key_norm.scale"},
            {"txt_attn_q_norm.weight", "txt_attn.norm.query_norm.scale"},
            {"txt_attn_k_norm.weight", "txt_attn.norm.key_norm.scale"},
            {"img_mlp.fc1", "img_mlp.0"},
            {"img_mlp.fc2", "img_mlp.2"},
            {"txt_mlp.fc1", "txt_mlp.0"},
            {"txt_mlp.fc2", "txt_mlp.2"},
            {"img_attn_proj", "img_attn.proj"},
            {"txt_attn_proj", "txt_attn.proj"},
        };
        for (int i = 0; i < 54; i++) {
            const std::string prefix = "double_blocks." + std::to_string(i) + ".";
            for (const auto& [key, value] : block) {
                t.emplace(prefix + key, prefix + value);
            }
        }
        // These modules sit outside the blocks. Positions 0 and 2 of a sequential module, or
        // linear_1 and linear_2, become in_layer and out_layer.
        const std::pair<const char*, const char*> embedders[] = {
            {"time_in.mlp.0", "time_in.in_layer"},
            {"time_in.mlp.2", "time_in.out_layer"},
            {"time_r_in.mlp.0", "time_r_in.in_layer"},
            {"time_r_in.mlp.2", "time_r_in.out_layer"},
            {"vector_in.mlp.0", "vector_in.in_layer"},
            {"vector_in.mlp.2", "vector_in.out_layer"},
            {"guidance_in.mlp.0", "guidance_in.in_layer"},
            {"guidance_in.mlp.2", "guidance_in.out_layer"},
            {"txt_in.c_embedder.linear_1", "txt_in.c_embedder.in_layer"},
            {"txt_in.c_embedder.linear_2", "txt_in.c_embedder.out_layer"},
            {"txt_in.t_embedder.mlp.0", "txt_in.t_embedder.in_layer"},
            {"txt_in.t_embedder.mlp.2", "txt_in.t_embedder.out_layer"},
        };
        for (const auto& [key, value] : embedders) {
            t.emplace(key, value);
        }
        return t;
    }();
    return table;
}

std::string convert_hunyuan_video_to_original_flux(std::string name) {
    // Catches the same spellings wherever they occur, for names the prefix table has no entry for.
    // "single_blocks.4.modulation.linear.weight", for instance, becomes
    // "single_blocks.4.modulation.lin.weight" here alone.
    static const NamePairs substitutions = {
        {"_attn_qkv.", "_attn.qkv."},
        {"_attn_proj.", "_attn.proj."},
        {"mlp.fc1.", "mlp.0."},
        {"mlp.fc2.", "mlp.2."},
        {".modulation.linear.", ".modulation.lin."},
    };
    // The table goes first. Its results contain none of the substitution keys, so a name it has
    // rewritten is not altered again by the second pass.
    replace_with_prefix_map(name, hunyuan_video_prefix_table());
    replace_with_name_map(name, substitutions);
    return name;
}

// ---- Z-Image, LLaDA-Image, Ming-Image, Anima ----------------------------------------------------

const NamePairs& z_image_name_table() {
    // Holds 309 rows: 3 for the embedders and final layer, and 9 for each of 34 blocks. The "2-1"
    // and "16-1" embedders share one internal name, so the result no longer tells which of them
    // was stored.
    static const NamePairs table = [] {
        NamePairs t = {
            {"all_x_embedder.2-1.", "x_embedder."},
            {"all_final_layer.2-1.", "final_layer."},
            {"all_x_embedder.16-1.", "x_embedder."},
        };
        // Query, key and value become slices of one qkv tensor, so their keys run through "weight"
        // or "bias" to let the number follow. The norms and the output layer need no number and
        // end at the module's dot.
        const std::pair<const char*, const char*> rows[] = {
            {"attention.norm_q.", "attention.q_norm."},
            {"attention.norm_k.", "attention.k_norm."},
            {"attention.to_out.0.", "attention.out."},
            {"attention.to_q.weight", "attention.qkv.weight"},
            {"attention.to_q.bias", "attention.qkv.bias"},
            {"attention.to_k.weight", "attention.qkv.weight.1"},
            {"attention.to_k.bias", "attention.qkv.bias.1"},
            {"attention.to_v.weight", "attention.qkv.weight.2"},
            {"attention.to_v.bias", "attention.qkv.bias.2"},
        };
        // Each count is the number of blocks covered in its group.
        // "layers.29.attention.to_v.weight" becomes "layers.29.attention.qkv.weight.2", but a name
        // under "layers.30." has no row and stays as it is.
        const std::pair<const char*, int> groups[] = {{"noise_refiner.", 2}, {"context_refiner.", 2}, {"layers.", 30}};
        for (const auto& [group, count] : groups) {
            for (int i = 0; i < count; i++) {
                const std::string prefix = group + std::to_string(i) + ".";
                for (const auto& [key, value] : rows) {
                    t.emplace_back(prefix + key, prefix + value);
                }
            }
        }
        return t;
    }();
    return table;
}

std::string convert_diffusers_dit_to_original_lumina2(std::string name) {
    replace_with_prefix_map(name, z_image_name_table());
    return name;
}

// Differs from the Z-Image conversion in its "1-1" keys and in having no attention rows, so names
// inside the blocks pass through untouched.
std::string convert_diffusers_dit_to_original_llada_image(std::string name) {
    static const NamePairs table = {{"all_x_embedder.1-1.", "x_embedder."}, {"all_final_layer.1-1.", "final_layer."}};
    replace_with_prefix_map(name, table);
    return name;
}

// The attention keys are searched for anywhere in the name, so no block count is needed. Query,
// key and value have no rows here and keep their separate names instead of becoming slices.
std::string convert_ming_image_dit_name(std::string name) {
    static const NamePairs map = {
        {"all_x_embedder.2-1.", "x_embedder."},
        {"all_final_layer.2-1.", "final_layer."},
        {"attention.norm_q.", "attention.q_norm."},
        {"attention.norm_k.", "attention.k_norm."},
    };
    replace_with_name_map(name, map);
    return name;
}

// Adds the prefix when it is absent, so a second conversion changes nothing. An empty name becomes
// "net.".
std::string convert_other_dit_to_original_anima(std::string name) {
    return starts_with(name, "net.") ? name : "net." + name;
}

// ---- Krea2, the ZoduRuv-U3 family, Flux.3, MOSS-Image, Fibo-2.0 ---------------------------------

std::string convert_diffusers_dit_to_original_krea2(std::string name) {
    // At most one of these applies, at the start of the name. The positions in "txtmlp." are 1 and
    // 3 for the linear layers; position 0 is the norm, which the second table renames.
    static const NamePairs prefixes = {
        {"img_in.", "first."},
        {"time_embed.linear_1.", "tmlp.0."},
        {"time_embed.linear_2.", "tmlp.2."},
        {"time_mod_proj.", "tproj.1."},
        {"txt_in.linear_1.", "txtmlp.1."},
        {"txt_in.linear_2.", "txtmlp.3."},
        {"text_fusion.", "txtfusion."},
        {"transformer_blocks.", "blocks."},
        {"final_layer.", "last."},
    };
    // The row with "to_out.0." has to precede the one with "to_out.", otherwise
    // "attn.to_out.0.weight" would end as "attn.wo.0.weight". Both stored spellings arrive at
    // "attn.wo.".
    static const NamePairs map = {
        {"attn.to_out.0.", "attn.wo."},
        {"attn.to_out.", "attn.wo."},
        {"attn.to_gate.", "attn.gate."},
        {"attn.to_q.", "attn.wq."},
        {"attn.to_k.", "attn.wk."},
        {"attn.to_v.", "attn.wv."},
        {"ff.gate.", "mlp.gate."},
        {"ff.up.", "mlp.up."},
        {"ff.down.", "mlp.down."},
        {"txt_in.norm.", "txtmlp.0."},
        {"last.norm.weight", "last.norm.scale"},
        {"last.modulation.weight", "last.modulation.lin"},
    };
    // The prefixes must be rewritten first, because the last two rows of the second table look for
    // "last.", which this step produces: "final_layer.norm.weight" becomes "last.norm.weight" and
    // then "last.norm.scale". In the reverse order it would stop at "last.norm.weight".
    replace_with_prefix_map(name, prefixes);
    replace_with_name_map(name, map);
    return name;
}

std::string convert_diffusers_dit_to_original_minimax_h3(std::string name) {
    static const NamePairs prefixes = {
        {"transformer_blocks.", "blocks."},
        {"token_refiner.refiner_blocks.", "token_refiner.blocks."},
    };
    // Query, key and value become slices of a fused matrix, and just their weights have rows; a
    // bias would keep its stored attention name. "token_refiner.refiner_blocks.1.attn.to_k.weight"
    // becomes "token_refiner.blocks.1.attn.qkv_proj.weight.1".
    static const NamePairs map = {
        {".attn.to_q.weight", ".attn.qkv_proj.weight"},
        {".attn.to_k.weight", ".attn.qkv_proj.weight.1"},
        {".attn.to_v.weight", ".attn.qkv_proj.weight.2"},
        {".attn.to_out.0.", ".attn.out_proj."},
        {".ff.net.0.proj.", ".mlp.fc1."},
        {".ff.net.2.", ".mlp.fc2."},
    };
    replace_with_prefix_map(name, prefixes);
    replace_with_name_map(name, map);
    return name;
}

std::string convert_diffusers_dit_to_original_flux3(std::string name) {
    // Matching at the start of the name matters for "mode_blocks.": a name already under
    // "content_mode_blocks." contains that text too, and a search anywhere would give it a second
    // "content_".
    static const NamePairs prefixes = {
        {"single_transformer_blocks.", "single_blocks."},
        {"mode_blocks.", "content_mode_blocks."},
    };
    // Query, key and value stay separate tensors here, and the "attn" or "ff" level disappears
    // from the path: "single_transformer_blocks.3.attn.to_q.weight" becomes
    // "single_blocks.3.q_proj.weight". These rows run whether or not a prefix matched.
    static const NamePairs map = {
        {".attn.to_q.", ".q_proj."},
        {".attn.to_k.", ".k_proj."},
        {".attn.to_v.", ".v_proj."},
        {".attn.to_out.0.", ".attn_out."},
        {".ff.linear_in.", ".mlp_in."},
        {".ff.linear_out.", ".mlp_out."},
    };
    replace_with_prefix_map(name, prefixes);
    replace_with_name_map(name, map);
    return name;
}

// The three matrices become slices 0, 1 and 2 of one qkv weight, slice 0 without a number. The
// written ".proj.qkv.weight" matches none of the keys, so later rows leave it alone.
std::string convert_moss_image_dit_name(std::string name) {
    static const NamePairs map = {
        {".proj.q.weight", ".proj.qkv.weight"},
        {".proj.k.weight", ".proj.qkv.weight.1"},
        {".proj.v.weight", ".proj.qkv.weight.2"},
    };
    replace_with_name_map(name, map);
    return name;
}

// For the norms and the output layer this goes the opposite way from the Z-Image table: q_norm
// becomes norm_q, and out becomes to_out.0. The leading dot in ".attention." keeps the first three
// rows off "cross_attention" and "self_attention", whose output weights have rows of their own.
// Those two keys include "weight", so a name that already has "to_out.0.weight" does not gain
// another ".0".
std::string convert_fibo2_dit_name(std::string name) {
    static const NamePairs map = {
        {".attention.q_norm.", ".attention.norm_q."},
        {".attention.k_norm.", ".attention.norm_k."},
        {".attention.out.", ".attention.to_out.0."},
        {".cross_attention.to_out.weight", ".cross_attention.to_out.0.weight"},
        {".self_attention.to_out.weight", ".self_attention.to_out.0.weight"},
    };
    replace_with_name_map(name, map);
    return name;
}
