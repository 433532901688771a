// The MiniT2I transformer's block tree: image and text embedders, the text
// preamble blocks, the joint blocks, the output layer and the mask token that
// stands in for every masked text position.
#pragma once

#include <string>

#include "model/common/ggml_block.h"
#include "model/diffusion/minit2i/minit2i_config.h"

namespace MiniT2I {

class MMJiT : public GGMLBlock {
public:
    MiniT2IConfig config;

    // The configuration must have passed check_buildable.
    explicit MMJiT(const MiniT2IConfig& config);

    // Creates "mask_token" [context_dim, 1, 1] in the type the catalogue
    // entry converts to or stores, F32 when the catalogue has none.
    void init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, std::string prefix) override;

    // image [W, H, c, N] (sides multiples of patch), context [C, L, N], mask
    // [L] or [L, N] or null, pos_embed [D, M, 1], txt_pe [2, 2, h/2, L],
    // joint_pe [2, 2, h/2, L + M] (text rows first) -> [W, H, c, N].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* image, ggml_tensor* context, ggml_tensor* mask,
                         ggml_tensor* pos_embed, ggml_tensor* txt_pe, ggml_tensor* joint_pe);

    // Every text position whose mask value is not positive takes mask_token,
    // chosen by selection, so whatever the encoder left there (even NaN)
    // cannot reach the result. Without a mask the context is returned as is.
    ggml_tensor* apply_text_mask(GGMLRunnerContext* ctx, ggml_tensor* context, ggml_tensor* mask);
};

} // namespace MiniT2I
