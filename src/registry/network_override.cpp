#include "registry/network_override.h"

#include <map>
#include <mutex>

namespace vx {

namespace {

std::mutex& table_mutex() {
    static std::mutex mutex;
    return mutex;
}

std::map<std::string, NetworkOverride>& table() {
    static std::map<std::string, NetworkOverride> entries;
    return entries;
}

} // namespace

std::optional<NetworkOverride> network_override(const std::string& runner_desc) {
    std::lock_guard<std::mutex> lock(table_mutex());
    auto                        it = table().find(runner_desc);
    if (it == table().end()) {
        return std::nullopt;
    }
    return it->second;
}

// The writing side; declared for test code only (tests/support/network_override.h).
void set_network_override(const std::string& runner_desc, NetworkOverride entry) {
    std::lock_guard<std::mutex> lock(table_mutex());
    table()[runner_desc] = std::move(entry);
}

void clear_network_override(const std::string& runner_desc) {
    std::lock_guard<std::mutex> lock(table_mutex());
    table().erase(runner_desc);
}

} // namespace vx
