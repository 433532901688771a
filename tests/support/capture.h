// Test helpers: capture log lines and standard output; temporary folders and
// whole-file reads.
#pragma once

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "veltrix.h"

namespace vx_test {

struct LogLine {
    vx_log_level_t level;
    std::string text;
};

// Installs itself as the log callback for its lifetime and records every line.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    std::vector<LogLine> lines() const;
    // Number of recorded lines that contain `part`.
    size_t count(const std::string& part) const;

private:
    static void callback(vx_log_level_t level, const char* text, void* data);
    mutable std::mutex mutex_;
    std::vector<LogLine> lines_;
};

// The largest compute buffer, in MB, that the recorded lines report for the
// runner `desc` ("<desc> compute buffer size: <MB> MB..."); 0 when none.
double largest_compute_buffer_mb(const LogCapture& log, const std::string& desc);

// Redirects stdout into a temporary file while alive; text() returns what was written.
class StdoutCapture {
public:
    StdoutCapture();
    ~StdoutCapture();
    std::string text();

private:
    void restore();
    int saved_fd_ = -1;
    FILE* file_   = nullptr;
    std::string text_;
    bool done_ = false;
};

// The tests' temporary root: $VX_TEST_TMPDIR, else <system temp>/vx_tests.
std::filesystem::path temp_root();

// A fresh, empty folder for the calling test, under temp_root(). The folder
// goes when its test passes (a failed test's stays, to be looked at); one made
// outside a test goes when the whole program passes.
std::string temp_dir();

// Removes the folders temp_dir() made, as said there; test_main installs it.
class TempFolderCleanup : public ::testing::EmptyTestEventListener {
public:
    void OnTestEnd(const ::testing::TestInfo& info) override;
    void OnTestProgramEnd(const ::testing::UnitTest& unit) override;
};

// The whole file as bytes; empty when it cannot be read.
std::string read_file(const std::string& path);

} // namespace vx_test
