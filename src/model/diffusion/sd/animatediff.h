// The AnimateDiff motion model: temporal transformers ("motion modules") that
// the UNet runs after its blocks when an SD 1.x checkpoint comes with them.
// The frames of one clip lie along the fourth extent of the latent batch;
// every module attends across them at each pixel.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "model/common/block.h"

namespace AnimateDiff {

struct MotionModuleConfig {
    int pos_encoding_length              = 32; // rows of every positional table: the most frames
    int64_t num_heads                    = 8;
    int norm_groups                      = 32;
    std::vector<int64_t> down_channels   = {320, 640, 1280, 1280};
    std::vector<int64_t> up_channels     = {1280, 1280, 640, 320};
    int modules_per_down_level           = 2;
    int modules_per_up_level             = 3;
    bool has_mid_block                   = false;
    int64_t mid_channels                 = 1280;
};

// Attention over the frame axis: "to_q", "to_k", "to_v" (no bias), "to_out.0",
// and the positional table "pos_encoder.pe" (F32 [width, pos_length, 1]).
class TemporalAttention : public GGMLBlock {
public:
    int64_t width;
    int64_t heads;
    int pos_length;

    TemporalAttention(int64_t width, int64_t heads, int pos_length);
    void init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, std::string prefix) override;

    // Self-attention over the frames of every sequence, the first F rows of
    // the positional table added first: x [width, F, P] with F <= pos_length
    // (fatal otherwise) -> [width, F, P].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);
};

// "attention_blocks.0" / ".1" behind "norms.0" / ".1", then "ff" behind "ff_norm".
class TemporalTransformerBlock : public GGMLBlock {
public:
    TemporalTransformerBlock(int64_t width, int64_t heads, int pos_length);

    // x [width, F, P] -> [width, F, P].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);
};

// "norm" (group norm), "proj_in", "transformer_blocks.0", "proj_out".
class TemporalTransformer : public GGMLBlock {
public:
    TemporalTransformer(int64_t channels, int64_t heads, int norm_groups, int pos_length);

    // x [W, H, channels, F] with F == num_frames (fatal otherwise): one
    // sequence of F frames per pixel through the block, plus x.
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, int64_t num_frames);
};

// One module: "temporal_transformer".
class MotionModule : public GGMLBlock {
public:
    MotionModule(int64_t channels, int64_t heads, int norm_groups, int pos_length);

    // x [W, H, channels, num_frames] -> the same shape.
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, int64_t num_frames);
};

// "down_blocks.i.motion_modules.j", "up_blocks.i.motion_modules.j" and,
// with the mid flag, "mid_block.motion_modules.0".
class AnimateDiffModel : public GGMLBlock {
public:
    MotionModuleConfig config;

    explicit AnimateDiffModel(const MotionModuleConfig& config);
};

} // namespace AnimateDiff
