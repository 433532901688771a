// The block tree: initialisation, parameter naming and reports, walks.

#include "model/common/ggml_block.h"

#include <stdexcept>

#include "core/log.h"

// Implements the recursive walks over a network's block tree: creating parameters, collecting them
// by dotted name, reporting the operations that use them and adding up their bytes. Each walk
// visits a block's own params and hands the rest to its children. init has to run first, since the
// other walks see only the parameters it created.
void ggml_block_require(bool ok, const std::string& tensor_name, const char* condition) {
    if (!ok) {
        throw std::runtime_error(vx_format("%s: the model file does not fit the layer: %s", tensor_name.c_str(),
                                           condition));
    }
}

GGMLBlock::~GGMLBlock() {
    // Drops only the tensor pointers, whose memory belongs to the ggml context. Children go once
    // their last shared pointer does.
    params.clear();
    blocks.clear();
}

void GGMLBlock::init(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, std::string prefix) {
    if (!prefix.empty()) {
        prefix += ".";
    }
    init_params(ctx, tensor_storage_map, prefix);
    init_blocks(ctx, tensor_storage_map, prefix);
}

void GGMLBlock::init_blocks(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, std::string prefix) {
    for (auto& [key, child] : blocks) {
        // The key is passed without a trailing dot because the child's init adds it: "model." and
        // "in_layers.0" lead to the parameter "model.in_layers.0.weight".
        child->init(ctx, tensor_storage_map, prefix + key);
    }
}

void GGMLBlock::get_param_tensors(std::map<std::string, ggml_tensor*>& tensors, std::string prefix) {
    if (!prefix.empty()) {
        prefix += ".";
    }
    for (auto& [key, child] : blocks) {
        child->get_param_tensors(tensors, prefix + key);
    }
    for (auto& [name, tensor] : params) {
        const std::string full_name = prefix + name;
        // The map keeps the full name even where the tensor's own name is cut short.
        tensors[full_name]          = tensor;
        ggml_set_name(tensor, full_name.c_str());
    }
}

void GGMLBlock::get_param_tensor_ops(std::map<ggml_tensor*, ggml_op>& tensor_ops) {
    for (auto& [key, child] : blocks) {
        child->get_param_tensor_ops(tensor_ops);
    }
    for (auto& [name, tensor] : params) {
        const ggml_op op = param_usage_op(name);
        // Parameters without a stated operation get no entry, so a lookup may find nothing.
        if (op != GGML_OP_NONE) {
            tensor_ops[tensor] = op;
        }
    }
}

void GGMLBlock::get_all_blocks(std::vector<GGMLBlock*>& out) {
    out.push_back(this);
    for (auto& [key, child] : blocks) {
        child->get_all_blocks(out);
    }
}

uint64_t GGMLBlock::get_params_mem_size() {
    uint64_t size = 0;
    for (auto& [key, child] : blocks) {
        size += child->get_params_mem_size();
    }
    for (auto& [name, tensor] : params) {
        size += ggml_nbytes(tensor);
    }
    return size;
}

ggml_tensor* unary(GGMLBlock& block, GGMLRunnerContext* ctx, const std::string& name, ggml_tensor* x) {
    // The cast is unchecked, so the child must really derive from UnaryBlock. GroupNorm has a
    // similar forward but does not.
    return std::static_pointer_cast<UnaryBlock>(block.blocks.at(name))->forward(ctx, x);
}
