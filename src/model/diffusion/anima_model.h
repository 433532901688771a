// The Anima network: the tree of blocks whose parameter names are the
// checkpoint's names under the runner's prefix followed by ".net".
#pragma once

#include "model/common/ggml_block.h"
#include "model/diffusion/anima_config.h"

namespace Anima {

class AnimaNet : public GGMLBlock {
public:
    AnimaConfig config;

    explicit AnimaNet(AnimaConfig config);
};

} // namespace Anima
