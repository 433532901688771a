// Z-Image diffusion runner. What the engine needs of its control branch,
// which lives inside the diffusion runner; the network itself joins this class.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "model/common/ggml_block.h"
#include "model/diffusion/model.h"

namespace ZImage {

class ZImageRunner : public DiffusionModelRunner {
public:
    using DiffusionModelRunner::DiffusionModelRunner;

    // Whether the model files hold the control branch's weights.
    virtual bool has_control_weights() const = 0;
    // The control blocks by name; a block's weights are registered with its
    // name as prefix.
    virtual std::map<std::string, std::shared_ptr<GGMLBlock>> control_blocks() = 0;
};

} // namespace ZImage
