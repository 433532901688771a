// Pieces the model manager's storage, staging and prefetch share: byte
// arithmetic that saturates, the chunking of parameters into device buffers
// and tensor-description contexts that never abort.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <utility>
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"
#include "model_io/model_manager.h"

namespace model_manager_chunks {

constexpr uint64_t kMaxChunkBytes = uint64_t(1) << 30; // device buffers hold at most 1 GiB
constexpr uint64_t kLargest       = std::numeric_limits<uint64_t>::max();

inline double mib(uint64_t bytes) { return (double)bytes / 1048576.0; }

inline uint64_t align_up(uint64_t size, uint64_t alignment) {
    if (alignment <= 1) {
        return size;
    }
    const uint64_t rest = size % alignment;
    return rest == 0 ? size : (size > kLargest - (alignment - rest) ? kLargest : size + (alignment - rest));
}

inline uint64_t add_saturating(uint64_t a, uint64_t b) { return a > kLargest - b ? kLargest : a + b; }

inline bool is_power_of_two(size_t value) { return value != 0 && (value & (value - 1)) == 0; }

inline const char* memory_kind(bool host) { return host ? "RAM" : "VRAM"; }

// Host memory as the loader sees it: no buffer (the runner's own memory) or a host buffer.
inline bool in_host_memory(const ggml_tensor* tensor) {
    return tensor->buffer == nullptr || ggml_backend_buffer_is_host(tensor->buffer);
}

// Largest bytes one buffer of the type may hold; 0 means no limit.
inline uint64_t chunk_limit(ggml_backend_buffer_type_t buft) {
    const uint64_t max_size = (uint64_t)ggml_backend_buft_get_max_size(buft);
    if (ggml_backend_buft_is_host(buft)) {
        return max_size;
    }
    return max_size >= 1 && max_size <= kMaxChunkBytes ? max_size : kMaxChunkBytes;
}

// Splits the states into consecutive chunks for buffers of the type: each
// tensor takes its allocation size rounded up to the type's alignment, and a
// chunk stays within the type's chunk limit (a tensor larger than the limit
// gets a chunk of its own). Sums saturate.
inline std::vector<std::pair<std::vector<ModelManager::TensorState*>, uint64_t>> pack_chunks(
    const std::vector<ModelManager::TensorState*>& states, ggml_backend_buffer_type_t buft) {
    const uint64_t alignment = ggml_backend_buft_get_alignment(buft);
    const uint64_t limit     = chunk_limit(buft);
    std::vector<std::pair<std::vector<ModelManager::TensorState*>, uint64_t>> chunks(1);
    for (ModelManager::TensorState* state : states) {
        const uint64_t size = align_up(ggml_backend_buft_get_alloc_size(buft, state->tensor), alignment);
        auto& current       = chunks.back();
        if (!current.first.empty() && limit != 0 && add_saturating(current.second, size) > limit) {
            chunks.push_back({{state}, size});
            continue;
        }
        current.first.push_back(state);
        current.second = add_saturating(current.second, size);
    }
    return chunks;
}

// A context for `n_tensors` tensor descriptions (data not allocated), its
// memory taken without the tensor library's abort on exhaustion: null when
// memory is short. Free with free_metadata_context.
inline ggml_context* new_metadata_context(size_t n_tensors, void** memory) {
    const size_t size = std::max<size_t>(1, n_tensors) * ggml_tensor_overhead();
    *memory           = std::aligned_alloc(64, (size + 63) / 64 * 64);
    if (*memory == nullptr) {
        return nullptr;
    }
    ggml_init_params params = {size, *memory, true};
    return ggml_init(params);
}

inline void free_metadata_context(ggml_context* ctx, void* memory) {
    if (ctx != nullptr) {
        ggml_free(ctx);
    }
    std::free(memory);
}

} // namespace model_manager_chunks
