// Tensor names of the SD3 files: the MMDiT's diffusers names. The family's
// records point their tensor-name rules at these
// (families/sd3/tensor_names.cpp).
#pragma once

#include <string>

#include "name_conversion/name_conversion.h"

namespace SD3 {

// The diffusers names of the MMDiT (without "model.diffusion_model.") to the
// internal ones; other names come back unchanged.
std::string convert_dit_name(std::string name);
// Its table (diffusers name, internal name) in its generated order.
const NamePairs& dit_name_table();

} // namespace SD3
