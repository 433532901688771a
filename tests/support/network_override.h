// Registration of replacement network configurations (registry/network_override.h),
// declared for test code only: library code reads entries and never writes them.
#pragma once

#include <string>
#include <utility>

#include "registry/network_override.h"

namespace vx {

// Replaces any entry of this runner description.
void set_network_override(const std::string& runner_desc, NetworkOverride entry);
void clear_network_override(const std::string& runner_desc);

} // namespace vx

namespace vx_test {

// An entry held for the lifetime of the object (a test's scope).
class ScopedNetworkOverride {
public:
    ScopedNetworkOverride(std::string runner_desc, vx::NetworkOverride entry) : desc_(std::move(runner_desc)) {
        vx::set_network_override(desc_, std::move(entry));
    }
    ~ScopedNetworkOverride() { vx::clear_network_override(desc_); }
    ScopedNetworkOverride(const ScopedNetworkOverride&)            = delete;
    ScopedNetworkOverride& operator=(const ScopedNetworkOverride&) = delete;

private:
    std::string desc_;
};

} // namespace vx_test
