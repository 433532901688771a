// Tensor names of the Wan files: the causal video autoencoder's diffusers
// names. The family's records point their tensor-name rules at these, and so
// do the records of the families whose files store the same autoencoder
// (families/wan/tensor_names.cpp).
#pragma once

#include <string>

#include "name_conversion/name_conversion.h"

namespace WAN {

// The diffusers names of the autoencoder (without the first-stage prefix) to
// the internal ones: the flat layout, whose encoder lists its residual and
// down-sampling blocks in one row; other names come back unchanged.
std::string convert_vae_name(std::string name);
// The same for the nested layout (Qwen Image 2.1's files), where every level
// holds its own residual and resampling blocks.
std::string convert_nested_vae_name(std::string name);

} // namespace WAN
