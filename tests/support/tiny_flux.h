// The network override a tiny Flux-type set of scripts/make_tiny_models.py
// ("flux" and the families on its transformer) is loaded with: the
// approximator's narrow inner width (unused by plain Flux) and the set's own
// T5 tokenizer in place of the built-in one.
#pragma once

#include <string>

#include "model/diffusion/flux/flux_config.h"
#include "support/capture.h"
#include "support/network_override.h"

namespace vx_test {

// For the "flux" key, over the set's folder `dir`.
inline vx::NetworkOverride tiny_flux_override(const std::string& dir) {
    return vx::NetworkOverride{Flux::FluxFixedWidths{32}, read_file(dir + "/tiny-t5-tokenizer.json")};
}

} // namespace vx_test
