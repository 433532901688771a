/*
 * Owns a ggml context of tensor descriptions and the back-end buffers behind them. reset() comes
 * first: it frees what was held and makes the context in which the caller creates tensors.
 * allocate() then backs those still without memory, and can run again after more are created,
 * adding another buffer. release() frees everything, so tensor pointers taken from the context are
 * invalid afterwards.
 */
#include "model/vae/carried_tensors.h"

#include <cstdint>
#include <new>

#include "core/graph/ggml_extend_backend.h"
#include "core/host_memory.h"
#include "core/log.h"

ggml_context* CarriedTensors::reset(size_t count, const std::string& desc, const char* what) {
    release();
    desc_ = desc;
    what_ = what;
    // The last field is no_alloc: the pool holds descriptions only, so its size follows count and
    // not the tensors' shapes.
    ctx_  = ggml_init({ggml_tensor_overhead() * count, nullptr, true});
    if (ctx_ == nullptr) {
        LOG_ERROR("%s: no context for the decoder's carried %s", desc_.c_str(), what_.c_str());
    }
    return ctx_;
}

void CarriedTensors::allocate(ggml_backend_t backend, bool zero) {
    uint64_t fresh = 0;
    for (ggml_tensor* t = ctx_ != nullptr ? ggml_get_first_tensor(ctx_) : nullptr; t != nullptr;
         t = ggml_get_next_tensor(ctx_, t)) {
        fresh += t->buffer == nullptr ? ggml_nbytes(t) : 0;
    }
    // Also the way out for a null context. ggml returns a null buffer when nothing is left to
    // allocate, which would be taken for a failure below.
    if (fresh == 0) {
        return;
    }
    // Refused like a compute buffer the host cannot hold, rather than
    // written into the host's exhaustion.
    const int64_t available = vx_allocatable_ram_bytes();
    // A negative figure skips this check, leaving the back-end's own result to decide.
    if (vx_backend_is_cpu(backend) && available >= 0 && fresh > (uint64_t)available) {
        LOG_ERROR("%s: the decoder's carried %s need %.1f MB, more than the %.1f MB the host can allocate",
                  desc_.c_str(), what_.c_str(), (double)fresh / (1024.0 * 1024.0),
                  (double)available / (1024.0 * 1024.0));
        throw std::bad_alloc();
    }
    ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(ctx_, backend);
    if (buffer == nullptr) {
        LOG_ERROR("%s: no memory for the decoder's carried %s", desc_.c_str(), what_.c_str());
        throw std::bad_alloc();
    }
    if (zero) {
        ggml_backend_buffer_clear(buffer, 0);
    }
    buffers_.push_back(buffer);
}

void CarriedTensors::release() {
    for (ggml_backend_buffer_t buffer : buffers_) {
        ggml_backend_buffer_free(buffer);
    }
    buffers_.clear();
    if (ctx_ != nullptr) {
        ggml_free(ctx_);
        ctx_ = nullptr;
    }
}

size_t CarriedTensors::bytes() const {
    size_t bytes = 0;
    for (ggml_backend_buffer_t buffer : buffers_) {
        bytes += ggml_backend_buffer_get_size(buffer);
    }
    return bytes;
}
