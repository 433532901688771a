// The blocks of the SenseNova U1.5 network: the language model whose layers
// carry two weight sets (base and "_mot_gen"), the patch embedder, the
// timestep embedder and the convolutional pixel head. Parameter names are the
// checkpoint's tensor names.
#pragma once

#include <cstdint>
#include <string>

#include "model/common/ggml_block.h"
#include "model/diffusion/sensenova_u1/sensenova_u1_config.h"

namespace SenseNovaU1 {

// Rotary embedding of the patch features x [F_v, T, B]: the first half turns
// with the columns pos_x, the second with the rows pos_y (adjacent pairs).
// [F_v, 1, T, B]
ggml_tensor* apply_vision_rope(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* pos_x, ggml_tensor* pos_y,
                               float base, int context_length);

// A Conv2d whose weight keeps the checkpoint's type (its conversion target
// when the catalogue names one) instead of F16; F16 when the weight is absent.
class StorageConv2d : public Conv2d {
public:
    using Conv2d::Conv2d;

    void init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, std::string prefix) override;
};

// Self-attention of one layer with both weight sets: projections q/k/v/o and
// the half-head-width norms q_norm, k_norm, q_norm_hw, k_norm_hw, each once
// plain and once with "_mot_gen".
class Attention : public GGMLBlock {
public:
    SenseNovaU1Config config;
    int               layer_index; // names the layer's cached keys and values

    Attention(const SenseNovaU1Config& config, int layer_index);

    // Refuses a checkpoint whose query or key projection is not made of whole
    // heads (the detected head counts would silently drop rows).
    void init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, std::string prefix) override;

    // x [H, T, B]; t, h, w I32 [T]; mask F32 [T_k, T] or null. The understanding
    // branch stages its keys and values under key.<layer>.k / .v, the
    // generation branch puts those in front of its own. [H, T, B]
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* t, ggml_tensor* h, ggml_tensor* w,
                         ggml_tensor* mask, Branch branch, const std::string& key);

    // heads [D, n, T, B]: the first half of each head normalised by `text_norm`
    // and turned by t, the second half by `spatial_norm`, its halves turned by
    // h and by w. [D, n, T, B]
    ggml_tensor* normalize_and_rotate(GGMLRunnerContext* ctx, ggml_tensor* heads, ggml_tensor* t, ggml_tensor* h,
                                      ggml_tensor* w, const std::string& text_norm, const std::string& spatial_norm);
};

// One layer: attention, the two norms and the gated MLP, for both weight sets.
class TransformerBlock : public GGMLBlock {
public:
    TransformerBlock(const SenseNovaU1Config& config, int layer_index);

    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* t, ggml_tensor* h, ggml_tensor* w,
                         ggml_tensor* mask, Branch branch, const std::string& key);
};

// The language model: token embedding, the layers and the final norms.
class TextModel : public GGMLBlock {
public:
    SenseNovaU1Config config;

    explicit TextModel(const SenseNovaU1Config& config);

    // ids I32 [T] -> [H, T]
    ggml_tensor* embed(GGMLRunnerContext* ctx, ggml_tensor* ids);
    // Every layer, then the branch's final norm. [H, T, B]
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* t, ggml_tensor* h, ggml_tensor* w,
                         ggml_tensor* mask, Branch branch, const std::string& key);
};

// Pixels to tokens: a patch convolution, then a merge convolution to the
// language model's width.
class VisionEmbeddings : public GGMLBlock {
public:
    SenseNovaU1Config config;

    explicit VisionEmbeddings(const SenseNovaU1Config& config);

    // image [W, H_img, C_in, B]; x, y I32 [W'·H'] patch columns and rows.
    // Tokens in row-major order: [H, (W/(P·M))·(H_img/(P·M)), B]
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* image, ggml_tensor* x, ggml_tensor* y);
};

// Sinusoidal features of a scalar followed by Linear, SiLU, Linear ("mlp.0",
// "mlp.2"); used for the timestep and for the noise scale.
class TimestepEmbedder : public GGMLBlock {
public:
    int64_t frequency_embedding_size;

    TimestepEmbedder(int64_t hidden_size, int64_t frequency_embedding_size);

    // values F32 [B] -> [H, B]
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* values);
};

// Hidden states back to pixels: conv1 (H/4 -> 1024) and conv2 (256 -> 192),
// each 3x3, with pixel shuffles around them.
class PixelDecoder : public GGMLBlock {
public:
    explicit PixelDecoder(const SenseNovaU1Config& config);

    // token grid [W_t, H_t, H, B] -> pixels [32·W_t, 32·H_t, 3, B]
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* grid);
};

} // namespace SenseNovaU1
