// Shared pieces of the routed feed-forward layers.

#include "model/common/block_experts.h"

#include "ggml-cpu.h"

namespace MoE {

// Chooses the type a routed weight is held in and adds the graph steps on either side of the
// expert product. The type choice reads only the catalogue, while the other two functions only add
// nodes to the caller's graph.
ggml_type expert_weight_type(const TensorStorageMap& tensor_storage_map, const std::string& name, int64_t in_dim) {
    auto it = tensor_storage_map.find(name);
    if (it == tensor_storage_map.end()) {
        return GGML_TYPE_F32;
    }
    const TensorStorage& s = it->second;
    ggml_type type         = s.target_type != GGML_TYPE_COUNT ? s.target_type : s.type;
    // The range test comes first because the block size is looked up by type. With blocks of 32,
    // an in_dim of 100 leaves 4 values over, so F32 is used.
    if (type < 0 || type >= GGML_TYPE_COUNT || ggml_blck_size(type) <= 0 || in_dim % ggml_blck_size(type) != 0) {
        return GGML_TYPE_F32;
    }
    // Types without a product kernel cannot be multiplied at all.
    ggml_block_require(ggml_get_type_traits_cpu(type)->vec_dot != NULL, name,
                       "ggml_get_type_traits_cpu(type)->vec_dot != NULL");
    return type;
}

ggml_tensor* gather_chosen(ggml_context* g, ggml_tensor* v, ggml_tensor* sel) {
    // As [1, E, T] each value is a row of its own, so the row gather picks single values, token by
    // token.
    return ggml_get_rows(g, ggml_reshape_3d(g, v, 1, v->ne[0], v->ne[1]), sel);
}

ggml_tensor* sum_slots(ggml_context* g, ggml_tensor* y) {
    const int64_t W = y->ne[0], k = y->ne[1], T = y->ne[2];
    // Slot i starts i rows in and steps a whole token (nb[2]) at a time, so it views y without
    // copying.
    auto          slot = [&](int64_t i) { return ggml_view_2d(g, y, W, T, y->nb[2], size_t(i) * y->nb[1]); };
    if (k == 1) {
        return ggml_cont(g, slot(0));
    }
    ggml_tensor* out = ggml_add(g, slot(0), slot(1));
    for (int64_t i = 2; i < k; ++i) {
        out = ggml_add(g, out, slot(i));
    }
    return out; // [W, T]
}

} // namespace MoE
