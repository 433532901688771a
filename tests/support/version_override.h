// Registration of model versions for model files (registry/version_override.h),
// declared for test code only: library code reads entries and never writes them.
#pragma once

#include <string>
#include <utility>

#include "registry/version_override.h"

namespace vx {

// Replaces any entry of this path.
void set_model_version_override(const std::string& path, VXVersion version);
void clear_model_version_override(const std::string& path);

} // namespace vx

namespace vx_test {

// The file at `path` stands for `version` for the lifetime of the object (a
// test's scope).
class ScopedVersionOverride {
public:
    ScopedVersionOverride(std::string path, VXVersion version) : path_(std::move(path)) {
        vx::set_model_version_override(path_, version);
    }
    ~ScopedVersionOverride() { vx::clear_model_version_override(path_); }
    ScopedVersionOverride(const ScopedVersionOverride&)            = delete;
    ScopedVersionOverride& operator=(const ScopedVersionOverride&) = delete;

private:
    std::string path_;
};

} // namespace vx_test
