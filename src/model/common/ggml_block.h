// The block tree every network is written in, and the basic layers built on
// it. A block owns named child blocks and named parameter tensors; the dotted
// path from the runner's root block to a parameter, under the runner's
// prefix, is the parameter's name in the tensor catalogue. Parameters are
// created by `init` (tensor descriptors only; the weight-residency layer gives
// them storage) and graphs are built by the blocks' forward functions.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/graph/ggml_extend.h"
#include "core/ordered_map.h"
#include "core/records/tensor_storage.h"
#include "ggml.h"

// The tensor catalogue of a model's files, keyed by full tensor name.
using TensorStorageMap = OrderedMap<std::string, TensorStorage>;

// A catalogue entry that does not fit a block cannot build the model: throws
// a runtime error naming the tensor and the failed condition, unless `ok`.
void ggml_block_require(bool ok, const std::string& tensor_name, const char* condition);

class GGMLBlock {
public:
    // Child keys are one name component or several joined by "." ("in_layers.0");
    // never null. Iteration order is unspecified and nothing depends on it.
    std::unordered_map<std::string, std::shared_ptr<GGMLBlock>> blocks;
    // Own parameters by local name ("weight", "bias", ...), in the runner's
    // parameter context; not owned.
    std::unordered_map<std::string, ggml_tensor*> params;

    // Creates this block's own parameters; `prefix` is the block's full dotted
    // name followed by "." (empty for a root initialised without a prefix).
    virtual void init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, std::string prefix) {}
    // The graph operation that consumes the parameter with this local name.
    virtual ggml_op param_usage_op(const std::string& name) const { return GGML_OP_NONE; }
    // The kind of block; walkers that look for one kind compare it.
    virtual std::string get_desc() { return "GGMLBlock"; }

    // Virtual so that a block released through any pointer runs its own
    // destructor; blocks are still made under shared pointers of the concrete class.
    virtual ~GGMLBlock();

    // Once per tree: own parameters first, then the children (so that
    // `init_params` may still replace children).
    void init(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, std::string prefix = "");
    void init_blocks(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, std::string prefix);
    // Every parameter under its full name (an existing entry is replaced); the
    // tensors are named the same, cut to the tensor library's name length.
    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors, std::string prefix = "");
    // The consuming operation of every parameter that names one.
    void get_param_tensor_ops(std::map<ggml_tensor*, ggml_op>& tensor_ops);
    // Depth-first pre-order: this block, then each child's walk.
    void get_all_blocks(std::vector<GGMLBlock*>& out);
    // Bytes of every parameter of the subtree, from type and shape alone.
    uint64_t get_params_mem_size();
};

class UnaryBlock : public GGMLBlock {
public:
    // The output node, built into the graph `ctx` is building.
    virtual ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) = 0;
};

// The child `name` of `block` as the block class it was made as; throws
// std::out_of_range when `block` has no such child.
template <class T>
std::shared_ptr<T> child(GGMLBlock& block, const std::string& name) {
    return std::static_pointer_cast<T>(block.blocks.at(name));
}

// The child `name` of `block`, a one-input block, applied to x; throws
// std::out_of_range when `block` has no such child.
ggml_tensor* unary(GGMLBlock& block, GGMLRunnerContext* ctx, const std::string& name, ggml_tensor* x);

// The fully connected layer: y = x·wᵀ (+ b) over dimension 0 of x, for float,
// block-quantised, scaled ("weight_scale"), int8 tensorwise and packed 4-bit
// weights. The form is fixed by `init_params` from the catalogue entries of
// its weight; the weight keeps its stored type (never a dequantised copy)
// unless its rows do not fit the type's blocks or `force_f32` is set.
class Linear : public UnaryBlock {
public:
    int64_t in_features;
    int64_t out_features;
    bool    bias;
    bool    force_f32;      // create the weight as F32 whatever the catalogue stores
    bool    force_prec_f32; // always accumulate the product in F32
    // F32 accumulation only on these back-ends (VX_PREC_F32_VULKAN, VX_PREC_F32_ROCM).
    uint32_t force_prec_f32_backends = 0;
    // Fixed by init_params.
    bool    has_weight_scale   = false;
    int32_t w4_convrot_kind    = 0; // VXW4Kind, 0 none
    bool    convrot_enabled    = false;
    int32_t convrot_group_size = 0;
    // Input pre-scale (undone on the output); the context's linear-scale override wins.
    float       scale;
    std::string prefix; // full dotted name followed by "."

    Linear(int64_t in_features, int64_t out_features, bool bias = true, bool force_f32 = false,
           bool force_prec_f32 = false, float scale = 1.0f);

    void init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, std::string prefix) override;
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;
};

// ---- convolutions ------------------------------------------------------------------------
// Pairs and triples are stored outermost axis first (height before width;
// time, height, width) and handed to the graph helpers width first. Direct
// kernels and circular padding come from the build context, not the layer.

// 2-D convolution over (W, H, C, N). The kernel is held in F16 whatever the
// model file stores. With a weight adapter in the build context the adapter
// computes the whole layer.
class Conv2d : public UnaryBlock {
public:
    int64_t             in_channels;
    int64_t             out_channels;
    std::pair<int, int> kernel_size; // (height, width)
    std::pair<int, int> stride;
    std::pair<int, int> padding;
    std::pair<int, int> dilation;
    bool                bias;
    // Input pre-scale, undone on the output; written by the autoencoder's conv-scale setting.
    float       scale = 1.0f;
    std::string prefix; // full dotted name followed by "."

    Conv2d(int64_t in_channels, int64_t out_channels, std::pair<int, int> kernel_size,
           std::pair<int, int> stride = {1, 1}, std::pair<int, int> padding = {0, 0},
           std::pair<int, int> dilation = {1, 1}, bool bias = true);

