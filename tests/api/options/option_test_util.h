// Small helpers of the option tests: owned objects and tensors.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/tensor/tensor_handle.h"
#include "veltrix.h"

namespace vx_test {

struct OptDeleter {
    void operator()(vx_opt* o) const { vx_opt_free(o); }
};
using Opt = std::unique_ptr<vx_opt, OptDeleter>;

struct TensorDeleter {
    void operator()(vx_tensor_t* t) const { vx_tensor_free(t); }
};
using Tensor = std::unique_ptr<vx_tensor_t, TensorDeleter>;

constexpr int kU8  = 1;
constexpr int kF32 = 4;

// Zero-filled handle of that type and shape.
inline Tensor make_tensor(int type, std::vector<int64_t> extents) {
    return Tensor(vx::api::allocate_tensor(type, std::move(extents)));
}

inline int64_t refs(const vx_tensor_t* t) { return t->refcount.load(); }

} // namespace vx_test
