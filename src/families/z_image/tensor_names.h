// Tensor names of the Z-Image files (and of Z-Image L2P's, whose network is
// built on it): the transformer's diffusers names. The family's records point
// their tensor-name rules at these (families/z_image/tensor_names.cpp).
#pragma once

#include <string>

#include "name_conversion/name_conversion.h"

namespace ZImage {

// The diffusers names of the transformer (without "model.diffusion_model.")
// to the internal ones; other names come back unchanged.
std::string convert_dit_name(std::string name);
// Its table (diffusers prefix, internal prefix) in its generated order.
const NamePairs& dit_name_table();

} // namespace ZImage
