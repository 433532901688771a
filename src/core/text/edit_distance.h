// The closeness of two names, for "did you mean" suggestions.
#pragma once

#include <cstddef>
#include <string_view>

namespace vx {

// Edits (insertions, deletions, substitutions) from a to b, ignoring ASCII
// case, when they are at most `limit`; otherwise limit + 1. Names whose
// lengths differ by more than the limit are judged by their lengths alone, so
// a name of any length costs at most (limit + shorter length) times the
// shorter length.
size_t edit_distance_within(std::string_view a, std::string_view b, size_t limit);

// How many edits a near spelling of a name of `length` bytes may be away:
// only a change of case for names of four letters or fewer (which are near
// too many others), else a third of the length, at least two.
size_t near_edit_limit(size_t length);

} // namespace vx
