// Tensor names of the Wan 2.1-type causal video autoencoder, which several
// families build (use_wan_autoencoder in families/model_families.h): the
// diffusers names of its files to the internal ones
// (families/wan/tensor_names.cpp).
#pragma once

#include <string>

#include "name_conversion/name_conversion.h"

namespace WAN {

// Names without "first_stage_model."; other names come back unchanged.
std::string convert_autoencoder_name(std::string name);
// The same for files that name the nested layout (each level holding its own
// residual and resampling blocks).
std::string convert_nested_autoencoder_name(std::string name);

} // namespace WAN
