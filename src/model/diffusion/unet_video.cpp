// Structure of the SVD video blocks of the UNet.

#include "model/diffusion/unet_video.h"

#include <memory>
#include <string>

// Registers the layers of the video versions of the UNet's residual and transformer blocks, plus
// the one learned scalar of their blender. Each constructor first lets its spatial base class
// register its own layers, then adds temporal counterparts and an AlphaBlender to the same table.
// The string keys are the names under which these layers are later found.
void AlphaBlender::init_params(ggml_context* ctx, const TensorStorageMap&, std::string) {
    // F32 whatever the checkpoint stores: one scalar read by a sigmoid.
    params["mix_factor"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 1);
}

VideoResBlock::VideoResBlock(int64_t channels, int64_t emb_channels, int64_t out_channels,
                             std::pair<int, int> kernel_size, int64_t, int dims)
    : ResBlock(channels, emb_channels, out_channels, kernel_size, dims, false, false) {
    // Input and output are both out_channels wide, the width the spatial part ends with, and the
    // convolution is 3-D whatever dims the base received.
    blocks["time_stack"] =
        std::make_shared<ResBlock>(out_channels, emb_channels, out_channels, kernel_size, 3, true, false);
    blocks["time_mixer"] = std::make_shared<AlphaBlender>();
}

SpatialVideoTransformer::SpatialVideoTransformer(int64_t in_channels, int64_t n_head, int64_t d_head, int64_t depth,
                                                 int64_t context_dim, bool use_linear, int64_t time_depth,
                                                 int max_time_embed_period)
    : SpatialTransformer(in_channels, n_head, d_head, depth, context_dim, use_linear),
      max_time_embed_period(max_time_embed_period) {
    const int64_t inner_dim = n_head * d_head;
    // The loop below registers one temporal block per spatial one, counting depth alone.
    GGML_ASSERT(depth == time_depth);
    GGML_ASSERT(in_channels == inner_dim);
    for (int64_t i = 0; i < depth; i++) {
        blocks["time_stack." + std::to_string(i)] =
            std::make_shared<BasicTransformerBlock>(in_channels, n_head, d_head, context_dim, true);
    }
    const int64_t time_embed_dim = in_channels * 4;
    // Widens fourfold and returns to the token width: 320 to 1280 to 320.
    blocks["time_pos_embed.0"]   = std::make_shared<Linear>(in_channels, time_embed_dim, true);
    blocks["time_pos_embed.2"]   = std::make_shared<Linear>(time_embed_dim, in_channels, true);
    blocks["time_mixer"]         = std::make_shared<AlphaBlender>();
}
