// The SenseNova U1.5 prompt-cache key.

#include "model/diffusion/sensenova_u1.h"

namespace SenseNovaU1 {

namespace {

// Turns a token-id sequence into a cache name: prefix_hash folds the ids byte by byte into 64 bits
// and prefix_cache_key prints that number behind a fixed stem, so equal sequences give equal
// names.
constexpr uint64_t kHashSeed  = 0x14650fb0739d0383ULL;
constexpr uint64_t kHashPrime = 0x100000001b3ULL;

} // namespace

uint64_t prefix_hash(const int32_t* ids, size_t count) {
    uint64_t h = kHashSeed;
    for (size_t i = 0; i < count; i++) {
        const uint32_t id = static_cast<uint32_t>(ids[i]);
        for (int byte = 0; byte < 4; byte++) {
            h = (h ^ ((id >> (8 * byte)) & 0xffu)) * kHashPrime;
        }
    }
    return (h ^ static_cast<uint64_t>(count)) * kHashPrime;
}

std::string prefix_cache_key(uint64_t hash) {
    return "snu15." + std::to_string(hash);
}

} // namespace SenseNovaU1
