/*
 * Captures log lines and standard output for tests, and manages their temporary folders. Log
 * capture records under a mutex through a callback that carries the object's address, and readers
 * take the same mutex. Stdout capture works on file descriptors, so it also catches output written
 * below stdio. Each folder handed out is noted in a shared list, which the test listener later
 * walks to decide what to delete.
 */
#include "support/capture.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace vx_test {

LogCapture::LogCapture() { vx_set_log_callback(&LogCapture::callback, this); }
// Clears the callback instead of putting back an earlier one, so captures must not overlap.
LogCapture::~LogCapture() { vx_set_log_callback(nullptr, nullptr); }

void LogCapture::callback(vx_log_level_t level, const char* text, void* data) {
    auto* self = static_cast<LogCapture*>(data);
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->lines_.push_back({level, text});
}

std::vector<LogLine> LogCapture::lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
}

size_t LogCapture::count(const std::string& part) const {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t n = 0;
    for (const auto& line : lines_) {
        // Adds 0 or 1 per line, however often the text occurs in it.
        n += line.text.find(part) != std::string::npos;
    }
    return n;
}

double largest_compute_buffer_mb(const LogCapture& log, const std::string& desc) {
    const std::string lead = desc + " compute buffer size: ";
    double largest         = 0.0;
    for (const LogLine& line : log.lines()) {
        const size_t at = line.text.find(lead);
        if (at != std::string::npos) {
            // atof stops at the first character that is not part of a number, so "12.50 MB" gives
            // 12.5.
            largest = std::max(largest, std::atof(line.text.c_str() + at + lead.size()));
        }
    }
    return largest;
}

StdoutCapture::StdoutCapture() {
    // Pushes out text buffered earlier, which would otherwise land in the capture file.
    fflush(stdout);
    file_     = tmpfile();
    saved_fd_ = dup(fileno(stdout));
    dup2(fileno(file_), fileno(stdout));
}

StdoutCapture::~StdoutCapture() { restore(); }

// Ends the capture and runs once: after text() has called it, further output goes to the real
// stdout and the destructor does nothing.
void StdoutCapture::restore() {
    if (done_) {
        return;
    }
    done_ = true;
    fflush(stdout);
    dup2(saved_fd_, fileno(stdout));
    close(saved_fd_);
    // The duplicated descriptor shares its offset with file_, which therefore stands after the
    // last write.
    fseek(file_, 0, SEEK_SET);
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), file_)) > 0) {
        text_.append(buf, n);
    }
    fclose(file_);
}

std::string StdoutCapture::text() {
    restore();
    return text_;
}

namespace {

struct MadeFolder {
    bool in_test;
    std::filesystem::path path;
};

std::mutex made_folders_mutex;
std::vector<MadeFolder> made_folders;

} // namespace

std::filesystem::path temp_root() {
    const char* root = getenv("VX_TEST_TMPDIR");
    return root ? std::filesystem::path(root) : std::filesystem::temp_directory_path() / "vx_tests";
}

// A second call in the same test yields the same path and empties it again.
std::string temp_dir() {
    const std::filesystem::path base = temp_root();
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = info ? std::string(info->test_suite_name()) + "." + info->name() : "unnamed";
    for (char& c : name) {
        // Parameterised test names contain slashes, which would create nested folders: "A/B.c/0"
        // becomes "A_B.c_0".
        if (c == '/') {
            c = '_';
        }
    }
    std::filesystem::path dir = base / (name + "." + std::to_string(getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    std::lock_guard<std::mutex> lock(made_folders_mutex);
    made_folders.push_back({info != nullptr, dir});
    return dir.string();
}

void TempFolderCleanup::OnTestEnd(const ::testing::TestInfo& info) {
    if (info.result() == nullptr || info.result()->Failed()) {
        return;
    }
    std::lock_guard<std::mutex> lock(made_folders_mutex);
    for (auto it = made_folders.begin(); it != made_folders.end();) {
        if (it->in_test) {
            std::error_code ec;
            // With an error code, a failed removal does not throw; the entry is dropped
            // regardless.
            std::filesystem::remove_all(it->path, ec);
            it = made_folders.erase(it);
        } else {
            ++it;
        }
    }
}

void TempFolderCleanup::OnTestProgramEnd(const ::testing::UnitTest& unit) {
    if (!unit.Passed()) {
        return;
    }
    std::lock_guard<std::mutex> lock(made_folders_mutex);
    for (const auto& folder : made_folders) {
        std::error_code ec;
        std::filesystem::remove_all(folder.path, ec);
    }
    made_folders.clear();
}

std::string read_file(const std::string& path) {
    // One read of the whole file: test files run to hundreds of MB, too many
    // for a character-by-character copy in unoptimised test code.
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) {
        return {};
    }
    std::string bytes(static_cast<size_t>(in.tellg()), '\0');
    in.seekg(0);
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Keeps only the bytes actually read if the read came up short.
    bytes.resize(static_cast<size_t>(in.gcount()));
    return bytes;
}

} // namespace vx_test
