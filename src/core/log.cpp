/*
 * Formats printf-style messages, remembers the first error on each thread and hands finished lines
 * to one process-wide callback. log_printf and log_refusal expand their arguments into a string
 * and meet in log_line, which records errors before it builds the file:line tag and dispatches.
 * Lines from ggml skip that step and enter at vx_log_dispatch, so no ErrorCapture sees them. Open
 * captures form a per-thread stack linked through outer_.
 */
#include "core/log.h"

#include <cstdio>
#include <cstring>

static vx_log_cb_t vx_log_cb = nullptr;
static void* vx_log_cb_data  = nullptr;

extern "C" void vx_set_log_callback(vx_log_cb_t cb, void* data) {
    vx_log_cb      = cb;
    vx_log_cb_data = data;
}

// Tries the stack buffer first; vsnprintf returns the full length without the terminator, so 127
// characters fit and 128 take the second pass. Each pass needs its own va_copy, because a va_list
// cannot be read again once vsnprintf has used it.
std::string vx_vformat(const char* format, va_list args) {
    char stack_buf[128];
    va_list first;
    va_list second;
    va_copy(first, args);
    va_copy(second, args);
    const int n = vsnprintf(stack_buf, sizeof(stack_buf), format, first);
    va_end(first);
    std::string out;
    if (n < 0) {
        // format error: empty text
    } else if (n < (int)sizeof(stack_buf)) {
        out.assign(stack_buf, (size_t)n);
    } else {
        out.resize((size_t)n);
        // The size n + 1 leaves room for the terminator, which lands on the string's own.
        if (vsnprintf(&out[0], (size_t)n + 1, format, second) < 0) {
            out.clear();
        }
    }
    va_end(second);
    return out;
}

std::string vx_format(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string out = vx_vformat(format, args);
    va_end(args);
    return out;
}

namespace vx::log {

namespace {
thread_local ErrorCapture* innermost = nullptr;
} // namespace

ErrorCapture::ErrorCapture() : outer_(innermost) { innermost = this; }

// Captures must end in the reverse order of their creation and on the same thread, or innermost
// would point at the wrong one.
ErrorCapture::~ErrorCapture() {
    innermost = outer_;
    if (outer_ != nullptr && outer_->cause_.empty() && !cause_.empty()) {
        outer_->cause_   = cause_;
        outer_->refused_ = refused_;
    }
}

void ErrorCapture::record(const std::string& message, bool refusal) {
    ErrorCapture* capture = innermost;
    if (capture == nullptr || !capture->cause_.empty() || message.empty()) {
        return;
    }
    capture->cause_ = message;
    // A message made only of line breaks trims to empty, so the capture stays open for the next
    // error.
    while (!capture->cause_.empty() && (capture->cause_.back() == '\n' || capture->cause_.back() == '\r')) {
        capture->cause_.pop_back();
    }
    capture->refused_ = refusal;
}

} // namespace vx::log

static const char* base_name(const char* path) {
    if (const char* slash = strrchr(path, '/')) {
        return slash + 1;
    }
    if (const char* backslash = strrchr(path, '\\')) {
        return backslash + 1;
    }
    return path;
}

static void log_line(vx_log_level_t level, bool refusal, const char* file, int line, const std::string& message) {
    // Recording comes before dispatch, which returns early without a callback, so causes are kept
    // even when nobody listens.
    if (level == VX_LOG_ERROR) {
        vx::log::ErrorCapture::record(message, refusal);
    }
    const std::string tag = vx_format("%s:%d", base_name(file ? file : ""), line);
    vx_log_dispatch(level, tag.c_str(), message.c_str());
}

void log_printf(vx_log_level_t level, const char* file, int line, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const std::string message = vx_vformat(format, args);
    va_end(args);
    log_line(level, false, file, line, message);
}

void log_refusal(const char* file, int line, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const std::string message = vx_vformat(format, args);
    va_end(args);
    log_line(VX_LOG_ERROR, true, file, line, message);
}

void vx_log_dispatch(vx_log_level_t level, const char* tag, const char* message) {
    vx_log_cb_t cb = vx_log_cb;
    if (cb == nullptr) {
        return;
    }
    std::string text = message ? message : "";
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    std::string line;
    if (tag != nullptr && strcmp(tag, "ggml") == 0) {
        line = "ggml: " + text + "\n";
    } else {
        line = text + " --- " + (tag ? tag : "") + "\n";
    }
    // The text belongs to the local string, so a callback that keeps it must copy it.
    cb(level, line.c_str(), vx_log_cb_data);
}

void vx_ggml_log_callback(enum ggml_log_level ggml_level, const char* text, void* /*user_data*/) {
    vx_log_level_t level = VX_LOG_VERBOSE;
    // These three levels keep their number through the cast, so both enums must agree on them;
    // every other level becomes verbose.
    if (ggml_level == GGML_LOG_LEVEL_INFO || ggml_level == GGML_LOG_LEVEL_WARN || ggml_level == GGML_LOG_LEVEL_ERROR) {
        level = (vx_log_level_t)ggml_level;
    }
    vx_log_dispatch(level, "ggml", text);
}
