// The public context handle and the guard every public entry runs its body in.
#pragma once

#include <exception>
#include <new>

#include "core/api_error.h"
#include "veltrix.h"

class VeltrixGGML;

struct vx_ctx_t {
    VeltrixGGML* engine = nullptr; // owned; lives exactly as long as the handle
};

namespace vx::api {

// The engine of a context; null for a null context or one without an engine.
inline VeltrixGGML* engine_of(const vx_ctx_t* ctx) { return ctx != nullptr ? ctx->engine : nullptr; }

// Runs `body` (which returns a status) and turns anything it throws into a
// status with its last-error text: an allocation failure into 6 "out of
// memory", any other error into `failure` with its own text, anything else
// into `failure` with "unexpected exception".
template <typename Body>
vx_status_t guarded(vx_status_t failure, Body&& body) {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return error(VX_STATUS_OUT_OF_MEMORY, nullptr, "out of memory");
    } catch (const std::exception& e) {
        return error(failure, nullptr, e.what());
    } catch (...) {
        return error(failure, nullptr, "unexpected exception");
    }
}

// For the queries that answer a plain value: `fallback` when `body` throws.
template <typename T, typename Body>
T quietly(T fallback, Body&& body) {
    try {
        return body();
    } catch (...) {
        return fallback;
    }
}

} // namespace vx::api
