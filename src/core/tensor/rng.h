// The random-generator interface behind every noise source of the library.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

class RNG {
public:
    virtual ~RNG() = default;

    virtual void manual_seed(uint64_t seed) = 0;
    // Exactly n standard normal values in drawing order; advances the state.
    virtual std::vector<float> randn(uint32_t n) = 0;
    virtual std::shared_ptr<RNG> clone() const = 0;
};
