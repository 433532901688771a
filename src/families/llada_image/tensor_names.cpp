/*
 * Renames two stored transformer prefixes to the internal ones: all_x_embedder.1-1.proj.weight
 * becomes x_embedder.proj.weight, for example.
 */
#include "families/llada_image/tensor_names.h"

#include <string>

namespace LLaDAImage {

std::string convert_dit_name(std::string name) {
    static const NamePairs table = {{"all_x_embedder.1-1.", "x_embedder."}, {"all_final_layer.1-1.", "final_layer."}};
    replace_with_prefix_map(name, table);
    return name;
}

} // namespace LLaDAImage
