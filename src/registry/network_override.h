// Replacement configurations of fixed-width networks, for tests. A network
// whose widths are fixed takes its configuration in its constructor (the
// defaults are the real widths); its builder asks here for a replacement
// registered under the runner's description and builds the real network when
// there is none. The same entry may carry a T5 or UMT5 tokenizer description
// for the conditioners that take one. Entries are registered only by test
// code: the registration is declared in tests/support/network_override.h,
// and nothing a user sets (options, model arguments, the environment, the
// public interface) reaches this table.
#pragma once

#include <any>
#include <optional>
#include <string>

namespace vx {

struct NetworkOverride {
    std::any    config;         // the configuration record the runner's builder reads
    std::string t5_description; // tokenizer description; empty: the built-in one
};

// The entry registered for runners of this description, if any.
std::optional<NetworkOverride> network_override(const std::string& runner_desc);

// The entry's configuration when one is registered and holds a Config.
template <typename Config>
std::optional<Config> network_override_config(const std::string& runner_desc) {
    const std::optional<NetworkOverride> entry = network_override(runner_desc);
    if (!entry) {
        return std::nullopt;
    }
    if (const Config* config = std::any_cast<Config>(&entry->config)) {
        return *config;
    }
    return std::nullopt;
}

} // namespace vx
