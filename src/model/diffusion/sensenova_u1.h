// The SenseNova U1.5 runner's prompt cache: the prompt's keys and values of
// every layer are computed once per distinct token-id sequence and kept in the
// runner's session cache under a key made from the ids.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace SenseNovaU1 {

// 64-bit FNV-style hash of the ids (each id's four bytes, least significant
// first), folded with the id count.
uint64_t prefix_hash(const int32_t* ids, size_t count);

// "snu15." followed by the hash in unsigned decimal: the name stem of the
// cached keys and values ("<key>.<layer>.k" / ".v").
std::string prefix_cache_key(uint64_t hash);

} // namespace SenseNovaU1
