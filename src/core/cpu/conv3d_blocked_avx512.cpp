// AVX-512 body of the 3-D convolution kernel's blocked direct sums: eight
// output channels times 48 pixels of a row in 24 registers.

#include "core/cpu/conv3d_blocked.h"

#if defined(__x86_64__) || defined(__i386__)

#include <immintrin.h>

#include <algorithm>
#include <cstring>

// Everything below is compiled for AVX-512; only plain functions and
// internal-linkage helpers live here.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx512f,avx512vl,avx2,fma"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx512f,avx512vl,avx2,fma")
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "core/cpu/conv3d_blocked_loop.h"

namespace vx_cpu::conv3d {
namespace avx512 {

namespace {

struct V16 {
    static constexpr int width = 16;
    using reg                  = __m512;
    static reg  load(const float* p) { return _mm512_loadu_ps(p); }
    static void store(float* p, reg v) { _mm512_storeu_ps(p, v); }
    static reg  set1(float f) { return _mm512_set1_ps(f); }
    static reg  fma(reg a, reg b, reg c) { return _mm512_fmadd_ps(a, b, c); }
};

static_assert(kBlockedPixels % V16::width == 0);

} // namespace

void blocked_rows(const BlockedRows& a) {
    blocked_rows_loop<V16, kBlockedChannels, kBlockedPixels / V16::width>(a);
}

} // namespace avx512
} // namespace vx_cpu::conv3d

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC diagnostic pop
#pragma GCC pop_options
#endif

#endif
