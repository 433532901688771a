// Memory for the tensors a video autoencoder carries from one graph to the
// next during a decode (its causal convolutions' frames): the tensors of one
// context, given memory of their own, outside every compute buffer, the
// first time they are made, and refused as a failed allocation when the host
// cannot hold them (the engine then retries smaller).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"

class CarriedTensors {
public:
    CarriedTensors() = default;
    ~CarriedTensors() { release(); }
    CarriedTensors(const CarriedTensors&)            = delete;
    CarriedTensors& operator=(const CarriedTensors&) = delete;

    // A fresh context for up to `count` tensors, the earlier ones released;
    // null (logged for `desc` and `what`, e.g. "frames") when none can be made.
    ggml_context* reset(size_t count, const std::string& desc, const char* what);
    ggml_context* ctx() const { return ctx_; }
    // Gives the context's tensors that have none their memory on `backend`,
    // zeroed when `zero`. Throws std::bad_alloc, logged, when the host cannot
    // hold them or the back-end gives no buffer.
    void allocate(ggml_backend_t backend, bool zero);
    void release();
    // Bytes held now.
    size_t bytes() const;

private:
    ggml_context* ctx_ = nullptr;
    std::string desc_;
    std::string what_;
    std::vector<ggml_backend_buffer_t> buffers_;
};
