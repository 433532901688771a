#include "registry/version_override.h"

#include <map>
#include <mutex>

namespace vx {

namespace {

std::mutex& table_mutex() {
    static std::mutex mutex;
    return mutex;
}

std::map<std::string, VXVersion>& table() {
    static std::map<std::string, VXVersion> entries;
    return entries;
}

} // namespace

std::optional<VXVersion> model_version_override(const std::string& path) {
    std::lock_guard<std::mutex> lock(table_mutex());
    auto                        it = table().find(path);
    if (it == table().end()) {
        return std::nullopt;
    }
    return it->second;
}

// The writing side; declared for test code only (tests/support/version_override.h).
void set_model_version_override(const std::string& path, VXVersion version) {
    std::lock_guard<std::mutex> lock(table_mutex());
    table()[path] = version;
}

void clear_model_version_override(const std::string& path) {
    std::lock_guard<std::mutex> lock(table_mutex());
    table().erase(path);
}

} // namespace vx
