#include "core/cpu/no_contract.h"

#include "runtime/rng_philox.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr uint32_t kMul0 = 0xD2511F53u;
constexpr uint32_t kMul1 = 0xCD9E8D57u;
constexpr uint32_t kBump0 = 0x9E3779B9u;
constexpr uint32_t kBump1 = 0xBB67AE85u;

// Elements whose counters run through the rounds together.
constexpr uint32_t kBlock = 256;

// Ten rounds over n counters held as four word arrays; every element is
// independent of the others. On x86-64 a build with wider integer vectors is
// picked at run time when the CPU has them (integer arithmetic: same bits).
// The resolver runs while the program is loaded, before the thread
// sanitizer's runtime exists: thread-sanitizer builds keep the portable one.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__SANITIZE_THREAD__)
__attribute__((target_clones("avx2", "default")))
#endif
void rounds(uint32_t* c0, uint32_t* c1, uint32_t* c2, uint32_t* c3, uint32_t n, uint32_t k0, uint32_t k1) {
    for (int r = 0; r < 10; ++r) {
        for (uint32_t j = 0; j < n; ++j) {
            const uint64_t p0 = static_cast<uint64_t>(kMul0) * c0[j];
            const uint64_t p1 = static_cast<uint64_t>(kMul1) * c2[j];
            const uint32_t n0 = static_cast<uint32_t>(p1 >> 32) ^ c1[j] ^ k0;
            const uint32_t n2 = static_cast<uint32_t>(p0 >> 32) ^ c3[j] ^ k1;
            c0[j] = n0;
            c1[j] = static_cast<uint32_t>(p1);
            c2[j] = n2;
            c3[j] = static_cast<uint32_t>(p0);
        }
        k0 += kBump0;
        k1 += kBump1;
    }
}

} // namespace

void PhiloxRNG::philox4x32_10(uint32_t counter[4], uint32_t k0, uint32_t k1) {
    rounds(&counter[0], &counter[1], &counter[2], &counter[3], 1, k0, k1);
}

void PhiloxRNG::manual_seed(uint64_t seed) {
    seed_   = seed;
    offset_ = 0;
}

std::vector<float> PhiloxRNG::randn(uint32_t n) {
    std::vector<float> out(n);
    const uint32_t k0 = static_cast<uint32_t>(seed_);
    const uint32_t k1 = static_cast<uint32_t>(seed_ >> 32);
    const float half_a = a_ * 0.5f;
    const float half_b = b_ * 0.5f;
    uint32_t c0[kBlock], c1[kBlock], c2[kBlock], c3[kBlock];
    for (uint32_t begin = 0, count = 0; begin < n; begin += count) {
        count = std::min(kBlock, n - begin);
        for (uint32_t j = 0; j < count; ++j) {
            c0[j] = offset_;
            c1[j] = 0;
            c2[j] = begin + j;
            c3[j] = 0;
        }
        rounds(c0, c1, c2, c3, count, k0, k1);
        float* dst = out.data() + begin;
        for (uint32_t j = 0; j < count; ++j) {
            const float u = std::fma(static_cast<float>(c0[j]), a_, half_a);
            const float v = std::fma(static_cast<float>(c1[j]), b_, half_b);
            dst[j] = std::sin(v) * std::sqrt(std::log(u) * -2.0f);
        }
    }
    ++offset_;
    return out;
}

std::shared_ptr<RNG> PhiloxRNG::clone() const {
    return std::make_shared<PhiloxRNG>(*this);
}
