// Tensor names of the Ming-Image files: the transformer's and the LLM text
// encoder's stored names. The family's records point their tensor-name rules at
// these (families/ming_image/tensor_names.cpp).
#pragma once

#include <string>

#include "name_conversion/name_conversion.h"

namespace MingImage {

// The stored names of the transformer (without "model.diffusion_model.") to
// the internal ones; other names come back unchanged.
std::string convert_dit_name(std::string name);
// The stored names of its text encoders (without "text_encoders."): those of
// the LLM ("llm.") to the internal ones; other names come back unchanged.
std::string convert_text_encoder_name(std::string name);

} // namespace MingImage
