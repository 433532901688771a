/*
 * Keeps one error text per thread and translates between weight types and their names. The error
 * functions write the text and hand the status back, so a caller can report and return in one
 * statement. The type functions treat VX_TYPE_COUNT as the answer for an unknown type.
 */
#include "core/api_error.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "core/log.h"

// The pointer handed out by vx_get_last_error refers to this buffer, so its text changes with the
// thread's next error or clear and must not be used after the thread ends.
static thread_local char last_error[512] = {0};

namespace vx::api {

void clear_error() { last_error[0] = '\0'; }

vx_status_t error(vx_status_t status, const char* key, const char* message) {
    // Neither key nor message may point into last_error, since snprintf does not allow overlapping
    // source and destination. Null arguments print as nothing.
    snprintf(last_error, sizeof(last_error), "%s%s%s", key ? key : "", key ? ": " : "", message ? message : "");
    return status;
}

vx_status_t error(vx_status_t status, const char* key, const char* message, const vx::log::ErrorCapture& capture) {
    if (capture.cause().empty()) {
        return error(status, key, message);
    }
    const std::string text = std::string(message ? message : "") + ": " + capture.cause();
    return error(status, key, text.c_str());
}

} // namespace vx::api

extern "C" const char* vx_get_last_error(void) { return last_error; }

ggml_type vx_type_to_ggml_type(vx_type_t type) {
    const unsigned value = (unsigned)type;
    if (value <= 44u) {
        return (ggml_type)value;
    }
    return (ggml_type)VX_TYPE_COUNT;
}

extern "C" const char* vx_type_name(vx_type_t type) {
    // Types 43 and 44 are named here, before the tensor library is asked for a name.
    if ((unsigned)type == 43u) {
        return "f8_e4m3";
    }
    if ((unsigned)type == 44u) {
        return "f8_e5m2";
    }
    const unsigned value = (unsigned)vx_type_to_ggml_type(type);
    // This test keeps numbers beyond the library's own type table away from ggml_type_name.
    if (value == (unsigned)VX_TYPE_COUNT || value >= (unsigned)GGML_TYPE_COUNT) {
        return "NONE";
    }
    const char* name = ggml_type_name((ggml_type)value);
    return name ? name : "NONE";
}

extern "C" vx_type_t vx_type_from_name(const char* text) {
    // The text must not be null, and the comparison is case-sensitive.
    if (std::strcmp(text, "f8_e4m3") == 0) {
        return VX_TYPE_F8_E4M3;
    }
    if (std::strcmp(text, "f8_e5m2") == 0) {
        return VX_TYPE_F8_E5M2;
    }
    for (int value = 0; value < (int)VX_TYPE_COUNT; ++value) {
        const ggml_type type = (ggml_type)value;
        // Numbers the tensor library keeps free carry placeholder names
        // ("DEPRECATED"); they are no weight types.
        if (ggml_blck_size(type) == 0) {
            continue;
        }
        const char* name = ggml_type_name(type);
        if (name != nullptr && std::strcmp(name, text) == 0) {
            return (vx_type_t)value;
        }
    }
    return VX_TYPE_COUNT;
}

bool validate_tensor_types(vx_type_t type, const char* /*tensor_type_rules*/) {
    // The bound is inclusive, so VX_TYPE_COUNT itself passes too.
    if ((unsigned)type <= (unsigned)VX_TYPE_COUNT) {
        return true;
    }
    LOG_ERROR("weight type %s is not supported by this ggml build", vx_type_name(type));
    return false;
}
