// IP-Adapter runner: image-prompt tokens for the diffusion network. What the
// engine registers and switches of it; the network itself joins this class.
#pragma once

#include <map>
#include <string>

#include "core/ggml_runner.h"

namespace IPAdapter {

class IPAdapterRunner : public GGMLRunner {
public:
    using GGMLRunner::GGMLRunner;

    // Every weight under `prefix` followed by its path.
    virtual void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string prefix) = 0;
};

} // namespace IPAdapter
