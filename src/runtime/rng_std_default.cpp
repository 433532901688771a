#include "core/cpu/no_contract.h"

#include "runtime/rng_std_default.h"

#include <cmath>

namespace {

constexpr uint32_t kModulus    = 2147483647u;
constexpr uint64_t kMultiplier = 48271u;

} // namespace

void STDDefaultRNG::manual_seed(uint64_t seed) {
    x_ = static_cast<uint32_t>(seed) % kModulus;
    if (x_ == 0) {
        x_ = 1;
    }
}

uint32_t STDDefaultRNG::rand_uint32() {
    x_ = static_cast<uint32_t>((kMultiplier * x_) % kModulus);
    return x_;
}

std::vector<float> STDDefaultRNG::randn(uint32_t n) {
    std::vector<float> out(n);
    // Uniform in [-1, 1]: (x - 1) / 2^31 rounded to float (the largest values
    // round up to 1), then doubled and shifted.
    auto uniform = [this] { return static_cast<float>(rand_uint32() - 1) * 0x1p-31f * 2.0f - 1.0f; };
    for (uint32_t i = 0; i < n; i += 2) {
        float u = 0.0f, v = 0.0f, s = 0.0f;
        do {
            u = uniform();
            v = uniform();
            s = std::fma(u, u, v * v);
        } while (s > 1.0f || s == 0.0f);
        const float f = std::sqrt(std::log(s) * -2.0f / s);
        out[i] = u * f + 0.0f;
        if (i + 1 < n) {
            out[i + 1] = v * f + 0.0f;
        }
    }
    return out;
}

std::shared_ptr<RNG> STDDefaultRNG::clone() const {
    return std::make_shared<STDDefaultRNG>(*this);
}
