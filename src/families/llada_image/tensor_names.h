// Tensor names of the LLaDA-Image files: the transformer's stored names. The
// family's records point their tensor-name rules at these
// (families/llada_image/tensor_names.cpp).
#pragma once

#include <string>

#include "name_conversion/name_conversion.h"

namespace LLaDAImage {

// The stored names of the transformer (without "model.diffusion_model.") to
// the internal ones; other names come back unchanged.
std::string convert_dit_name(std::string name);

} // namespace LLaDAImage
