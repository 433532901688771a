// The 32-bit Mersenne Twister MT19937 with normal values by the Box-Muller
// transform: sixteen at a time from 24-bit uniforms for requests of 16 values
// or more, one pair at a time in double precision for smaller ones. The
// sixteen-value transform evaluates its logarithm, sine and cosine with fixed
// single-precision polynomials (not the maths library), so its values are the
// same on every platform and agree bit for bit with torch's CPU randn.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/tensor/rng.h"

class MT19937RNG : public RNG {
public:
    explicit MT19937RNG(uint64_t seed = 0) { manual_seed(seed); }

    // The state of the low 32 bits of the seed; forgets a spare normal value.
    void manual_seed(uint64_t seed) override;
    std::vector<float> randn(uint32_t n) override;
    std::shared_ptr<RNG> clone() const override;

    // Next output of the standard MT19937 sequence.
    uint32_t rand_uint32();
    // One normal value from two 53-bit uniforms; the second value of the pair,
    // already scaled, is kept as the spare that the next call returns.
    double normal_double_value(double mean, double std);
    // Turns 16 uniforms in [0, 1) into 16 normal values in place: value j and
    // value j + 8 (j < 8) are the cosine and sine values of one pair.
    static void normal_fill_16(float* p, float mean, float std);
    // Fills n normal values.
    void randn(float* p, int64_t n, float mean, float std);

private:
    static constexpr int kWords = 624;

    void regenerate();
    // The next n outputs, as 24-bit uniforms in [0, 1).
    void fill_uniform24(float* p, int64_t n);

    uint64_t seed_ = 0;
    int32_t left_  = 1;
    bool seeded_   = false;
    uint32_t next_ = 0;
    uint32_t mt_[kWords] = {};
    bool has_spare_ = false;
    double spare_   = 0.0;
};
