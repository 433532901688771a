// Flux transformer names: the diffusers layout (transformer_blocks.,
// single_transformer_blocks., x_embedder, norm_out.linear, ...) to the names
// the Flux-family blocks register (double_blocks., single_blocks., img_in,
// final_layer.adaLN_modulation.1, ...). The separate query, key and value
// projections (and the single-stream MLP input) become numbered parts of one
// fused parameter: the first piece keeps the parameter's name, the following
// ones get ".1", ".2", ".3".
//
// Every key is a whole parameter name ending in ".weight" or ".bias" and no
// key is a prefix of another, so at most one key starts a name; the rest of
// the name after the key (adapter tails such as ".lora_up") is kept.
#include "families/flux/tensor_names.h"

#include <string>
#include <string_view>
#include <unordered_map>

namespace Flux {

namespace {

// Converts diffusers transformer names by looking up whole parameter names instead of running
// substitutions. The first use expands short row lists over the block numbers into one flat table
// and indexes it by key; after that the table is only read. A conversion finds the key that starts
// the name, swaps it for the internal name and appends whatever followed.
constexpr int kDoubleBlocks = 19;
// These counts bound the table: single block numbers run from 0 to 37, and a name with a higher
// number finds no entry and comes back unchanged.
constexpr int kSingleBlocks = 38;

// The index does not own its keys. Its views point at the strings held in entries, so entries must
// not change once indexed, and a copied table would still have views into the original.
struct FluxTable {
    NamePairs entries;                                  // insertion order
    std::unordered_map<std::string_view, size_t> index; // key -> entry; views into `entries`
};

// Expands the row lists into 1316 entries: 20 embedder rows, 19 double blocks with 32 + 4 rows, 38
// single blocks with 14 + 2 rows, and 4 rows for the final layer. An initializer_list does not own
// its rows, so the lists stay named locals until they have been added.
FluxTable build_flux_table() {
    using Rows = std::initializer_list<std::pair<const char*, const char*>>;
    // The timestep embedder appears under two parents, time_embed and time_text_embed, that lead
    // to the same internal names. The table therefore cannot be inverted into a unique diffusers
    // name.
    const Rows embedders = {
        {"time_embed.timestep_embedder.linear_1.weight", "time_in.in_layer.weight"},
        {"time_embed.timestep_embedder.linear_1.bias", "time_in.in_layer.bias"},
        {"time_embed.timestep_embedder.linear_2.weight", "time_in.out_layer.weight"},
        {"time_embed.timestep_embedder.linear_2.bias", "time_in.out_layer.bias"},
        {"time_text_embed.timestep_embedder.linear_1.weight", "time_in.in_layer.weight"},
        {"time_text_embed.timestep_embedder.linear_1.bias", "time_in.in_layer.bias"},
        {"time_text_embed.timestep_embedder.linear_2.weight", "time_in.out_layer.weight"},
        {"time_text_embed.timestep_embedder.linear_2.bias", "time_in.out_layer.bias"},
        {"time_text_embed.text_embedder.linear_1.weight", "vector_in.in_layer.weight"},
        {"time_text_embed.text_embedder.linear_1.bias", "vector_in.in_layer.bias"},
        {"time_text_embed.text_embedder.linear_2.weight", "vector_in.out_layer.weight"},
        {"time_text_embed.text_embedder.linear_2.bias", "vector_in.out_layer.bias"},
        {"time_text_embed.guidance_embedder.linear_1.weight", "guidance_in.in_layer.weight"},
        {"time_text_embed.guidance_embedder.linear_1.bias", "guidance_in.in_layer.bias"},
        {"time_text_embed.guidance_embedder.linear_2.weight", "guidance_in.out_layer.weight"},
        {"time_text_embed.guidance_embedder.linear_2.bias", "guidance_in.out_layer.bias"},
        {"context_embedder.weight", "txt_in.weight"},
        {"context_embedder.bias", "txt_in.bias"},
        {"x_embedder.weight", "img_in.weight"},
        {"x_embedder.bias", "img_in.bias"},
    };
    // The "proj_out" keys also occur among the single-stream rows, but there they follow a block
    // prefix. Since a key must match from the start of the name, the two never collide.
    const Rows final_layer = {
        {"proj_out.weight", "final_layer.linear.weight"},
        {"proj_out.bias", "final_layer.linear.bias"},
        {"norm_out.linear.weight", "final_layer.adaLN_modulation.1.weight"},
        {"norm_out.linear.bias", "final_layer.adaLN_modulation.1.bias"},
    };
    // Image and text streams each fuse three projections in the order query, key, value. For block
    // 3, "transformer_blocks.3.attn.to_k.weight" becomes "double_blocks.3.img_attn.qkv.weight.1",
    // and add_k_proj goes to txt_attn in the same way.
    const Rows double_stream = {
        {"norm1.linear.weight", "img_mod.lin.weight"},
        {"norm1.linear.bias", "img_mod.lin.bias"},
        {"norm1_context.linear.weight", "txt_mod.lin.weight"},
        {"norm1_context.linear.bias", "txt_mod.lin.bias"},
        {"attn.to_q.weight", "img_attn.qkv.weight"},
        {"attn.to_q.bias", "img_attn.qkv.bias"},
        {"attn.to_k.weight", "img_attn.qkv.weight.1"},
        {"attn.to_k.bias", "img_attn.qkv.bias.1"},
        {"attn.to_v.weight", "img_attn.qkv.weight.2"},
        {"attn.to_v.bias", "img_attn.qkv.bias.2"},
        {"attn.add_q_proj.weight", "txt_attn.qkv.weight"},
        {"attn.add_q_proj.bias", "txt_attn.qkv.bias"},
        {"attn.add_k_proj.weight", "txt_attn.qkv.weight.1"},
        {"attn.add_k_proj.bias", "txt_attn.qkv.bias.1"},
        {"attn.add_v_proj.weight", "txt_attn.qkv.weight.2"},
        {"attn.add_v_proj.bias", "txt_attn.qkv.bias.2"},
        {"attn.norm_q.weight", "img_attn.norm.query_norm.scale"},
        {"attn.norm_k.weight", "img_attn.norm.key_norm.scale"},
        {"attn.norm_added_q.weight", "txt_attn.norm.query_norm.scale"},
        {"attn.norm_added_k.weight", "txt_attn.norm.key_norm.scale"},
        {"ff.net.0.proj.weight", "img_mlp.0.weight"},
        {"ff.net.0.proj.bias", "img_mlp.0.bias"},
        {"ff.net.2.weight", "img_mlp.2.weight"},
        {"ff.net.2.bias", "img_mlp.2.bias"},
        {"ff_context.net.0.proj.weight", "txt_mlp.0.weight"},
        {"ff_context.net.0.proj.bias", "txt_mlp.0.bias"},
        {"ff_context.net.2.weight", "txt_mlp.2.weight"},
        {"ff_context.net.2.bias", "txt_mlp.2.bias"},
        {"attn.to_out.0.weight", "img_attn.proj.weight"},
        {"attn.to_out.0.bias", "img_attn.proj.bias"},
        {"attn.to_add_out.weight", "txt_attn.proj.weight"},
        {"attn.to_add_out.bias", "txt_attn.proj.bias"},
    };
    // For files already in the internal layout whose norms end in ".weight" instead of ".scale".
    // These rows are added with the internal prefix on both sides.
    const Rows double_norms = {
        {"img_attn.norm.query_norm.weight", "img_attn.norm.query_norm.scale"},
        {"img_attn.norm.key_norm.weight", "img_attn.norm.key_norm.scale"},
        {"txt_attn.norm.query_norm.weight", "txt_attn.norm.query_norm.scale"},
        {"txt_attn.norm.key_norm.weight", "txt_attn.norm.key_norm.scale"},
    };
    // Here linear1 fuses four pieces, the MLP input being the last:
    // "single_transformer_blocks.7.proj_mlp.weight" becomes "single_blocks.7.linear1.weight.3".
    // The part numbers fix the order of the pieces, so they must agree with the layout of the
    // fused parameter.
    const Rows single_stream = {
        {"norm.linear.weight", "modulation.lin.weight"},
        {"norm.linear.bias", "modulation.lin.bias"},
        {"attn.to_q.weight", "linear1.weight"},
        {"attn.to_q.bias", "linear1.bias"},
        {"attn.to_k.weight", "linear1.weight.1"},
        {"attn.to_k.bias", "linear1.bias.1"},
        {"attn.to_v.weight", "linear1.weight.2"},
        {"attn.to_v.bias", "linear1.bias.2"},
        {"proj_mlp.weight", "linear1.weight.3"},
        {"proj_mlp.bias", "linear1.bias.3"},
        {"attn.norm_q.weight", "norm.query_norm.scale"},
        {"attn.norm_k.weight", "norm.key_norm.scale"},
        {"proj_out.weight", "linear2.weight"},
        {"proj_out.bias", "linear2.bias"},
    };
    const Rows single_norms = {
        {"norm.query_norm.weight", "norm.query_norm.scale"},
        {"norm.key_norm.weight", "norm.key_norm.scale"},
    };

    FluxTable t;
    auto add = [&t](const std::string& key_prefix, const std::string& value_prefix, const Rows& rows) {
        for (const auto& [key, value] : rows) {
            t.entries.emplace_back(key_prefix + key, value_prefix + value);
        }
    };
    add("", "", embedders);
    for (int i = 0; i < kDoubleBlocks; i++) {
        const std::string internal = "double_blocks." + std::to_string(i) + ".";
        add("transformer_blocks." + std::to_string(i) + ".", internal, double_stream);
        add(internal, internal, double_norms);
    }
    for (int i = 0; i < kSingleBlocks; i++) {
        const std::string internal = "single_blocks." + std::to_string(i) + ".";
        add("single_transformer_blocks." + std::to_string(i) + ".", internal, single_stream);
        add(internal, internal, single_norms);
    }
    add("", "", final_layer);

    // Indexing waits until the last row is in: growing entries could move its strings and leave
    // the views dangling. If a key occurred twice, emplace would keep the first entry.
    t.index.reserve(t.entries.size());
    for (size_t e = 0; e < t.entries.size(); e++) {
        t.index.emplace(std::string_view(t.entries[e].first), e);
    }
    return t;
}

// Built on the first call, with initialisation that C++ makes thread-safe, and shared by lookups
// and dit_name_table, so references into it stay valid after the call.
const FluxTable& flux_table() {
    static const FluxTable table = build_flux_table();
    return table;
}

// The entry whose key starts `name`, or null. Every key ends in ".weight" or
// ".bias", so the only candidates are the name's prefixes that end in one.
const std::pair<std::string, std::string>* find_flux_key(const std::string& name, const FluxTable& t) {
    // A name can contain an ending more than once, as in "x_embedder.weight.lora_up.weight", so
    // each occurrence is tried from the left. The first hit can be returned at once because no key
    // is a prefix of another.
    for (const std::string_view ending : {std::string_view(".weight"), std::string_view(".bias")}) {
        for (size_t pos = name.find(ending); pos != std::string::npos; pos = name.find(ending, pos + 1)) {
            // The view covers the name up to and including the ending, so a lookup copies no text.
            auto found = t.index.find(std::string_view(name.data(), pos + ending.size()));
            if (found != t.index.end()) {
                return &t.entries[found->second];
            }
        }
    }
    return nullptr;
}

} // namespace

const NamePairs& dit_name_table() { return flux_table().entries; }

// Matching starts at the first character, so a name that still carries "model.diffusion_model." is
// returned unchanged.
std::string convert_dit_name(std::string name) {
    const auto* entry = find_flux_key(name, flux_table());
    if (entry == nullptr) {
        return name;
    }
    // Only the key is replaced: "x_embedder.weight.lora_up" becomes "img_in.weight.lora_up".
    return entry->second + name.substr(entry->first.size());
}

} // namespace Flux
