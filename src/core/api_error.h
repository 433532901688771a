// Per-thread last-error text of the public interface and the weight-type names.
#pragma once

#include "core/log.h"
#include "ggml.h"
#include "veltrix.h"

namespace vx::api {

// Empties the calling thread's last-error text; every public function calls it first.
void clear_error();

// Writes "key: message" (or the message alone when key is null) into the
// calling thread's last-error text, cut to 511 characters, and returns status.
vx_status_t error(vx_status_t status, const char* key, const char* message);

// The error of an operation that failed after logging why: as above, with
// ": " and the first error line the capture kept after the message, so the
// caller reads the cause without the log.
vx_status_t error(vx_status_t status, const char* key, const char* message, const vx::log::ErrorCapture& capture);

} // namespace vx::api

// The tensor library's type of the same number, or GGML_TYPE_COUNT-equivalent
// (45) for values outside 0..44.
ggml_type vx_type_to_ggml_type(vx_type_t type);

// True for 0..45; logs and returns false otherwise. The rules text is not consulted.
bool validate_tensor_types(vx_type_t type, const char* tensor_type_rules);
