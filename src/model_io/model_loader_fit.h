// Automatic fitting from a model loader's catalogue: the weight bytes of each
// model component at the types the load will give them, handed to the device
// choice of core/execution/backend_fit.
#pragma once

#include <string>
#include <vector>

#include "core/execution/backend_fit.h"
#include "ggml.h"

class ModelLoader;

namespace vx {
namespace backend_fit {

// Every catalogue tensor with the bytes it occupies once loaded: its target
// type when one is set, else `wtype` when the load converts it to that type
// (GGML_TYPE_COUNT: no conversion), else its stored type; 64 bytes of slack
// each, saturating instead of overflowing.
std::vector<WeightSize> catalogue_weight_sizes(const ModelLoader& model_loader, ggml_type wtype);

// derive_backend_specs over the loader's catalogue measured at `wtype`.
bool derive_backend_specs(const ModelLoader& model_loader, ggml_type wtype,
                          vx::ggml_graph_cut::MaxVramAssignment& max_vram, std::string& backend_spec,
                          std::string& params_backend_spec);

} // namespace backend_fit
} // namespace vx
