// AVX2 body of the 3-D convolution kernel's blocked direct sums: four
// output channels times 24 pixels of a row in 12 registers.

#include "core/cpu/conv3d_blocked.h"

#if defined(__x86_64__) || defined(__i386__)

#include <immintrin.h>

#include <algorithm>
#include <cstring>

// Everything below is compiled for AVX2; only plain functions and
// internal-linkage helpers live here.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2,fma"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2,fma")
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "core/cpu/conv3d_blocked_loop.h"

namespace vx_cpu::conv3d {
namespace avx2 {

namespace {

struct V8 {
    static constexpr int width = 8;
    using reg                  = __m256;
    static reg  load(const float* p) { return _mm256_loadu_ps(p); }
    static void store(float* p, reg v) { _mm256_storeu_ps(p, v); }
    static reg  set1(float f) { return _mm256_set1_ps(f); }
    static reg  fma(reg a, reg b, reg c) { return _mm256_fmadd_ps(a, b, c); }
};

static_assert(kBlockedPixels % V8::width == 0);

} // namespace

void blocked_rows(const BlockedRows& a) {
    blocked_rows_loop<V8, kBlockedChannels, kBlockedPixels / V8::width>(a);
}

} // namespace avx2
} // namespace vx_cpu::conv3d

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC diagnostic pop
#pragma GCC pop_options
#endif

#endif
