/*
 * Renames the diffusers tensor names of the transformer to the internal ones through a prefix
 * table. The table is built on first use by crossing nine attention rows with 34 numbered blocks,
 * and convert_dit_name runs one name through it.
 */
#include "families/z_image/tensor_names.h"

#include <string>
#include <utility>

namespace ZImage {

const NamePairs& dit_name_table() {
    static const NamePairs table = [] {
        NamePairs t = {
            {"all_x_embedder.2-1.", "x_embedder."},
            {"all_final_layer.2-1.", "final_layer."},
            {"all_x_embedder.16-1.", "x_embedder."},
        };
        // Separate query, key and value tensors become pieces of one fused qkv tensor: no suffix
        // for the first, then .1 and .2. The numbers give the order in which the pieces are
        // joined.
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
        const std::pair<const char*, int> groups[] = {{"noise_refiner.", 2}, {"context_refiner.", 2}, {"layers.", 30}};
        for (const auto& [group, count] : groups) {
            for (int i = 0; i < count; i++) {
                // The dot after the index keeps layers.1 apart from layers.10. For example
                // layers.3.attention.to_k.weight becomes layers.3.attention.qkv.weight.1.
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

std::string convert_dit_name(std::string name) {
    replace_with_prefix_map(name, dit_name_table());
    return name;
}

} // namespace ZImage
