/*
 * Rewrites the attention parts of stored Fibo-2.0 transformer names to the internal spelling
 * through a fixed substitution list.
 */
#include "families/fibo2/tensor_names.h"

#include <string>

namespace Fibo2 {

std::string convert_dit_name(std::string name) {
    // The to_out keys include "weight", so a name already in the ".to_out.0.weight" form does not
    // match again.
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

} // namespace Fibo2
