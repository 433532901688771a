// The front-end logger: one formatting function and one sink shared by the
// front-end and the server.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "common.h"

// A message formatted by example_log_printf() goes to log_fn, by default log_print(), which
// filters it by level, escapes control characters and writes it to log_file and then to the
// console. Errors are also recorded in the thread's innermost LogErrorCapture before any
// filtering, so a caller can report their cause. log_file guards its state with one mutex, and its
// methods ending in _locked expect the caller to hold it. Until open() succeeds, writes to it are
// dropped.
std::atomic<int> log_level{VX_LOG_INFO};
ExampleLogFn log_fn               = log_print;
std::atomic<bool> log_color{false};
LogFile log_file;

namespace {

// Longer messages are cut here. The source location is appended after formatting, so it survives
// the cut.
constexpr size_t kMaxMessage = 4096;

struct LevelLook {
    const char* tag;
    // ANSI foreground colour code, placed in the escape sequence that log_print() writes when
    // colour is on.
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

// Indexed directly by level, so the order must follow the numeric values of the VX_LOG_ constants.
const char* const kLevelNames[] = {"debug", "verbose", "info", "warn", "error"};

} // namespace

std::string vx_basename(const std::string& path) {
    // A backslash counts as a separator only when the path has no slash at all.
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
    // Trailing line breaks are stripped so that the location lands on the same line as the
    // message; one break is added back at the end.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    if (level == VX_LOG_ERROR) {
        // Recorded before the sink is called, so a capture sees the error even when log_fn is null
        // or the level filter drops it.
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
// One chain of captures per thread: an error logged on a worker thread does not reach a capture
// opened on another.
thread_local LogErrorCapture* innermost_capture = nullptr;
} // namespace

LogErrorCapture::LogErrorCapture() : outer_(innermost_capture) { innermost_capture = this; }

// Captures must end in reverse order of creation, as scoped objects do. The first cause passes
// outward unless the outer capture already has one.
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

// Avoids saying the same thing twice. For the message "load failed", the cause "load failed: no
// file" is returned as it is, while the cause "no file" gives "load failed: no file".
std::string LogErrorCapture::explain(const std::string& message) const {
    if (cause_.empty()) {
        return message;
    }
    if (cause_.compare(0, message.size(), message) == 0) {
        return cause_;
    }
    return message + ": " + cause_;
}

// Makes control characters visible so that logged text can neither start a new line nor drive the
// terminal. Tabs and other UTF-8 text pass unchanged.
std::string log_escape(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        // A C1 control in UTF-8: 0xC2 followed by 0x80..0x9F.
        const bool c1 = c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                        static_cast<unsigned char>(text[i + 1]) <= 0x9F;
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if ((c < 0x20 && c != '\t') || c == 0x7F || c1) {
            char code[8];
            // A C1 control takes two bytes, so ++i consumes the second one and that byte is
            // printed: 0xC2 0x85 becomes \x85.
            snprintf(code, sizeof(code), "\\x%02x", c1 ? static_cast<unsigned char>(text[++i]) : c);
            out += code;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

void log_print(int level, const std::string& line, int min_level, bool color) {
    if (level < min_level) {
        return;
    }
    // One line per call: only a final line break stays a line break.
    const bool ends_line = !line.empty() && line.back() == '\n';
    std::string text     = log_escape(ends_line ? line.substr(0, line.size() - 1) : line);
    if (ends_line) {
        text += '\n';
    }
    const LevelLook look = level_look(level);
    // The file gets the tag without colour codes, whatever the console setting.
    log_file.write(std::string("[") + look.tag + "] " + text);
    FILE* stream = level == VX_LOG_ERROR ? stderr : stdout;
    if (color) {
        fprintf(stream, "\033[%d;1m[%s]\033[0m ", look.colour, look.tag);
    } else {
        fprintf(stream, "[%s] ", look.tag);
    }
    fflush(stream);
    fputs(text.c_str(), stream);
    fflush(stream);
}

LogFile::~LogFile() {
    close();
}

// Opens or switches the log file. The old descriptor is given up only once the new one is ready,
// so a failed switch leaves the current log running.
bool LogFile::open(const std::string& path, uint64_t max_bytes, std::string* error) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The same path with a live descriptor just takes the new bound. After a failed rotation fd_
    // is -1, so the same path is opened afresh.
    if (fd_ >= 0 && path == path_) {
        max_bytes_ = max_bytes;
        return true;
    }
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0) {
        if (error) {
            *error = std::strerror(errno);
        }
        if (fd >= 0) {
            ::close(fd);
        }
        return false;
    }
    // Prompts and paths are in the log: nobody else reads it, even when the
    // file was there before.
    if ((st.st_mode & 077) != 0) {
        // The mode passed to open() applies only to a newly created file. An existing 0644 file is
        // reduced to 0600 here.
        fchmod(fd, st.st_mode & 0700);
    }
    if (fd_ >= 0) {
        ::close(fd_);
    }
    fd_        = fd;
    path_      = path;
    max_bytes_ = max_bytes;
    // Counting starts from the existing length, so the bound also covers what earlier runs
    // appended.
    size_      = static_cast<uint64_t>(st.st_size);
    said_      = false;
    return true;
}

void LogFile::close() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (fd_ >= 0) {
        ::close(fd_);
    }
    fd_ = -1;
    path_.clear();
    size_ = 0;
}

