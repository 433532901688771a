/*
 * Renames the MMDiT's diffusers tensors by looking them up in one generated table of name pairs.
 * The table is built on first use from three parts: the embedders, a row list repeated for each
 * transformer block, and the output layers. Separate query, key and value tensors all map to one
 * fused qkv name and are told apart by a suffix, so code that joins the slices depends on that
 * numbering.
 */
#include "families/sd3/tensor_names.h"

#include <string>
#include <utility>

namespace SD3 {

namespace {

// Fused query/key/value slices: the first keeps the bare name, the others
// take ".1" and ".2" after ".weight" or ".bias".
std::string slice_suffix(int slice) { return slice == 0 ? std::string() : "." + std::to_string(slice); }

} // namespace

// The static is filled by a lambda that runs once, and later calls return the same table.
const NamePairs& dit_name_table() {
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
        // One tensor group inside a block, without the block prefix and the weight or bias ending.
        // slice is the place in a fused qkv tensor, and 0 also serves tensors that are not fused.
        struct Row {
            const char* diffusers;
            const char* internal;
            bool has_bias;
            int slice;
        };
        // Plain names belong to the image side (x_block), while the add_, added_ and _context ones
        // belong to the text side (context_block). Query, key and value must keep slices 0, 1 and
        // 2, as they share one target name.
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
        // Covers blocks 0 to 37; a name from block 38 on finds no row and stays unchanged. The dot
        // after the index keeps block 1 apart from block 11.
        for (int i = 0; i < 38; i++) {
            const std::string from = "transformer_blocks." + std::to_string(i) + ".";
            const std::string to   = "joint_blocks." + std::to_string(i) + ".";
            for (const Row& row : rows) {
                for (const char* ending : {"weight", "bias"}) {
                    // The query and key norms have no bias, so they yield a weight row alone. A
                    // block gets 50 rows: 22 entries with both endings and 6 with one.
                    if (std::string(ending) == "bias" && !row.has_bias) {
                        continue;
                    }
                    // The slice suffix comes after the ending: transformer_blocks.5.attn.to_k.bias
                    // becomes joint_blocks.5.x_block.attn.qkv.bias.1, while to_q.bias ends in
                    // plain qkv.bias.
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

// Converting a name twice does no harm, since none of the internal names begins with a key of the
// table. A new row must keep that true, and its key must not be the start of another key.
std::string convert_dit_name(std::string name) {
    replace_with_prefix_map(name, dit_name_table()); // no key starts another: one match at most
    return name;
}

} // namespace SD3
