// Tensor names of the Flux.3 files: the transformer's diffusers names. The
// family's records point their tensor-name rules at these
// (families/flux3/tensor_names.cpp).
#pragma once

#include <string>

#include "name_conversion/name_conversion.h"

namespace Flux3 {

// The diffusers names of the transformer (without "model.diffusion_model.")
// to the internal ones; other names come back unchanged.
std::string convert_dit_name(std::string name);

} // namespace Flux3
