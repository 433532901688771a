// The PhotoMaker ID encoder: turns identity face images into embeddings for
// the class-word tokens of a CLIP prompt condition and merges them into it.
// Version 1 projects the pooled CLIP image embedding of each face; version 2
// expands a 512-wide face-identity embedding per image into two tokens with a
// perceiver resampler over the CLIP vision tower's hidden states.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/execution/ggml_runner.h"
#include "core/tensor/tensor.h"
#include "model/common/ggml_block.h"
#include "model/te/clip.h"
#include "registry/vx_version.h"

class DeviceResidencyManager;

// LayerNorm, fc1, GELU, fc2, plus the input with use_residue.
class FuseBlock : public GGMLBlock {
public:
    int64_t in_dim, out_dim, hidden_dim;
    bool use_residue;

    FuseBlock(int64_t in_dim, int64_t out_dim, int64_t hidden_dim, bool use_residue);
    // x [in_dim, ...] -> [out_dim, ...].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);
};

// Fuses the class-token rows of the prompt embeddings with identity embeddings.
class FuseModule : public GGMLBlock {
public:
    int64_t embed_dim;

    explicit FuseModule(int64_t embed_dim);
    // prompt_embeds [E, k], id_embeds [E, k] -> [E, k].
    ggml_tensor* fuse_fn(GGMLRunnerContext* ctx, ggml_tensor* prompt_embeds, ggml_tensor* id_embeds);
    // prompt_embeds [E, L, 1]; id_embeds with E·k values; class_tokens_mask [L]
    // (0 at the k consecutive class-token rows, 1 elsewhere); positions [k]
    // (int32); left [E, p0, 1] and right [E, L-1-p1, 1] zeros or null.
    // Returns [E, L, 1] with the class-token rows replaced by the fused ones.
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* prompt_embeds, ggml_tensor* id_embeds,
                         ggml_tensor* class_tokens_mask, ggml_tensor* class_tokens_mask_pos, ggml_tensor* left,
                         ggml_tensor* right);
};

// Latent queries attend over image features and themselves.
class PerceiverAttention : public GGMLBlock {
public:
    int64_t dim_head, heads;

    PerceiverAttention(int64_t dim, int64_t dim_head, int64_t heads);
    // x [D, Lx, N] (features), latents [D, Lq, N] -> [D, Lq, N].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* latents);
};

// "0" LayerNorm, "1" Mlp without bias.
class PMFeedForward : public GGMLBlock {
public:
    int64_t dim;

    PMFeedForward(int64_t dim, int64_t mult);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);
};

class FacePerceiverResampler : public GGMLBlock {
public:
    int64_t depth;

    FacePerceiverResampler(int64_t dim, int64_t depth, int64_t dim_head, int64_t heads, int64_t embedding_dim,
                           int64_t output_dim, int64_t ff_mult);
    // latents [D, Lq, N], x [embedding_dim, Lx, N] -> [output_dim, Lq, N].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* latents, ggml_tensor* x);
};

class QFormerPerceiver : public GGMLBlock {
public:
    int64_t num_tokens, cross_attention_dim;
    bool use_residual;

    QFormerPerceiver(int64_t id_embeddings_dim, int64_t cross_attention_dim, int64_t num_tokens,
                     int64_t embedding_dim = 1024, bool use_residual = true, int64_t ratio = 4);
    // x [I, N] identity embeddings, last_hidden_state [M, Lx, N] -> [C, T, N].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* last_hidden_state);
};

// Version 1: the CLIP ViT-L/14 vision tower with a second projection.
class PhotoMakerIDEncoderBlock : public CLIPVisionModelProjection {
public:
    explicit PhotoMakerIDEncoderBlock(bool proj_in = false, int32_t vision_layers = 0);
    // id_pixel_values [224, 224, 3, N]; prompt_embeds [2048, L, 1] -> [2048, L, 1].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* id_pixel_values, ggml_tensor* prompt_embeds,
                         ggml_tensor* class_tokens_mask, ggml_tensor* class_tokens_mask_pos, ggml_tensor* left,
                         ggml_tensor* right);
};

// Version 2: the same tower with the perceiver over its hidden states.
class PhotoMakerIDEncoder_CLIPInsightfaceExtendtokenBlock : public CLIPVisionModelProjection {
public:
    int64_t cross_attention_dim = 2048;
    int64_t num_tokens          = 2;

    PhotoMakerIDEncoder_CLIPInsightfaceExtendtokenBlock(int64_t id_embeddings_dim, bool proj_in = false,
                                                        int32_t vision_layers = 0);
    // id_embeds [512, N] -> [2048, L, 1] as version 1.
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* id_pixel_values, ggml_tensor* prompt_embeds,
                         ggml_tensor* class_tokens_mask, ggml_tensor* class_tokens_mask_pos, ggml_tensor* id_embeds,
                         ggml_tensor* left, ggml_tensor* right);
};

class PhotoMakerIDEncoder : public GGMLRunner {
public:
    // 0: version 1, 1: version 2.
    enum Version : int { V1 = 0, V2 = 1 };

    VXVersion version;
    int pm_version;
    PhotoMakerIDEncoderBlock id_encoder;
    PhotoMakerIDEncoder_CLIPInsightfaceExtendtokenBlock id_encoder2;

    // `vision_layers` shrinks the CLIP vision tower (0 keeps its 24 layers).
    PhotoMakerIDEncoder(ggml_backend_t backend, const TensorStorageMap& tensors, const std::string& prefix,
                        VXVersion version, int pm_version, std::shared_ptr<DeviceResidencyManager> residency_manager,
                        int32_t vision_layers = 0);
    ~PhotoMakerIDEncoder() override;

    std::string get_desc() override { return "pmid"; }
    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string& prefix);

    ggml_cgraph* build_graph(const vx::Tensor<float>& id_pixel_values, const vx::Tensor<float>& prompt_embeds,
                             const std::vector<bool>& class_tokens_mask, const vx::Tensor<float>& id_embeds);
    // The prompt embeddings with the class-token rows fused with the faces;
    // empty on failure (including inputs that do not fit, logged).
    vx::Tensor<float> compute(int n_threads, const vx::Tensor<float>& id_pixel_values,
                              const vx::Tensor<float>& prompt_embeds, const vx::Tensor<float>& id_embeds,
                              const std::vector<bool>& class_tokens_mask);

private:
    std::string prefix_;
    std::vector<float> mask_values_;
    std::vector<int32_t> mask_positions_;
    std::vector<float> left_zeros_;
    std::vector<float> right_zeros_;
};
