// The minimal-standard Lehmer generator (multiplier 48271, modulus 2^31 - 1)
// with normal values by the Marsaglia polar method.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/tensor/rng.h"

class STDDefaultRNG : public RNG {
public:
    STDDefaultRNG() = default;

    // Only the low 32 bits of the seed count; a state of 0 becomes 1.
    void manual_seed(uint64_t seed) override;
    // Pairs (u f, v f) of the polar method; an odd count drops the second
    // value of its last pair.
    std::vector<float> randn(uint32_t n) override;
    std::shared_ptr<RNG> clone() const override;

    // Next raw state value in [1, 2^31 - 2].
    uint32_t rand_uint32();

private:
    uint32_t x_ = 1;
};
