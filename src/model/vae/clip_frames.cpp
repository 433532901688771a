#include "model/vae/clip_frames.h"

#include <new>

#include "core/graph/ggml_extend_backend.h"
#include "core/host_memory.h"
#include "core/log.h"

ggml_tensor* clip_frames(GGMLRunnerContext* ctx, ggml_tensor* x, int64_t start, int64_t end) {
    if (start == 0 && end == x->ne[2]) {
        return x;
    }
    return ggml_cont(ctx->ggml_ctx, ggml_view_4d(ctx->ggml_ctx, x, x->ne[0], x->ne[1], end - start, x->ne[3], x->nb[1],
                                                 x->nb[2], x->nb[3], start * x->nb[2]));
}

ggml_tensor* clip_last_frames(GGMLRunnerContext* ctx, ggml_tensor* x, int64_t n) {
    const int64_t t = x->ne[2];
    return clip_frames(ctx, x, t > n ? t - n : 0, t);
}

ggml_tensor* in_graph_now(GGMLRunnerContext* ctx, ggml_tensor* t) {
    if (ctx->graph != nullptr && t != nullptr) {
        ggml_build_forward_expand(ctx->graph, t);
    }
    return t;
}

ggml_tensor* join_carried_frames(GGMLRunnerContext* ctx, ggml_context* kept, ggml_tensor*& slot, ggml_tensor* front,
                                 ggml_tensor* x, int64_t n, int64_t trim) {
    GGML_ASSERT(ctx->graph != nullptr && x->type == GGML_TYPE_F32 && n >= 1 && trim >= 0 && trim <= x->ne[2]);
    ggml_context* g = ctx->ggml_ctx;
    if (slot == nullptr) {
        slot = ggml_new_tensor_4d(kept, GGML_TYPE_F32, x->ne[0], x->ne[1], n, x->ne[3]);
    }
    GGML_ASSERT(slot->ne[0] == x->ne[0] && slot->ne[1] == x->ne[1] && slot->ne[2] == n && slot->ne[3] == x->ne[3]);
    ggml_tensor* joined = ggml_concat(g, front != nullptr ? front : slot, x, 2); // [W, H, n + T, C]
    GGML_ASSERT(joined->ne[2] == n + x->ne[2]);
    ggml_tensor* kept_frames = ggml_view_4d(g, joined, x->ne[0], x->ne[1], n, x->ne[3], joined->nb[1], joined->nb[2],
                                            joined->nb[3], (joined->ne[2] - trim - n) * joined->nb[2]);
    ggml_build_forward_expand(ctx->graph, ggml_cpy(g, kept_frames, slot));
    return joined;
}

bool CarriedFrames::begin(size_t tensors) {
    release();
    ggml_init_params params = {ggml_tensor_overhead() * tensors, nullptr, true};
    ctx_                    = ggml_init(params);
    if (ctx_ == nullptr) {
        LOG_ERROR("%s: no context for the decoder's carried frames", desc_.c_str());
        return false;
    }
    return true;
}

void CarriedFrames::allocate(ggml_backend_t backend) {
    uint64_t fresh = 0;
    for (ggml_tensor* t = ctx_ != nullptr ? ggml_get_first_tensor(ctx_) : nullptr; t != nullptr;
         t = ggml_get_next_tensor(ctx_, t)) {
        fresh += t->buffer == nullptr ? ggml_nbytes(t) : 0;
    }
    if (fresh == 0) {
        return;
    }
    const int64_t available = vx_allocatable_ram_bytes();
    if (vx_backend_is_cpu(backend) && available >= 0 && fresh > (uint64_t)available) {
        LOG_ERROR("%s: the decoder's carried frames need %.1f MB, more than the %.1f MB the host can allocate",
                  desc_.c_str(), (double)fresh / (1024.0 * 1024.0), (double)available / (1024.0 * 1024.0));
        throw std::bad_alloc();
    }
    ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(ctx_, backend);
    if (buffer == nullptr) {
        LOG_ERROR("%s: no memory for the decoder's carried frames", desc_.c_str());
        throw std::bad_alloc();
    }
    ggml_backend_buffer_clear(buffer, 0);
    buffers_.push_back(buffer);
}

void CarriedFrames::release() {
    for (ggml_backend_buffer_t buffer : buffers_) {
        ggml_backend_buffer_free(buffer);
    }
    buffers_.clear();
    if (ctx_ != nullptr) {
        ggml_free(ctx_);
        ctx_ = nullptr;
    }
}

size_t CarriedFrames::bytes() const {
    size_t bytes = 0;
    for (ggml_backend_buffer_t buffer : buffers_) {
        bytes += ggml_backend_buffer_get_size(buffer);
    }
    return bytes;
}
