// The counter-based Philox4x32-10 generator, one counter per output element,
// with normal values by the Box-Muller transform.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/tensor/rng.h"

class PhiloxRNG : public RNG {
public:
    explicit PhiloxRNG(uint64_t seed = 0) : seed_(seed) {}

    // Keeps all 64 bits of the seed and restarts the call offset.
    void manual_seed(uint64_t seed) override;
    // Value i of a call comes from the counter (offset, 0, i, 0) under the key
    // (low, high half of the seed); every call, even of 0 values, then moves
    // the offset on by one.
    std::vector<float> randn(uint32_t n) override;
    std::shared_ptr<RNG> clone() const override;

    // Ten rounds on a counter under a key, in place.
    static void philox4x32_10(uint32_t counter[4], uint32_t k0, uint32_t k1);

private:
    uint64_t seed_   = 0;
    uint32_t offset_ = 0;
    float a_         = 0x1p-32f;              // 2^-32
    float b_         = 6.2831855f * 0x1p-32f; // the float nearest 2 pi, times 2^-32
};
