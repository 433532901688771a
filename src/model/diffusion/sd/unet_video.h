// The SVD video blocks of the UNet: a residual block and a spatial
// transformer, each with a temporal branch over the frames of a clip (the
// fourth extent of the latent batch) mixed into the spatial one by a learned
// weight. A latent batch [W, H, C, N] holds N / F clips of F frames, the
// frames of a clip next to each other.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "model/common/block.h"

// One learned mixing weight "mix_factor" (F32, 1 element): the spatial branch
// gets sigmoid(mix_factor), the temporal branch the rest.
class AlphaBlender : public GGMLBlock {
public:
    void init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, std::string prefix) override;

    // sigmoid(mix_factor), [1].
    ggml_tensor* get_alpha(GGMLRunnerContext* ctx);
    // alpha · spatial + (1 - alpha) · temporal, both of one shape.
    ggml_tensor* blend(GGMLRunnerContext* ctx, ggml_tensor* spatial, ggml_tensor* temporal);
};

// The spatial ResBlock ("in_layers", "emb_layers", "out_layers",
// "skip_connection") plus "time_stack", a 3-D ResBlock over the frames from
// out_channels to out_channels (time embedding per frame, frame and channel
// axes exchanged), and "time_mixer".
class VideoResBlock : public ResBlock {
public:
    // video_kernel_size is accepted for the checkpoint's signature and not used.
    VideoResBlock(int64_t channels, int64_t emb_channels, int64_t out_channels,
                  std::pair<int, int> kernel_size = {3, 3}, int64_t video_kernel_size = 3, int dims = 2);

    using ResBlock::forward;
    // x [W, H, C, N] with N a multiple of num_video_frames (fatal otherwise),
    // emb [emb_channels, N] (or [emb_channels, 1]) -> [W, H, out_channels, N].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* emb, int num_video_frames);
};

// The SpatialTransformer plus, per transformer block i, "time_stack.i" (a
// transformer block with the input feed-forward), the frame-position
// embedding "time_pos_embed.0" / ".2" and "time_mixer".
class SpatialVideoTransformer : public SpatialTransformer {
public:
    int max_time_embed_period;

    // Fatal unless depth == time_depth and in_channels == n_head · d_head.
    SpatialVideoTransformer(int64_t in_channels, int64_t n_head, int64_t d_head, int64_t depth, int64_t context_dim,
                            bool use_linear, int64_t time_depth = 1, int max_time_embed_period = 10000);

    using SpatialTransformer::forward;
    // x [W, H, in_channels, N] with N == timesteps, the frames of one clip
    // (fatal otherwise); context [context_dim, L, N]. The temporal blocks
    // attend to the first frame's context. -> [W, H, in_channels, N].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* context, int timesteps);
};
