// Tensor names of the MOSS-Image files: the transformer's stored names and the
// LLM text encoder's linear-attention layers. The family's records point their
// tensor-name rules at these (families/moss_image/tensor_names.cpp).
#pragma once

#include <string>

#include "name_conversion/name_conversion.h"

namespace MOSSImage {

// The stored names of the transformer (without "model.diffusion_model.") to
// the internal ones; other names come back unchanged.
std::string convert_dit_name(std::string name);
// The stored names of its text encoders (without "text_encoders."): those of
// the LLM's layers ("llm.blk.") with their linear-attention parts to the
// internal ones, before the shared LLM rules; other names come back unchanged.
std::string convert_text_encoder_name(std::string name);

} // namespace MOSSImage
