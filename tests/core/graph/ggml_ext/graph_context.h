// A metadata-only tensor context for building test graphs.
#pragma once

#include "ggml.h"

namespace vx_test {

class GraphContext {
public:
    // Only tensor and graph records live in the pool, sized for the given number of tensors plus
    // four graphs with gradients. The last initialiser is no_alloc, so tensors made here have null
    // data until a back-end buffer is allocated for the context.
    explicit GraphContext(size_t tensors = 256, size_t graph_size = GGML_DEFAULT_GRAPH_SIZE) {
        ggml_init_params params = {ggml_tensor_overhead() * tensors + 4 * ggml_graph_overhead_custom(graph_size, true),
                                   nullptr, true};
        ctx_                    = ggml_init(params);
    }
    ~GraphContext() { ggml_free(ctx_); }
    // The destructor frees the context, so a copy would free it twice.
    GraphContext(const GraphContext&)            = delete;
    GraphContext& operator=(const GraphContext&) = delete;

    ggml_context* get() const { return ctx_; }
    operator ggml_context*() const { return ctx_; }

    ggml_tensor* f32(int64_t ne0, int64_t ne1 = 1, int64_t ne2 = 1, int64_t ne3 = 1) const {
        return ggml_new_tensor_4d(ctx_, GGML_TYPE_F32, ne0, ne1, ne2, ne3);
    }
    ggml_tensor* of(ggml_type type, int64_t ne0, int64_t ne1 = 1, int64_t ne2 = 1, int64_t ne3 = 1) const {
        return ggml_new_tensor_4d(ctx_, type, ne0, ne1, ne2, ne3);
    }

private:
    ggml_context* ctx_ = nullptr;
};

} // namespace vx_test
