#include "core/cpu/no_contract.h"

#include "runtime/rng_philox.h"

#include <algorithm>
#include <cmath>

#include "core/parallel.h"

namespace {

constexpr uint32_t kMul0 = 0xD2511F53u;
constexpr uint32_t kMul1 = 0xCD9E8D57u;
constexpr uint32_t kBump0 = 0x9E3779B9u;
constexpr uint32_t kBump1 = 0xBB67AE85u;

// Elements whose counters run through the rounds together.
constexpr uint32_t kBlock = 256;
// Blocks per share of a call spread over the thread pool (16384 values).
constexpr int64_t kBlocksPerTask = 64;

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

// Box-Muller on the first two words of n counters: sin(2 pi v) sqrt(-2 ln u)
// with u, v in (0, 1). Built a second time with fused multiply-add
// instructions, picked at run time (std::fma: same bits either way); the
// run-time pick runs before the thread sanitizer is ready, so sanitizer builds
// keep the portable version.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__SANITIZE_THREAD__)
__attribute__((target_clones("fma", "default")))
#endif
void box_muller(const uint32_t* c0, const uint32_t* c1, float* dst, uint32_t n, float a, float b) {
    const float half_a = a * 0.5f;
    const float half_b = b * 0.5f;
    for (uint32_t j = 0; j < n; ++j) {
        const float u = std::fma(static_cast<float>(c0[j]), a, half_a);
        const float v = std::fma(static_cast<float>(c1[j]), b, half_b);
        dst[j]        = std::sin(v) * std::sqrt(std::log(u) * -2.0f);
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
    const uint32_t k0     = static_cast<uint32_t>(seed_);
    const uint32_t k1     = static_cast<uint32_t>(seed_ >> 32);
    const float a         = a_;
    const float b         = b_;
    const uint32_t offset = offset_;
    float* values         = out.data();
    // Every value has its own counter, so blocks can be drawn on any thread
    // in any order with the same result.
    const int64_t blocks = (static_cast<int64_t>(n) + kBlock - 1) / kBlock;
    vx::parallel_for(0, blocks, kBlocksPerTask, [=](int64_t first, int64_t last) {
        uint32_t c0[kBlock], c1[kBlock], c2[kBlock], c3[kBlock];
        for (int64_t block = first; block < last; ++block) {
            const uint32_t begin = static_cast<uint32_t>(block) * kBlock;
            const uint32_t count = std::min(kBlock, n - begin);
            for (uint32_t j = 0; j < count; ++j) {
                c0[j] = offset;
                c1[j] = 0;
                c2[j] = begin + j;
                c3[j] = 0;
            }
            rounds(c0, c1, c2, c3, count, k0, k1);
            box_muller(c0, c1, values + begin, count, a, b);
        }
    });
    ++offset_;
    return out;
}

std::shared_ptr<RNG> PhiloxRNG::clone() const {
    return std::make_shared<PhiloxRNG>(*this);
}
