// AVX-512 body of the row-major packed product (packed_product_nn in
// product_packed.h), for the convolutions' kernels.
//
// Per block of kPackedWidth of the shared width and panel of kPanelCols
// columns of b, the panel's rows are copied into strips of up to 64 columns
// as [kc][16·NV]. Then per kSubK steps of the width (a strip's part stays
// in the first-level cache) and strip, every six rows of a (read in place;
// only a last group of fewer rows is packed as [kc][6]) give a 6 x 16·NV
// block of the result in 6·NV registers: per step NV loads of b, six
// broadcasts of a and 6·NV fused multiply-adds, twice the width of the AVX2
// body's 6 x 16 blocks. Between the parts of a block of the width the
// registers' sums wait in memory (in the result itself when the block's sum
// is stored, else in a partial block), so each output sums its terms
// exactly as the AVX2 body and the portable loops do (one chain of fused
// multiply-adds from zero per block of the width, the blocks' sums added in
// order) and the bits are the same on every body.

#include "core/cpu/product_packed.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)

#include <immintrin.h>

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
namespace avx512 {

namespace {
// Names of their own: the integer products' AVX-512 body, in the same
// namespace, may share this file's compiler run.
namespace nn {

constexpr int64_t kBlockK    = kPackedWidth; // width of a block of the sums
constexpr int64_t kSubK      = 128;          // steps of the width per pass over the rows
constexpr int64_t kRows      = 6;            // rows of a register block
constexpr int64_t kStrip     = 64;           // columns of a register block (four vectors)
constexpr int64_t kPanelCols = 128;          // columns of b packed at once

// Rows [0, rows) of a 6 x 16·NV block of sums over kc steps from six rows of
// a and b [kc][16·NV]; the last vector of each row keeps the lanes of
// `last`. The sums go on from the block at `from` (rows ldf apart), or from
// zero without one, and go to `to` (rows ldt apart): stored, or added to
// what is there when `add`. Step k of row r of a is a[r * lda + k * step]: a
// packed [kc][6] block (lda 1, step 6) or six rows in place (step 1).
template <int NV>
void block(int64_t kc, const float* a, int64_t lda, int64_t step, const float* b, const float* from, int64_t ldf,
           float* to, int64_t ldt, bool add, int64_t rows, __mmask16 last) {
    __m512 acc[kRows][NV];
    for (int i = 0; i < kRows; ++i) {
        for (int j = 0; j < NV; ++j) {
            const __mmask16 mask = j == NV - 1 ? last : __mmask16(0xFFFF);
            acc[i][j] = from != nullptr && i < rows ? _mm512_maskz_loadu_ps(mask, from + i * ldf + 16 * j)
                                                    : _mm512_setzero_ps();
        }
    }
    const float*  a1 = a + lda; // rows 1, 3 and 5 from here, rows 0, 2 and 4 from a
    const int64_t l2 = 2 * lda, l4 = 4 * lda;
    for (int64_t k = 0; k < kc; ++k, a += step, a1 += step, b += 16 * NV) {
        __m512 bv[NV];
        for (int j = 0; j < NV; ++j) {
            bv[j] = _mm512_loadu_ps(b + 16 * j);
        }
        const float* at[kRows] = {a, a1, a + l2, a1 + l2, a + l4, a1 + l4};
        for (int i = 0; i < kRows; ++i) {
            const __m512 v = _mm512_set1_ps(*at[i]);
            for (int j = 0; j < NV; ++j) {
                acc[i][j] = _mm512_fmadd_ps(v, bv[j], acc[i][j]);
            }
        }
    }
    for (int i = 0; i < kRows; ++i) {
        if (i >= rows) {
            break;
        }
        float* out = to + i * ldt;
        for (int j = 0; j < NV; ++j) {
            const __mmask16 mask = j == NV - 1 ? last : __mmask16(0xFFFF);
            __m512          v    = acc[i][j];
            if (add) {
                v = _mm512_add_ps(_mm512_maskz_loadu_ps(mask, out + 16 * j), v);
            }
            _mm512_mask_storeu_ps(out + 16 * j, mask, v);
        }
    }
}

// Lanes of the last of the vectors that hold `cols` (1 to 64) columns.
__mmask16 last_lanes(int64_t cols) {
    return static_cast<__mmask16>((1u << (cols - 16 * ((cols - 1) / 16))) - 1u);
}

// Rows [k0, k0 + kc) of `cols` (at most 64) columns of b into dst
// [kc][16·NV], NV the vectors that hold `cols`; missing columns are zeros.
void pack_strip(const float* b, int64_t ldb, int64_t cols, int64_t k0, int64_t kc, float* dst) {
    const int64_t   nv   = (cols + 15) / 16;
    const __mmask16 last = last_lanes(cols);
    for (int64_t k = 0; k < kc; ++k) {
        const float* row = b + (k0 + k) * ldb;
        float*       out = dst + k * 16 * nv;
        for (int64_t j = 0; j < nv; ++j) {
            const __mmask16 mask = j == nv - 1 ? last : __mmask16(0xFFFF);
            _mm512_storeu_ps(out + 16 * j, _mm512_maskz_loadu_ps(mask, row + 16 * j));
        }
    }
}

// Values [k0, k0 + kc) of `rows` (fewer than 6) rows of a into dst [kc][6];
// missing rows are zeros.
void pack_rows(const float* a, int64_t lda, int64_t rows, int64_t k0, int64_t kc, float* dst) {
    for (int64_t k = 0; k < kc; ++k) {
        for (int64_t r = 0; r < kRows; ++r) {
            dst[k * kRows + r] = r < rows ? a[r * lda + k0 + k] : 0.0f;
        }
    }
}

} // namespace nn
} // namespace

void packed_product_nn(int64_t m, int64_t n, int64_t k, const float* a, int64_t lda, const float* b, int64_t ldb,
                       float* c, int64_t ldc, bool accumulate) {
    // The packed panel, a last group of rows, and the partial sums of a
    // panel's rows while a block's sum, to be added, is summed in parts.
    thread_local std::vector<float> space;
    const bool   parts  = (accumulate && k > nn::kSubK) || k > nn::kBlockK;
    const size_t groups = size_t((m + nn::kRows - 1) / nn::kRows);
    const size_t floats = size_t(nn::kPanelCols * nn::kBlockK + nn::kRows * nn::kBlockK) +
                          (parts ? groups * nn::kRows * nn::kPanelCols : 0);
    if (space.size() < floats) {
        space.resize(floats);
    }
    float*        bp    = space.data();
    float*        ap    = bp + nn::kPanelCols * nn::kBlockK;
    float*        part  = ap + nn::kRows * nn::kBlockK;
    const int64_t whole = m / nn::kRows * nn::kRows; // rows read in place
    for (int64_t k0 = 0; k0 < k; k0 += nn::kBlockK) {
        const int64_t kc    = std::min(nn::kBlockK, k - k0);
        const bool    first = k0 == 0 && !accumulate;
        if (whole < m) {
            nn::pack_rows(a + whole * lda, lda, m - whole, k0, kc, ap);
        }
        for (int64_t n0 = 0; n0 < n; n0 += nn::kPanelCols) {
            const int64_t nb = std::min(nn::kPanelCols, n - n0);
            for (int64_t s = 0; s < nb; s += nn::kStrip) {
                nn::pack_strip(b + n0 + s, ldb, std::min(nn::kStrip, nb - s), k0, kc, bp + s * kc);
            }
            for (int64_t kk = 0; kk < kc; kk += nn::kSubK) {
                const int64_t kn = std::min(nn::kSubK, kc - kk);
                const bool    begin = kk == 0, end = kk + kn == kc;
                for (int64_t s = 0; s < nb; s += nn::kStrip) {
                    const int64_t   cols = std::min(nn::kStrip, nb - s);
                    const int       nv   = static_cast<int>((cols + 15) / 16);
                    const __mmask16 last = nn::last_lanes(cols);
                    const float*    bs   = bp + s * kc + kk * 16 * nv;
                    for (int64_t m0 = 0; m0 < m; m0 += nn::kRows) {
                        const int64_t rows = std::min(nn::kRows, m - m0);
                        const float*  ar   = m0 < whole ? a + m0 * lda + k0 + kk : ap + kk * nn::kRows;
                        const int64_t la   = m0 < whole ? lda : 1;
                        const int64_t step = m0 < whole ? 1 : nn::kRows;
                        float*        cb   = c + m0 * ldc + n0 + s;
                        // Where the block's sums wait between parts: in the
                        // result when they are stored, else in `part`.
                        float*        pb   = first ? cb : part + m0 * nn::kPanelCols + s;
                        const int64_t ldp  = first ? ldc : nn::kPanelCols;
                        const float*  from = begin ? nullptr : pb;
                        float*        to   = end ? cb : pb;
                        const int64_t ldt  = end ? ldc : ldp;
                        const bool    add  = end && !first;
                        switch (nv) {
                            case 1: nn::block<1>(kn, ar, la, step, bs, from, ldp, to, ldt, add, rows, last); break;
                            case 2: nn::block<2>(kn, ar, la, step, bs, from, ldp, to, ldt, add, rows, last); break;
                            case 3: nn::block<3>(kn, ar, la, step, bs, from, ldp, to, ldt, add, rows, last); break;
                            default: nn::block<4>(kn, ar, la, step, bs, from, ldp, to, ldt, add, rows, last); break;
                        }
                    }
                }
            }
        }
    }
}

} // namespace avx512
} // namespace vx_cpu

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC diagnostic pop
#pragma GCC pop_options
#endif

#else // not x86

namespace vx_cpu {
namespace avx512 {

void packed_product_nn(int64_t, int64_t, int64_t, const float*, int64_t, const float*, int64_t, float*, int64_t,
                       bool) {}

} // namespace avx512
} // namespace vx_cpu

#endif
