// Tensor names of the Flux files: the transformer's diffusers names. The
// family's records point their tensor-name rules at these, and so do the
// records of the families whose files store a transformer in the same layout
// (Flux.2, Longcat-Image) (families/flux/tensor_names.cpp).
#pragma once

#include <string>

#include "name_conversion/name_conversion.h"

namespace Flux {

// The diffusers names of the transformer (without "model.diffusion_model.")
// to the internal ones; other names come back unchanged.
std::string convert_dit_name(std::string name);
// Its table (diffusers name, internal name) in the order the entries were
// inserted.
const NamePairs& dit_name_table();

} // namespace Flux
