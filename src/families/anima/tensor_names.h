// Tensor names of the Anima files: the transformer's stored names. The family's
// records point their tensor-name rules at these
// (families/anima/tensor_names.cpp).
#pragma once

#include <string>

#include "name_conversion/name_conversion.h"

namespace Anima {

// The stored names of the transformer (without "model.diffusion_model.") to
// the internal ones, which sit under "net."; names already there come back
// unchanged.
std::string convert_dit_name(std::string name);

} // namespace Anima
