// Runs scripts/make_tiny_models.py for the tests: write_tiny_models() writes
// the given families with the given options into a folder, and
// TinyModelFiles is the base of the environments that write their files once
// per test program into a folder of their own and remove it at its end.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>

#include <unistd.h>

namespace vx_test {

inline constexpr const char* kTinyModelPython = "/usr/bin/python3";

// Runs the script with `args` (options, then families) into `dir`; false when
// python is missing or the script fails.
inline bool write_tiny_models(const std::string& dir, const std::string& args) {
    if (!std::filesystem::exists(kTinyModelPython)) {
        return false;
    }
    const std::string script = VX_TEST_FIXTURES_DIR "/../../scripts/make_tiny_models.py";
    const std::string cmd =
        std::string(kTinyModelPython) + " '" + script + "' --out '" + dir + "' " + args + " > /dev/null";
    return std::system(cmd.c_str()) == 0;
}

// An environment whose SetUp writes files with write() into its folder,
// `<tag>.<pid>` under the tests' temporary root (not temp_dir(): outside a
// test that names one folder per process, which it empties, so environments
// of one program would share it); TearDown removes the folder.
class TinyModelFiles : public ::testing::Environment {
public:
    static constexpr const char* kPython = kTinyModelPython;

    void TearDown() override {
        if (!dir_.empty()) {
            std::filesystem::remove_all(dir_);
        }
    }

protected:
    explicit TinyModelFiles(std::string tag) : tag_(std::move(tag)) {}

    // Writes into the folder, made on first use; false without python or when
    // the script fails.
    bool write(const std::string& args) {
        if (!std::filesystem::exists(kPython)) {
            return false;
        }
        if (dir_.empty()) {
            const char* root                 = std::getenv("VX_TEST_TMPDIR");
            const std::filesystem::path base = root != nullptr ? root : std::filesystem::temp_directory_path() / "vx_tests";
            dir_ = (base / (tag_ + "." + std::to_string(getpid()))).string();
            std::filesystem::remove_all(dir_);
            std::filesystem::create_directories(dir_);
        }
        return write_tiny_models(dir_, args);
    }
    const std::string& dir() const { return dir_; }

private:
    std::string tag_;
    std::string dir_;
};

} // namespace vx_test