std::string LogFile::path() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return path_;
}

// Reports the first problem since open() and suppresses later ones, so a failing rotation does not
// repeat itself at each write.
void LogFile::say_once_locked(const std::string& what) {
    if (said_) {
        return;
    }
    said_ = true;
    // Straight to the console: the log sink would come back here.
    fprintf(stderr, "[W] log file %s: %s\n", log_escape(path_).c_str(), what.c_str());
    fflush(stderr);
}

void LogFile::rotate_locked() {
    // The previous rotation goes. When the file cannot be renamed (a folder
    // in the way, a read-only folder, ...), it is emptied instead, so that it
    // never grows past its bound; when that fails too, nothing more is
    // written to it.
    const std::string old = path_ + ".1";
    if (std::rename(path_.c_str(), old.c_str()) != 0) {
        // Copied before ftruncate(), which may overwrite errno.
        const std::string why = std::strerror(errno);
        if (::ftruncate(fd_, 0) == 0) {
            // The descriptor was opened with O_APPEND, so the next write lands at the new end,
            // offset 0.
            size_ = 0;
            say_once_locked("cannot be renamed to " + log_escape(old) + " (" + why + "); it is emptied at its bound of " +
                            std::to_string(max_bytes_) + " bytes instead");
            return;
        }
        say_once_locked("cannot be renamed to " + log_escape(old) + " (" + why + ") nor emptied (" +
                        std::strerror(errno) + "); no more lines are written to it");
        ::close(fd_);
        fd_ = -1;
        return;
    }
    // The rename moved the name but not the descriptor: until the swap below, fd_ still refers to
    // the file now called ".1".
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) {
        // The open file is the rotated one now, already at the bound.
        say_once_locked("rotated, but no new file can be made (" + std::string(std::strerror(errno)) +
                        "); no more lines are written to it");
        ::close(fd_);
        fd_ = -1;
        return;
    }
    ::close(fd_);
    fd_   = fd;
    size_ = 0;
}

void LogFile::write(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (fd_ < 0) {
        return;
    }
    // A bound of 0 turns rotation off. With a bound of 100, a size of 90 and 20 new bytes, 110
    // exceeds it and the file rotates first. An empty file is not rotated, even for a text larger
    // than the bound.
    if (max_bytes_ > 0 && size_ > 0 && size_ + text.size() > max_bytes_) {
        rotate_locked();
        if (fd_ < 0) {
            return;
        }
    }
    size_t written = 0;
    while (written < text.size()) {
        // write() may take only part of the text, so the loop continues from where it stopped; an
        // interrupted call is simply repeated.
        const ssize_t n = ::write(fd_, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        written += static_cast<size_t>(n);
    }
    // Adds the bytes that really arrived, so size_ stays true after a partial write.
    size_ += written;
}

const char* log_level_name(int level) {
    if (level < VX_LOG_DEBUG || level > VX_LOG_ERROR) {
        return "unknown";
    }
    return kLevelNames[level];
}

// Matches the exact lower-case names and leaves level untouched when nothing matches.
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
