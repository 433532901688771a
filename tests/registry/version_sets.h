// The sets of versions whose record answers a question, for the tests that
// state which versions take each trait.
#pragma once

#include <set>

#include "registry/model_registry.h"

namespace vx_test {

using VersionSet = std::set<VXVersion>;

// The versions whose traits satisfy `predicate` (an id without a record
// answers with the neutral traits).
template <typename Predicate>
VersionSet versions_with_traits(Predicate predicate) {
    VersionSet versions;
    for (int id = 0; id < VERSION_COUNT; id++) {
        if (predicate(version_traits(static_cast<VXVersion>(id)))) {
            versions.insert(static_cast<VXVersion>(id));
        }
    }
    return versions;
}

// The versions with a record that satisfies `predicate`.
template <typename Predicate>
VersionSet versions_with_record(Predicate predicate) {
    VersionSet versions;
    for (int id = 0; id < VERSION_COUNT; id++) {
        const ModelDefinition* definition = find_model_definition(static_cast<VXVersion>(id));
        if (definition != nullptr && predicate(*definition)) {
            versions.insert(static_cast<VXVersion>(id));
        }
    }
    return versions;
}

} // namespace vx_test
