// The Qwen-Image 2.1 transformer: text tokens, reference-image tokens and the
// noisy latent's tokens joined into one sequence through one stack of
// single-stream blocks. One scale-only modulation, computed for the current
// timestep and for timestep 0, serves every block: prefix tokens (text and
// references) take timestep 0's, latent tokens the current one's. Attention
// is block-causal over segments, so the prefix's keys and values do not
// depend on the latent and can be cached: a store run hands them to the
// runner cache, a reuse run computes the latent tokens alone against them.
// Shapes in the tensor library's order: tokens [D, T, 1], heads [Hd, H, T, 1].
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "model/common/ggml_block.h"
#include "model/common/rope.h"
#include "model/diffusion/qwen_image/qwen_image_blocks.h"
#include "model/diffusion/qwen_image/qwen_image_2_1_config.h"

namespace QwenImage {

// One contiguous run of the joined sequence [begin, end). A text run copies
// text rows from source_offset on; an image run holds the tokens of
// reference latent `slot` (or of the noisy latent when slot is the number of
// references) and source_offset is the text position it replaces (the text
// length for the noisy latent). slot -1: text.
struct QwenImage21Segment {
    int64_t begin         = 0;
    int64_t end           = 0;
    int64_t source_offset = 0;
    int32_t slot          = -1;
};

struct QwenImage21Layout {
    std::vector<QwenImage21Segment> segments;   // in sequence order
    std::vector<std::vector<float>> positions;  // per token: t, y, x
    int64_t prefix_tokens = 0;                  // tokens before the noisy latent's segment
    std::vector<Rope::SpatialRegion> regions;   // image regions for the rotary table
    int64_t total_tokens = 0;

    // Lays out `text_len` text tokens whose slot ids (empty: all 0; else one
    // per text token, k >= 1 for the placeholders of reference k) place the
    // reference latents, then the noisy latent. `sizes` are (height, width)
    // in tokens: the references in order, the noisy latent last. Throws
    // std::runtime_error for ids and sizes that do not agree.
    static QwenImage21Layout build(int64_t text_len, const std::vector<int>& slot_ids,
                                   const std::vector<std::pair<int64_t, int64_t>>& sizes);
};

// The prefix cache state of one evaluation.
struct QwenImage21PrefixCache {
    int32_t mode = 0;             // 0 off, 1 store, 2 reuse
    std::string key;              // per block: key + "." + index, then ".k" / ".v"
    std::string group;            // graph-cut group of the block's cached tensors
    int64_t tokens = 0;           // prefix tokens cached
    ggml_type type = GGML_TYPE_F32;
    bool* flash_ok = nullptr;     // cleared when an attention call ran without flash attention
};

// y = rms_norm(x) · (1 + w), w after the weight adapter.
class QwenImage21ZeroCenterRMSNorm : public RMSNorm {
public:
    QwenImage21ZeroCenterRMSNorm(int64_t hidden_size, float eps = 1e-6f) : RMSNorm(hidden_size, eps, true) {}
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;
};

// text_norm, in_layer, GELU, out_layer: [context_dim, L] -> [hidden, L].
class QwenImage21TextProjection : public GGMLBlock {
public:
    QwenImage21TextProjection(int64_t context_dim, int64_t hidden_size);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* text);
};

// The image half of the joint attention: "to_q/k/v", "norm_q/k", "to_out.0".
class QwenImage21Attention : public QwenImageAttention {
public:
    QwenImage21Attention(int64_t hidden_size, int64_t head_dim);

    // x [D, T, 1], pe [2, 2, Hd/2, T]; masks one per segment (null for image
    // segments); in reuse mode x holds the latent tokens only -> [D, T, 1].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* pe,
                         const std::vector<QwenImage21Segment>& segments, const std::vector<ggml_tensor*>& masks,
                         const QwenImage21PrefixCache& cache);
};

class QwenImage21TransformerBlock : public GGMLBlock {
public:
    bool gated_mlp;

    QwenImage21TransformerBlock(const QwenImage21Config& config);

    // x [D, T, 1] scaled by f(mod column 0) (the current timestep), its first
    // p tokens by f(mod column 1) (timestep 0) instead; f = tanh with `gate`,
    // else 1 + c. mod [D, 2].
    static ggml_tensor* modulate(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* mod, int64_t prefix_tokens,
                                 bool gate);

    // mods: attention input scale, attention output gate, feed-forward input
    // scale, feed-forward output gate, [D, 2] each.
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, const std::vector<ggml_tensor*>& mods,
                         ggml_tensor* pe, const QwenImage21Layout& layout, const std::vector<ggml_tensor*>& masks,
                         const QwenImage21PrefixCache& cache);
};

class QwenImage21Model : public GGMLBlock {
public:
    QwenImage21Config config;

    explicit QwenImage21Model(QwenImage21Config config);

    // x [W, H, in_channels, 1], timesteps [1], context [context_dim, L] (null
    // in reuse mode), ref_latents [Wr, Hr, in_channels, 1] (none in reuse
    // mode), pe for exactly the tokens computed -> [W, H, out_channels, 1].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* timesteps, ggml_tensor* context,
                         const std::vector<ggml_tensor*>& ref_latents, ggml_tensor* pe,
                         const QwenImage21Layout& layout, const std::vector<ggml_tensor*>& masks,
                         const QwenImage21PrefixCache& cache);
};

} // namespace QwenImage
