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
#include <unordered_map>
#include <vector>

#include "core/ggml_extend.h"
#include "ggml.h"
#include "model_io/ordered_map.h"
#include "model_io/tensor_storage.h"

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
