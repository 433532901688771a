// The CLIP text and vision transformers: their blocks, the text runner that
// evaluates one chunk of 77 token ids, and the stand-alone vision runner that
// turns a preprocessed 224 x 224 image into hidden states or a projected
// image embedding. Sizes are fixed per CLIPVersion.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/execution/ggml_runner.h"
#include "core/tensor/tensor.h"
#include "model/common/block.h"

enum CLIPVersion {
    CLIP_VIT_L_14    = 0,
    CLIP_VIT_H_14    = 1,
    CLIP_VIT_BIGG_14 = 2,
};

// Sizes of one transformer tower.
struct CLIPTowerSizes {
    int64_t hidden_size;
    int64_t intermediate_size;
    int64_t n_head;
    int32_t num_hidden_layers;
    int64_t projection_dim; // vision towers; the text projection is 1280 wide
};

CLIPTowerSizes clip_text_sizes(CLIPVersion version);
// Tests may narrow the bigG text tower: a CLIPTowerSizes registered under
// this key (registry/network_override.h) replaces its widths, head and layer
// counts; its text projection stays projection_dim wide.
inline constexpr const char* kCLIPBigGTextOverrideKey = "clip_bigg_text";
// The same for the ViT-H text tower (SD 2.x), whose tests keep its width and
// shrink its depth.
inline constexpr const char* kCLIPHTextOverrideKey = "clip_h_text";
// CLIP_VIT_L_14 and CLIP_VIT_H_14 only (no vision tower of bigG is built).
CLIPTowerSizes clip_vision_sizes(CLIPVersion version);

// The type the catalogue entry will have after loading (its conversion
// target when set); F32 when there is no entry.
ggml_type clip_loaded_type(const TensorStorageMap& tensor_storage_map, const std::string& name);
// Whether a tensor under the prefix stores fused attention input projections.
bool clip_has_fused_projection(const TensorStorageMap& tensor_storage_map, const std::string& prefix);
// Encoder layers of the CLIP vision tower under `prefix` in the catalogue; 0
// (the tower's full depth) when it holds none. A file with fewer layers than
// the full tower runs with the layers it has.
int32_t clip_vision_layers(const TensorStorageMap& tensors,
                           const std::string& prefix = "cond_stage_model.transformer");

// The layer-count argument of the models and runners below is for tests,
// which shrink the depth of the full-width towers; 0 or less keeps the
// version's layer count.

// ---- shared layers -----------------------------------------------------------------------

// fc1, GELU (layer width 1024 or 1280) or quick GELU, fc2.
class CLIPMLP : public GGMLBlock {
public:
    bool use_gelu;

    CLIPMLP(int64_t d_model, int64_t intermediate_size);
    // [d_model, L, N] -> [d_model, L, N]
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);
};

// Pre-norm transformer layer: x + self_attn(layer_norm1(x)), then x + mlp(layer_norm2(x)).
class CLIPLayer : public GGMLBlock {
public:
    int64_t d_model;
    int64_t n_head;
    int64_t intermediate_size;

    CLIPLayer(int64_t d_model, int64_t n_head, int64_t intermediate_size, bool proj_in = false);
    // x [d_model, L, N], mask [L, L] or null -> [d_model, L, N]
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* mask = nullptr);
};

class CLIPEncoder : public GGMLBlock {
public:
    int32_t layers;

    CLIPEncoder(int32_t n_layer, int64_t d_model, int64_t n_head, int64_t intermediate_size, bool proj_in = false);
    // Runs the first layers by the clip-skip rule: every layer for a clip skip
    // of 1 or less, else layers - clip_skip + 1 (none when that is 0, every
    // layer when it is negative). Each layer output becomes a graph-cut point
    // "<cut_prefix>.layers.<i>" when the prefix is not empty.
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* mask = nullptr, int clip_skip = -1,
                         const std::string& cut_prefix = "");
};

// A projection matrix without bias: "weight" [in, out], or [out, in] with
// `transpose_weight`, in the type the catalogue stores.
class CLIPProjection : public UnaryBlock {
public:
    int64_t in_features;
    int64_t out_features;
    bool    transpose_weight;

    CLIPProjection(int64_t in_features, int64_t out_features, bool transpose_weight = false);

    void         init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, std::string prefix) override;
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;
};

// ---- text tower --------------------------------------------------------------------------

class CLIPEmbeddings : public GGMLBlock {
public:
    int64_t embed_dim;
    int64_t vocab_size;
    int64_t num_positions;
    bool    force_f32_token_table;

    CLIPEmbeddings(int64_t embed_dim, int64_t vocab_size = 49408, int64_t num_positions = 77,
                   bool force_f32_token_table = false);

    void    init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, std::string prefix) override;
    ggml_op param_usage_op(const std::string& name) const override;

    ggml_tensor* get_token_embed_weight() { return params["token_embedding.weight"]; }
    // ids [77, rows] (I32) -> [embed_dim, 77, rows]; rows come from
    // `custom_table` when given (the token table with appended rows).
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* input_ids, ggml_tensor* custom_table = nullptr);
};

