// Runs scripts/make_tiny_models.py for the tests: write_tiny_models() writes
// the given families with the given options into a folder, and
// TinyModelFiles is the base of the environments that give every test process
// of a program the files in a folder of their own and remove it at its end.
// Under ctest each test case runs as its own process, so the environments take
// the files from a cache the first process fills (keyed by the text of the
// script and of its package, and the arguments) instead of running the script
// again. The cache sits in the temporary folder ctest names ($VX_TEST_TMPDIR),
// whose cache goes after the run; without it (a program run on its own, its
// environments set up once) the script writes the files straight into the
// environment's folder.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>

#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "support/capture.h"

namespace vx_test {

inline constexpr const char* kTinyModelPython = "/usr/bin/python3";

inline const char* tiny_model_script() { return VX_TEST_FIXTURES_DIR "/../../scripts/make_tiny_models.py"; }

// The text the files follow from: the script's and that of every module of
// its package scripts/tiny_models/ (with the file names, in name order);
// empty when the script cannot be read.
inline std::string tiny_model_script_text() {
    namespace fs = std::filesystem;

    std::string text = read_file(tiny_model_script());
    if (text.empty()) {
        return text;
    }
    std::vector<fs::path> modules;
    std::error_code ec;
    for (const fs::directory_entry& entry :
         fs::directory_iterator(fs::path(tiny_model_script()).parent_path() / "tiny_models", ec)) {
        if (entry.path().extension() == ".py") {
            modules.push_back(entry.path());
        }
    }
    std::sort(modules.begin(), modules.end());
    for (const fs::path& module : modules) {
        text += '\n' + module.filename().string() + '\n' + read_file(module.string());
    }
    return text;
}

// Runs the script with `args` (options, then families) into `dir`; false when
// python is missing or the script fails.
inline bool write_tiny_models(const std::string& dir, const std::string& args) {
    if (!std::filesystem::exists(kTinyModelPython)) {
        return false;
    }
    const std::string cmd = std::string(kTinyModelPython) + " '" + tiny_model_script() + "' --out '" + dir + "' " +
                            args + " > /dev/null";
    return std::system(cmd.c_str()) == 0;
}

// Holds an exclusive lock on the file `path` (made when missing) while it
// lives; without the file it holds nothing.
class FileLock {
public:
    explicit FileLock(const std::filesystem::path& path) : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)) {
        while (fd_ >= 0 && ::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
    ~FileLock() {
        if (fd_ >= 0) {
            ::close(fd_); // releases the lock
        }
    }
    FileLock(const FileLock&)            = delete;
    FileLock& operator=(const FileLock&) = delete;

private:
    int fd_;
};

// A file of the cache as it was when it was handed out.
struct CachedFile {
    std::filesystem::path path;
    std::uintmax_t size = 0;
    std::filesystem::file_time_type written;
};

// As write_tiny_models, through a cache under `cache_root`: the first call for
// a script text and arguments writes the files into a folder of their own
// (renamed into place only when complete); a process that finds the set
// missing while another writes it waits for that one (a lock per set) rather
// than writing the same files at once. Every call puts the set's files into
// `dir` as hard links (copies where linking fails), so a set of hundreds of
// megabytes costs each process nothing to take. A test may delete or replace
// its files but must not write into them in place: that would change the
// cache's file; the environment's TearDown checks `handed` for it.
inline bool link_cached_tiny_models(const std::filesystem::path& cache_root, const std::string& dir,
                                    const std::string& args, std::vector<CachedFile>& handed) {
    namespace fs = std::filesystem;
    static const std::string text = tiny_model_script_text(); // once per process
    if (text.empty()) {
        return false;
    }
    char key[24];
    std::snprintf(key, sizeof key, "%016zx", std::hash<std::string>{}(text + '\n' + args));
    const fs::path ready = cache_root / key;
    std::error_code ec;
    if (!fs::is_directory(ready, ec)) {
        fs::create_directories(cache_root, ec);
        const FileLock lock(cache_root / (std::string(key) + ".lock"));
        if (!fs::is_directory(ready, ec)) {
            const fs::path part = cache_root / (std::string(key) + ".part." + std::to_string(getpid()));
            fs::remove_all(part, ec);
            fs::create_directories(part, ec);
            const bool written = !ec && write_tiny_models(part.string(), args);
            if (written) {
                fs::rename(part, ready, ec);
            }
            fs::remove_all(part, ec);
            if (!written || !fs::is_directory(ready, ec)) {
                return false;
            }
        }
    }
    for (const fs::directory_entry& entry : fs::directory_iterator(ready, ec)) {
        const fs::path to = fs::path(dir) / entry.path().filename();
        fs::remove(to, ec);
        fs::create_hard_link(entry.path(), to, ec);
        if (ec) {
            ec.clear();
            fs::copy_file(entry.path(), to, fs::copy_options::overwrite_existing, ec);
        } else {
            handed.push_back({entry.path(), fs::file_size(entry.path(), ec), fs::last_write_time(entry.path(), ec)});
        }
        if (ec) {
            return false;
        }
    }
    return !ec;
}

// An environment whose SetUp writes files with write() into its folder,
// `<tag>.<pid>` under the tests' temporary root (not temp_dir(): outside a
// test that names one folder per process, which it empties, so environments
// of one program would share it); TearDown removes the folder.
class TinyModelFiles : public ::testing::Environment {
public:
    static constexpr const char* kPython = kTinyModelPython;

    void TearDown() override {
        for (const CachedFile& file : handed_) {
            std::error_code ec;
            if (std::filesystem::file_size(file.path, ec) != file.size ||
                std::filesystem::last_write_time(file.path, ec) != file.written) {
                ADD_FAILURE() << "a test wrote into its link to the cached " << file.path.filename()
                              << " in place; write a copy instead";
                std::filesystem::remove_all(file.path.parent_path(), ec); // later processes write it anew
            }
        }
        if (!dir_.empty()) {
            std::filesystem::remove_all(dir_);
        }
    }

protected:
    explicit TinyModelFiles(std::string tag) : tag_(std::move(tag)) {}

    // Puts the files into the folder, made on first use (through the cache
    // when there is one); false without python or when the script fails.
    bool write(const std::string& args) {
        if (!std::filesystem::exists(kPython)) {
            return false;
        }
        if (dir_.empty()) {
            dir_ = (temp_root() / (tag_ + "." + std::to_string(getpid()))).string();
            std::filesystem::remove_all(dir_);
            std::filesystem::create_directories(dir_);
        }
        const char* root = std::getenv("VX_TEST_TMPDIR");
        if (root == nullptr || *root == '\0') {
            return write_tiny_models(dir_, args);
        }
        return link_cached_tiny_models(temp_root() / "tiny-model-cache", dir_, args, handed_);
    }
    const std::string& dir() const { return dir_; }

private:
    std::string tag_;
    std::string dir_;
    std::vector<CachedFile> handed_;
};

} // namespace vx_test
