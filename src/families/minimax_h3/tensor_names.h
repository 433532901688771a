// Tensor names of the ZoduRuv-U3 group's files: the transformer's diffusers
// names. The family's records point their tensor-name rules at these
// (families/minimax_h3/tensor_names.cpp).
#pragma once

#include <string>

#include "name_conversion/name_conversion.h"

namespace MiniMaxH3 {

// The diffusers names of the transformer (without "model.diffusion_model.")
// to the internal ones; other names come back unchanged.
std::string convert_dit_name(std::string name);

// Its feed-forward input projections' LoRA up tensors: their files store the
// two halves of the gated projection's rows in the other order.
bool lora_up_halves_swapped(const std::string& name);

} // namespace MiniMaxH3
