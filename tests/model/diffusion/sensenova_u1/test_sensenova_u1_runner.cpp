// The SenseNova U1.5 prompt-cache key: a fixed value for known ids, and every
// part of the id sequence (values, order, length, high bytes) changes it.

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "model/diffusion/sensenova_u1.h"

namespace {

std::string key_of(const std::vector<int32_t>& ids) {
    return SenseNovaU1::prefix_cache_key(SenseNovaU1::prefix_hash(ids.data(), ids.size()));
}

TEST(SenseNovaU1PrefixKey, KnownIdsGiveTheFixedKey) {
    EXPECT_EQ(key_of({1, 2, 3}), "snu15.14568213636780433904");
}

TEST(SenseNovaU1PrefixKey, EveryPartOfTheIdsChangesTheKey) {
    const std::vector<std::vector<int32_t>> sequences = {
        {},         {0},          {0, 0},          {1, 2, 3},         {3, 2, 1},
        {1, 2},     {1, 2, 3, 0}, {1, 2, 3 + 256}, {1, 2, 3 + 65536}, {1, 2, 3 + (1 << 24)},
        {151643},   {-1},
    };
    std::set<std::string> keys;
    for (const auto& ids : sequences) {
        const std::string key = key_of(ids);
        EXPECT_EQ(key.rfind("snu15.", 0), 0u) << key;
        keys.insert(key);
    }
    EXPECT_EQ(keys.size(), sequences.size());
}

} // namespace
