// Tensor names of the Hunyuan Video files: the transformer's original names to
// the Flux-style ones its blocks register. The family's records point their
// tensor-name rules at these (families/hunyuan_video/tensor_names.cpp).
#pragma once

#include <string>

#include "name_conversion/name_conversion.h"

namespace HunyuanVideo {

// The stored names of the transformer (without "model.diffusion_model.") to
// the internal ones; other names come back unchanged.
std::string convert_dit_name(std::string name);
// Its prefix table (stored prefix, internal prefix).
const PrefixTable& dit_prefix_table();

} // namespace HunyuanVideo
