// Pieces every CPU kernel needs: the CPU back-end's parallel procedure, byte
// overlap between a node and its sources, and scratch memory for a step.
#pragma once

#include "ggml-backend.h"
#include "ggml-ext-plan.h"
#include "ggml-ext.h"
#include "ggml.h"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace vx_cpu {

// The back-end's "ggml_ext_cpu_parallel_v1" procedure, or null when its
// device's registry does not offer it.
ggml_ext_cpu_parallel_t cpu_parallel_hook(ggml_backend_t backend);
// The same for a device (null device: null).
ggml_ext_cpu_parallel_t cpu_parallel_hook(ggml_backend_dev_t dev);

// Whether the byte ranges [data, data + size) of two tensors overlap.
bool bytes_overlap(const ggml_tensor* a, const ggml_tensor* b);

// Whether the node's bytes overlap those of any of its sources.
bool overlaps_any_source(const ggml_tensor* node);

// Scratch bytes of one kernel step: the plan's workspace when it is large
// enough, else a temporary block owned by this object (the plan may have
// sized the step before the node had memory, or given no workspace at all).
class StepScratch {
public:
    // False when neither the workspace nor a temporary block can hold `bytes`.
    bool reserve(const ggml_ext_execution_context* ctx, size_t bytes);
    uint8_t* data() const { return data_; }

private:
    std::unique_ptr<uint8_t[]> owned_;
    uint8_t*                   data_ = nullptr;
};

inline int64_t round_up4(int64_t v) {
    return (v + 3) / 4 * 4;
}

// The part [begin, end) of `count` items that thread ith of nth takes when
// the items are cut into nearly equal contiguous parts.
inline void thread_range(int64_t count, int ith, int nth, int64_t* begin, int64_t* end) {
    *begin = count * ith / nth;
    *end   = count * (ith + 1) / nth;
}

} // namespace vx_cpu
