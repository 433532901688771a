#include "registry/version_override.h"

#include <map>
#include <mutex>

namespace vx {

namespace {

std::mutex& version_table_mutex() {
    static std::mutex mutex;
    return mutex;
}

std::map<std::string, VXVersion>& version_table() {
    static std::map<std::string, VXVersion> entries;
    return entries;
}

} // namespace

std::optional<VXVersion> model_version_override(const std::string& path) {
    std::lock_guard<std::mutex> lock(version_table_mutex());
    auto                        it = version_table().find(path);
    if (it == version_table().end()) {
        return std::nullopt;
    }
    return it->second;
}

// The writing side; declared for test code only (tests/support/version_override.h).
void set_model_version_override(const std::string& path, VXVersion version) {
    std::lock_guard<std::mutex> lock(version_table_mutex());
    version_table()[path] = version;
}

void clear_model_version_override(const std::string& path) {
    std::lock_guard<std::mutex> lock(version_table_mutex());
    version_table().erase(path);
}

} // namespace vx
