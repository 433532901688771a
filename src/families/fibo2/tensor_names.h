// Tensor names of the Fibo-2.0 files: the transformer's stored names. The
// family's records point their tensor-name rules at these
// (families/fibo2/tensor_names.cpp).
#pragma once

#include <string>

#include "name_conversion/name_conversion.h"

namespace Fibo2 {

// The stored names of the transformer (without "model.diffusion_model.") to
// the internal ones; other names come back unchanged.
std::string convert_dit_name(std::string name);

} // namespace Fibo2