class CLIPTextModel : public GGMLBlock {
public:
    CLIPVersion version;
    int64_t     vocab_size = 49408;
    int64_t     n_token    = 77;
    int64_t     hidden_size;
    int64_t     intermediate_size;
    int64_t     n_head;
    int32_t     num_hidden_layers;
    int64_t     projection_dim = 1280;
    bool        apply_final_norm;
    // The model file holds the text projection transposed (open_clip's P of
    // x @ P instead of the Linear weight); read from the catalogue.
    bool        projection_transposed = false;

    CLIPTextModel(CLIPVersion version = CLIP_VIT_L_14, bool apply_final_norm = true,
                  bool force_f32_token_table = false, bool proj_in = false, int32_t n_layers = 0);

    void         init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, std::string prefix) override;
    ggml_tensor* get_token_embed_weight();
    // Hidden states [hidden_size, 77, rows] after the clip-skip layers (and
    // the final norm when applied), or with `want_pooled` the final-normed
    // row `pooled_token_index` of the first batch row, projected when the
    // model has a text projection ([1280] or [hidden_size]).
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* input_ids, ggml_tensor* custom_table, ggml_tensor* mask,
                         size_t pooled_token_index, bool want_pooled, int clip_skip);
};

class CLIPTextModelRunner : public GGMLRunner {
public:
    CLIPTextModel model;

    CLIPTextModelRunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map, const std::string& prefix,
                        CLIPVersion version, bool apply_final_norm, bool force_f32_token_table,
                        std::shared_ptr<DeviceResidencyManager> residency_manager, int32_t n_layers = 0);
    ~CLIPTextModelRunner() override;

    std::string get_desc() override { return "clip"; }
    // Every parameter under prefix + "." + its path.
    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors);

    // `custom_embeddings_data` holds `num_custom_embeddings` rows of
    // hidden_size values in the token table's type; ids 49408 + i select row i.
    ggml_cgraph* build_graph(const vx::Tensor<int>& input_ids, int num_custom_embeddings,
                             const void* custom_embeddings_data, size_t pooled_token_index, bool want_pooled,
                             int clip_skip);
    // Pooled vector [1280] or [hidden_size], or hidden states
    // [hidden_size, 77, 1]; empty on failure, including ids that are not whole
    // rows of 77 or lie outside the table (logged).
    vx::Tensor<float> compute(int n_threads, const vx::Tensor<int>& input_ids, int num_custom_embeddings,
                              const void* custom_embeddings_data, size_t pooled_token_index, bool want_pooled,
                              int clip_skip, bool free_compute_buffer_immediately);

private:
    std::string        prefix_;
    std::vector<float> attention_mask_; // [77, 77] of the graph being built
};

// ---- vision tower ------------------------------------------------------------------------

class CLIPVisionEmbeddings : public GGMLBlock {
public:
    int64_t embed_dim;
    int64_t num_channels  = 3;
    int64_t patch_size    = 14;
    int64_t image_size    = 224;
    int64_t num_patches   = 256;
    int64_t num_positions = 257;

    explicit CLIPVisionEmbeddings(int64_t embed_dim);

    void init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, std::string prefix) override;
    // pixel values [224, 224, 3, N] -> [embed_dim, 257, N], class token first.
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* pixel_values);
};

class CLIPVisionModel : public GGMLBlock {
public:
    int64_t num_channels  = 3;
    int64_t patch_size    = 14;
    int64_t image_size    = 224;
    int64_t num_positions = 257;
    int64_t hidden_size;
    int64_t intermediate_size;
    int64_t n_head;
    int32_t n_layer;

    CLIPVisionModel(CLIPVersion version = CLIP_VIT_L_14, bool proj_in = false, int32_t n_layers = 0);
    // With `want_pooled` the post-normed class token [hidden_size, N]; else
    // the encoder output [hidden_size, 257, N] without the post norm.
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* pixel_values, bool want_pooled, int clip_skip);
};

class CLIPVisionModelProjection : public GGMLBlock {
public:
    int64_t hidden_size;
    int64_t projection_dim;
    int64_t image_size = 224;

    CLIPVisionModelProjection(CLIPVersion version = CLIP_VIT_L_14, bool transpose_proj_w = false,
                              bool proj_in = false, int32_t n_layers = 0);
    // [projection_dim, N] with `want_pooled`, else the hidden states [hidden_size, 257, N].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* pixel_values, bool want_pooled, int clip_skip);
};

class FrozenCLIPVisionEmbedder : public GGMLRunner {
public:
    CLIPVisionModelProjection vision_model;

    FrozenCLIPVisionEmbedder(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map,
                             std::shared_ptr<DeviceResidencyManager> residency_manager, int32_t n_layers = 0);
    ~FrozenCLIPVisionEmbedder() override;

    std::string get_desc() override { return "clip_vision"; }
    void        get_param_tensors(std::map<std::string, ggml_tensor*>& tensors);

    ggml_cgraph* build_graph(const vx::Tensor<float>& pixel_values, bool want_pooled, int clip_skip);
    // pixel_values: the CLIP input [224, 224, 3, N] (see clip_preprocess).
    // [projection_dim, N] pooled, else [hidden_size, 257, N]; empty on failure,
    // including pixels of another size (logged). Frees the compute buffers
    // after the run.
    vx::Tensor<float> compute(int n_threads, const vx::Tensor<float>& pixel_values, bool want_pooled, int clip_skip);

private:
    std::string prefix_ = "cond_stage_model.transformer";
};
