// Process-wide logging: one function formats, tags and dispatches a line to the
// callback the embedding program installed.
#pragma once

#include <cstdarg>
#include <string>

#include "ggml.h"
#include "veltrix.h"

#if defined(__GNUC__)
#define VX_PRINTF_FMT(f, a) __attribute__((format(printf, f, a)))
#else
#define VX_PRINTF_FMT(f, a)
#endif

void log_printf(vx_log_level_t level, const char* file, int line, const char* format, ...) VX_PRINTF_FMT(4, 5);

// Hands one finished line to the installed callback. A tag of exactly "ggml"
// gives "ggml: message\n", any other tag "message --- tag\n".
void vx_log_dispatch(vx_log_level_t level, const char* tag, const char* message);

// Log callback for the tensor library (install with ggml_log_set).
void vx_ggml_log_callback(enum ggml_log_level ggml_level, const char* text, void* user_data);

// Logs at error level a refusal of what the caller asked for (an input or a
// setting the loaded model cannot take), as opposed to a failure of the
// library itself; an open ErrorCapture remembers which of the two it was.
void log_refusal(const char* file, int line, const char* format, ...) VX_PRINTF_FMT(3, 4);

std::string vx_format(const char* format, ...) VX_PRINTF_FMT(1, 2);
std::string vx_vformat(const char* format, va_list args);

#define LOG_DEBUG(...) log_printf(VX_LOG_DEBUG, __FILE__, __LINE__, __VA_ARGS__)
#define LOG_VERBOSE(...) log_printf(VX_LOG_VERBOSE, __FILE__, __LINE__, __VA_ARGS__)
#define LOG_INFO(...) log_printf(VX_LOG_INFO, __FILE__, __LINE__, __VA_ARGS__)
#define LOG_WARN(...) log_printf(VX_LOG_WARN, __FILE__, __LINE__, __VA_ARGS__)
#define LOG_ERROR(...) log_printf(VX_LOG_ERROR, __FILE__, __LINE__, __VA_ARGS__)
#define LOG_REFUSAL(...) log_refusal(__FILE__, __LINE__, __VA_ARGS__)

namespace vx::log {

// While it lives, keeps the first error-level line the library logs on the
// calling thread: the reason an operation that then fails reports after its
// own message ("generation failed; see log for details: <cause>"). Captures
// nest; the innermost one collects, and hands its line to the one around it
// when that one has none yet.
class ErrorCapture {
public:
    ErrorCapture();
    ~ErrorCapture();
    ErrorCapture(const ErrorCapture&)            = delete;
    ErrorCapture& operator=(const ErrorCapture&) = delete;

    // The first error line (without its source tag), or empty.
    const std::string& cause() const { return cause_; }
    // The first error line was logged with LOG_REFUSAL.
    bool refused() const { return refused_; }

    // Records one error line into the calling thread's innermost capture.
    static void record(const std::string& message, bool refusal);

private:
    ErrorCapture* outer_;
    std::string cause_;
    bool refused_ = false;
};

} // namespace vx::log