    void init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, std::string prefix) override;
    std::string  get_desc() override { return "Conv2d"; }
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;
};

// What a weight adapter needs to compute a 2-D convolution layer: its
// geometry (pairs height first), input pre-scale and the context's switches.
WeightAdapter::ForwardParams conv2d_adapter_params(const GGMLRunnerContext* ctx, std::pair<int, int> stride,
                                                   std::pair<int, int> padding, std::pair<int, int> dilation,
                                                   float scale);

// 2-D convolution in channel groups; the kernel is F16 [kw, kh, in / groups, out].
class Conv2d_grouped : public Conv2d {
public:
    int groups;

    Conv2d_grouped(int64_t in_channels, int64_t out_channels, int groups, std::pair<int, int> kernel_size,
                   std::pair<int, int> stride = {1, 1}, std::pair<int, int> padding = {0, 0},
                   std::pair<int, int> dilation = {1, 1}, bool bias = true);

    void         init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, std::string prefix) override;
    std::string  get_desc() override { return "Conv2d_grouped"; }
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;
};

// 1-D convolution over (L, C, N), optionally in channel groups. The kernel
// keeps the model file's type; types the chosen path cannot compute are
// refused by init_params. The weight adapter is not consulted.
class Conv1d : public UnaryBlock {
public:
    int64_t in_channels;
    int64_t out_channels;
    int64_t groups;
    int     kernel_size;
    int     stride;
    int     padding;
    int     dilation;
    bool    bias;
    bool    force_f32; // convolve by an F32 unfold and product, the kernel cast to F32

    // Contract (asserted): positive channels and groups dividing both channel
    // counts, positive kernel size, stride and dilation, padding >= 0.
    Conv1d(int64_t in_channels, int64_t out_channels, int kernel_size, int stride = 1, int padding = 0,
           int dilation = 1, int groups = 1, bool bias = true, bool force_f32 = false);

    void init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, std::string prefix) override;
    std::string  get_desc() override { return "Conv1d"; }
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;
};

// 3-D convolution over (W, H, T, C·N), channels and batch sharing the
// outermost dimension. The kernel (KW, KH, KT, C_in·C_out) is held in F16,
// also after a weight adapter's patch; the adapter only patches weight and bias.
class Conv3d : public UnaryBlock {
public:
    int64_t                  in_channels;
    int64_t                  out_channels;
    std::tuple<int, int, int> kernel_size; // (time, height, width)
    std::tuple<int, int, int> stride;
    std::tuple<int, int, int> padding;
    std::tuple<int, int, int> dilation;
    bool                     bias;
    bool                     im2col_prec_f32; // unfold and product with F32 accumulation
    std::string              prefix;          // full dotted name followed by "."

    Conv3d(int64_t in_channels, int64_t out_channels, std::tuple<int, int, int> kernel_size,
           std::tuple<int, int, int> stride = {1, 1, 1}, std::tuple<int, int, int> padding = {0, 0, 0},
           std::tuple<int, int, int> dilation = {1, 1, 1}, bool bias = true, bool im2col_prec_f32 = false);

    void init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, std::string prefix) override;
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;
};

// ---- normalisation and embeddings --------------------------------------------------------
// Normalisation parameters are F32; a weight adapter may patch each of them
// under prefix + "weight" / "bias".

// Normalisation over dimension 0, times "weight" and plus "bias" when affine.
class LayerNorm : public UnaryBlock {
public:
    int64_t     normalized_shape;
    float       eps;
    bool        elementwise_affine;
    bool        bias;
    std::string prefix;

    LayerNorm(int64_t normalized_shape, float eps = 1e-05f, bool elementwise_affine = true, bool bias = true);

    void init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, std::string prefix) override;
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;
};

// RMS normalisation over dimension 0, times "weight" when affine.
class RMSNorm : public UnaryBlock {
public:
    int64_t     hidden_size;
    float       eps;
    bool        elementwise_affine;
    std::string prefix;

    RMSNorm(int64_t hidden_size, float eps = 1e-06f, bool elementwise_affine = true);

    void init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, std::string prefix) override;
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;
};

// Group normalisation of (W, H, C, N) over `num_groups` channel groups.
class GroupNorm : public GGMLBlock {
public:
    int32_t     num_groups;
    int64_t     num_channels;
    float       eps;
    bool        affine;
    std::string prefix;

    GroupNorm(int32_t num_groups, int64_t num_channels, float eps = 1e-06f, bool affine = true);

    void init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, std::string prefix) override;
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);
};

// The group norm of the UNet and the image autoencoders: 32 groups, eps 1e-6, affine.
class GroupNorm32 : public GroupNorm {
public:
    explicit GroupNorm32(int64_t num_channels) : GroupNorm(32, num_channels, 1e-06f, true) {}
};

// Types whose rows the tensor library's gather reads as they are (F16, BF16
// and the Q4_0 to Q8_0 and K-quant types); token tables of other types are F32.
bool gathers_rows_of(ggml_type type);

// Token table: I32 ids (T, B) -> F32 rows (embedding_dim, T, B). The table
// keeps its stored type when rows of that type can be gathered, else F32;
// an "int8_tensorwise" table stays I8 with its "weight_scale" (optionally
// rotated) and is gathered by a custom operation.
class Embedding : public UnaryBlock {
public:
    int64_t embedding_dim;
    int64_t num_embeddings;
    // Fixed by init_params.
    bool    use_int8                = false;
    int32_t int8_convrot_group_size = 0;

    Embedding(int64_t num_embeddings, int64_t embedding_dim);

    void init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, std::string prefix) override;
    ggml_op      param_usage_op(const std::string& name) const override;
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* input_ids) override;
};
