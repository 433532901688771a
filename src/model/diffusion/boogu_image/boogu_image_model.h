// The Boogu Image transformer: the noisy latent's patch tokens, each
// reference latent's patch tokens (with an embedding of its place in the
// list) and the caption tokens are first refined on their own, then pass
// through double-stream layers (image and text apart, attending jointly) and
// single-stream layers over text, references and image in one sequence; the
// image tokens are projected back to a latent-shaped, negated prediction.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "model/common/ggml_block.h"
#include "model/diffusion/boogu_image/boogu_image_blocks.h"
#include "model/diffusion/boogu_image/boogu_image_config.h"

namespace BooguImage {

// Rows of the reference index embedding; references past the last row share it.
constexpr int64_t kIndexRows = 5;

class BooguImageModel : public GGMLBlock {
public:
    BooguImageConfig config;

    explicit BooguImageModel(BooguImageConfig config);

    // "image_index_embedding" F32 [D, kIndexRows].
    void init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, std::string prefix) override;

    // Row `index` (0 <= index < kIndexRows) of the index embedding: [D, 1, 1].
    ggml_tensor* image_index_embedding(GGMLRunnerContext* ctx, int64_t index);

    // Each reference [Wr, Hr, Ci, 1] padded to whole patches, patch-embedded
    // and offset by its index row (min(i, 4)), all concatenated in list order:
    // [D, Lr, 1]; null for an empty list.
    ggml_tensor* embed_refs(GGMLRunnerContext* ctx, const std::vector<ggml_tensor*>& refs);

    // x [W, H, Ci, 1], timesteps [1], context [Cc, Lt, 1],
    // pe [2, 2, rope_dim/2, Lt + Lr + Li], refs [Wr, Hr, Ci, 1] each
    // -> the negated prediction [W, H, Co, 1].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* timesteps, ggml_tensor* context,
                         ggml_tensor* pe, const std::vector<ggml_tensor*>& refs = {});
};

} // namespace BooguImage
