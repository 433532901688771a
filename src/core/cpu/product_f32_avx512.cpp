// AVX-512 body of the row-major F32 products (product_f32.h).

#include "core/cpu/product_f32.h"

#include "core/cpu/isa.h"

#include <algorithm>
#include <cstdint>

#if defined(__x86_64__) || defined(__i386__)

#include <immintrin.h>

namespace vx_cpu {

// Multiplies row-major F32 matrices by packing six rows of A at a time, interleaved by step, and
// running that strip over blocks of B up to 64 columns wide. product_f32 packs and slices; tile
// keeps a whole block of sums in registers through the k steps and writes C once at the end.
// Callers must test product_f32_available first, because the body uses AVX-512 instructions
// unconditionally and is empty on other architectures. Nothing is shared between calls except what
// the caller passes, so concurrent calls need separate pack buffers.
bool product_f32_available() {
    return active_isa() == Isa::avx512;
}

} // namespace vx_cpu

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

namespace vx_cpu {

namespace {

constexpr int kRows = 6;

// Rows [0, mr) of a 6 x (16·NV) block of C from the packed rows of A
// [k][6] and k rows of B; the last vector of each row keeps the lanes of `last`.
template <int NV>
void tile(const float* pack, const float* b, int64_t ldb, int64_t k, float* c, int64_t ldc, int mr, __mmask16 last) {
    // At NV = 4 this makes 24 sums, which with four vectors of B and one broadcast take 29 of the
    // 32 vector registers; a larger block would spill.
    __m512 acc[kRows][NV];
    for (int i = 0; i < kRows; ++i) {
        for (int j = 0; j < NV; ++j) {
            acc[i][j] = _mm512_setzero_ps();
        }
    }
    for (int64_t t = 0; t < k; ++t, pack += kRows, b += ldb) {
        __m512 bv[NV];
        for (int j = 0; j < NV - 1; ++j) {
            bv[j] = _mm512_loadu_ps(b + 16 * j);
        }
        // Masked-out lanes are neither read nor able to fault, so a narrow block may end at the
        // last float of B.
        bv[NV - 1] = _mm512_maskz_loadu_ps(last, b + 16 * (NV - 1));
        for (int i = 0; i < kRows; ++i) {
            const __m512 ai = _mm512_set1_ps(pack[i]);
            for (int j = 0; j < NV; ++j) {
                acc[i][j] = _mm512_fmadd_ps(ai, bv[j], acc[i][j]);
            }
        }
    }
    // All six rows were computed, but only the first mr exist in C. The store replaces C rather
    // than adding to it.
    for (int i = 0; i < kRows; ++i) {
        if (i < mr) {
            for (int j = 0; j < NV - 1; ++j) {
                _mm512_storeu_ps(c + i * ldc + 16 * j, acc[i][j]);
            }
            _mm512_mask_storeu_ps(c + i * ldc + 16 * (NV - 1), last, acc[i][NV - 1]);
        }
    }
}

} // namespace

void product_f32(int64_t m, int64_t n, int64_t k, const float* a, int64_t lda, const float* b, int64_t ldb, float* c,
                 int64_t ldc, float* pack) {
    for (int64_t i0 = 0; i0 < m; i0 += kRows) {
        const int mr = static_cast<int>(std::min<int64_t>(kRows, m - i0));
        for (int i = 0; i < kRows; ++i) {
            // tile reads six values per step whatever mr is, so missing rows are packed as zeros:
            // with m = 8 the second pass has mr = 2 and zeros in places 2 to 5.
            const float* row = i < mr ? a + (i0 + i) * lda : nullptr;
            for (int64_t t = 0; t < k; ++t) {
                pack[t * kRows + i] = row != nullptr ? row[t] : 0.0f;
            }
        }
        for (int64_t j0 = 0; j0 < n; j0 += 64) {
            const int64_t   nr   = std::min<int64_t>(64, n - j0);
            const int       nv   = static_cast<int>((nr + 15) / 16);
            // For n = 100 the second block has nr = 36, hence nv = 3 and a mask of 4 lanes (0xF).
            // A full block shifts by 16, which needs the 32-bit operand, and gives 0xFFFF.
            const __mmask16 last = static_cast<__mmask16>((1u << (nr - 16 * (nv - 1))) - 1u);
            float*          cb   = c + i0 * ldc + j0;
            switch (nv) {
            case 1: tile<1>(pack, b + j0, ldb, k, cb, ldc, mr, last); break;
            case 2: tile<2>(pack, b + j0, ldb, k, cb, ldc, mr, last); break;
            case 3: tile<3>(pack, b + j0, ldb, k, cb, ldc, mr, last); break;
            default: tile<4>(pack, b + j0, ldb, k, cb, ldc, mr, last); break;
            }
        }
    }
}

} // namespace vx_cpu

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC diagnostic pop
#pragma GCC pop_options
#endif

#else

namespace vx_cpu {

bool product_f32_available() {
    return false;
}

void product_f32(int64_t, int64_t, int64_t, const float*, int64_t, const float*, int64_t, float*, int64_t, float*) {}

} // namespace vx_cpu

#endif
