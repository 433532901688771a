// The MiniT2I transformer's block tree: image and text embedders, the text
// preamble blocks, the joint blocks, the output layer and the mask token that
// stands in for every masked text position.
#pragma once

#include <string>

#include "model/common/ggml_block.h"
#include "model/diffusion/minit2i_config.h"

namespace MiniT2I {

class MMJiT : public GGMLBlock {
public:
    MiniT2IConfig config;

    // The configuration must have passed check_buildable.
    explicit MMJiT(const MiniT2IConfig& config);

    // Creates "mask_token" [context_dim, 1, 1] in the type the catalogue
    // entry converts to or stores, F32 when the catalogue has none.
    void init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, std::string prefix) override;
};

} // namespace MiniT2I
