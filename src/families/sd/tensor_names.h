// Tensor names of the SD family's files: the diffusers names of the SD 1.x /
// 2.x and SDXL UNets and of the SDXL ControlNet. The family's records point
// their tensor-name rules at these (families/sd/tensor_names.cpp).
#pragma once

#include <string>

#include "name_conversion/name_conversion.h"

namespace SD {

// The diffusers names of the SD 1.x / 2.x UNet (without
// "model.diffusion_model.") to the canonical ones; other names come back
// unchanged.
std::string convert_unet_name(std::string name);
// The same for the SDXL UNet.
std::string convert_sdxl_unet_name(std::string name);
// The diffusers names of the SDXL ControlNet (without "control_model."), those
// under its top-level prefixes (controlnet_cond_embedding., down_blocks., ...),
// to the canonical ones; other names come back unchanged.
std::string convert_sdxl_controlnet_name(std::string name);

// Layer-prefix rows of a UNet (diffusers prefix, canonical prefix), in the
// order the converter applies them; `sdxl` selects the SDXL layout.
const NamePairs& unet_layer_prefix_table(bool sdxl);

} // namespace SD
