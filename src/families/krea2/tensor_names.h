// Tensor names of the Krea2 files: the transformer's diffusers names. The
// family's records point their tensor-name rules at these
// (families/krea2/tensor_names.cpp).
#pragma once

#include <string>

#include "name_conversion/name_conversion.h"

namespace Krea2 {

// The diffusers names of the transformer (without "model.diffusion_model.")
// to the internal ones; other names come back unchanged.
std::string convert_dit_name(std::string name);

} // namespace Krea2
