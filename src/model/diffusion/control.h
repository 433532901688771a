// ControlNet runner: residuals for the UNet from a control image. What the
// engine registers and switches of it; the network itself joins this class.
#pragma once

#include <map>
#include <string>

#include "core/ggml_runner.h"

class ControlNet : public GGMLRunner {
public:
    using GGMLRunner::GGMLRunner;

    // The ControlNet block's weights under the runner's prefix.
    virtual void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) = 0;
};
