// The front-end logger: one formatting function and one sink shared by the
// front-end and the server.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "common.h"

std::atomic<int> log_level{VX_LOG_INFO};
ExampleLogFn log_fn               = log_print;
std::atomic<bool> log_color{false};
std::unique_ptr<std::ostream> log_file;

namespace {

constexpr size_t kMaxMessage = 4096;

struct LevelLook {
    const char* tag;
    int colour;
};

LevelLook level_look(int level) {
    switch (level) {
        case VX_LOG_DEBUG: return {"D", 37};
        case VX_LOG_VERBOSE: return {"V", 37};
        case VX_LOG_INFO: return {"I", 34};
        case VX_LOG_WARN: return {"W", 35};
        case VX_LOG_ERROR: return {"E", 31};
        default: return {"?", 33};
    }
}

const char* const kLevelNames[] = {"debug", "verbose", "info", "warn", "error"};

} // namespace

std::string vx_basename(const std::string& path) {
    size_t pos = path.rfind('/');
    if (pos == std::string::npos) {
        pos = path.rfind('\\');
    }
    return pos == std::string::npos ? path : path.substr(pos + 1);
}

void example_log_printf(int level, const char* file, int line, const char* format, ...) {
    char buffer[kMaxMessage + 1] = {};
    va_list args;
    va_start(args, format);
    vsnprintf(buffer, sizeof(buffer), format, args);
    va_end(args);

    std::string text(buffer);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    if (level == VX_LOG_ERROR) {
        LogErrorCapture::record(text);
    }
    text += " --- ";
    text += vx_basename(file ? file : "");
    text += ":";
    text += std::to_string(line);
    text += "\n";
    if (log_fn) {
        log_fn(level, text, log_level, log_color);
    }
}

namespace {
thread_local LogErrorCapture* innermost_capture = nullptr;
} // namespace

LogErrorCapture::LogErrorCapture() : outer_(innermost_capture) { innermost_capture = this; }

LogErrorCapture::~LogErrorCapture() {
    innermost_capture = outer_;
    if (outer_ != nullptr && outer_->cause_.empty()) {
        outer_->cause_ = cause_;
    }
}

void LogErrorCapture::record(const std::string& message) {
    if (innermost_capture != nullptr && innermost_capture->cause_.empty()) {
        innermost_capture->cause_ = message;
    }
}

std::string LogErrorCapture::explain(const std::string& message) const {
    if (cause_.empty()) {
        return message;
    }
    if (cause_.compare(0, message.size(), message) == 0) {
        return cause_;
    }
    return message + ": " + cause_;
}

void log_print(int level, const std::string& line, int min_level, bool color) {
    if (log_file) {
        *log_file << line;
        log_file->flush();
    }
    if (level < min_level) {
        return;
    }
    FILE* stream         = level == VX_LOG_ERROR ? stderr : stdout;
    const LevelLook look = level_look(level);
    if (color) {
        fprintf(stream, "\033[%d;1m[%s]\033[0m ", look.colour, look.tag);
    } else {
        fprintf(stream, "[%s] ", look.tag);
    }
    fflush(stream);
    fputs(line.c_str(), stream);
    fflush(stream);
}

void print_utf8(FILE* stream, const char* text) {
    if (stream && text) {
        fputs(text, stream);
    }
}

const char* log_level_name(int level) {
    if (level < VX_LOG_DEBUG || level > VX_LOG_ERROR) {
        return "unknown";
    }
    return kLevelNames[level];
}

bool parse_log_level(const std::string& text, int& level) {
    for (int i = VX_LOG_DEBUG; i <= VX_LOG_ERROR; ++i) {
        if (text == kLevelNames[i]) {
            level = i;
            return true;
        }
    }
    return false;
}

std::string version_string() {
    return std::string("veltrix version ") + vx_version() + ", commit " + vx_commit();
}
