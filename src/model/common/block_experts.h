// Pieces shared by the routed (mixture-of-experts) feed-forward layers: the
// element type an expert tensor keeps, the gathering of each token's chosen
// values and the sum over a token's expert slots. Only the experts a token
// chooses are multiplied (the tensor library's indexed matrix product).
#pragma once

#include <cstdint>
#include <string>

#include "model/common/ggml_block.h"

namespace MoE {

// The effective stored type of an expert or router weight `name` (its
// conversion target when it has one), F32 when the catalogue lacks it or when
// its rows of `in_dim` values do not fill the type's blocks. A type without a
// product kernel is refused (runtime error naming the tensor).
ggml_type expert_weight_type(const TensorStorageMap& tensor_storage_map, const std::string& name, int64_t in_dim);

// The values of `v` [E, T] at the chosen indices sel [k, T] (I32) -> [1, k, T].
ggml_tensor* gather_chosen(ggml_context* g, ggml_tensor* v, ggml_tensor* sel);

// Sum over the k slots of y [W, k, T], slot 0 + slot 1, then + slot 2, ...
// -> [W, T]; with one slot, that slot made contiguous.
ggml_tensor* sum_slots(ggml_context* g, ggml_tensor* y);

} // namespace MoE
