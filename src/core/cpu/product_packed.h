// Matrix products of F32 activations with weight rows of F32, BF16, Q8_0 or
// Q4_0, for machines with AVX2 and FMA: the weight rows are widened to F32
// while they are packed into the register blocks' layout (once per block of
// the shared width, so no widened copy of a whole row exists), the
// activations packed six rows at a time, and six by sixteen outputs summed
// in registers. The caller cuts the product into tiles for its threads. The
// same blocks compute plain row-major products (packed_product_nn), for the
// convolutions' kernels; on AVX-512 machines in blocks of 6 x 64 outputs.
// Each output sums its terms in order with fused multiply-adds over blocks
// of kPackedWidth of the shared width, the blocks' sums added in order; the
// portable loops, which run when the instruction set is capped below AVX2,
// and every vector body give the same bits.
#pragma once

#include "ggml.h"

#include <cstddef>
#include <cstdint>

namespace vx_cpu {

// Width of a block of the sums (and of a packed block), and weight rows
// packed at once.
constexpr int64_t kPackedWidth = 512;
constexpr int64_t kPackedRows  = 128;

// Whether the machine takes the packed products: AVX2 with FMA and F16C
// (AVX-512 included), whatever the cap on the instruction set.
bool packed_product_available();

// Whether packed_product takes weights of this type (not F16: the tensor
// library's tiled half-precision product was measured faster on those; it
// reads the activations rounded to F16).
bool packed_product_type(ggml_type type);

// Floats of one thread's packing space for tiles of up to `n` weight rows.
size_t packed_product_scratch_floats(int64_t n);

// y [m][n] (rows ldy floats apart) = x [m][k] (rows ldx floats apart) times
// the transpose of the weight w: n rows of k values of `type`, w_row bytes
// apart (k a multiple of the type's block). Each output sums its terms in
// blocks of the shared width with fused multiply-adds. `scratch` holds
// packed_product_scratch_floats(n) floats.
void packed_product(ggml_type type, const uint8_t* w, size_t w_row, int64_t n, int64_t k, const float* x,
                    int64_t ldx, int64_t m, float* y, int64_t ldy, float* scratch);

// c [m][n] (rows ldc floats apart) = a [m][k] times b [k][n] (rows lda and
// ldb floats apart), or added to c when `accumulate`; each output sums its
// terms in blocks of the shared width with fused multiply-adds. The packing
// space is the calling thread's own (kept for its next products).
void packed_product_nn(int64_t m, int64_t n, int64_t k, const float* a, int64_t lda, const float* b, int64_t ldb,
                       float* c, int64_t ldc, bool accumulate);

// The same product by whatever runs best here: packed_product_nn when it is
// available, else a single-threaded OpenBLAS product (the caller's thread).
void matrix_product(int64_t m, int64_t n, int64_t k, const float* a, int64_t lda, const float* b, int64_t ldb,
                    float* c, int64_t ldc, bool accumulate);

namespace avx2 {

// The AVX2 bodies of packed_product and packed_product_nn.
void packed_product(ggml_type type, const uint8_t* w, size_t w_row, int64_t n, int64_t k, const float* x,
                    int64_t ldx, int64_t m, float* y, int64_t ldy, float* scratch);
void packed_product_nn(int64_t m, int64_t n, int64_t k, const float* a, int64_t lda, const float* b, int64_t ldb,
                       float* c, int64_t ldc, bool accumulate);

} // namespace avx2

namespace avx512 {

// The AVX-512 body of packed_product_nn: the same sums in blocks twice as
// wide (6 x 64 outputs in registers).
void packed_product_nn(int64_t m, int64_t n, int64_t k, const float* a, int64_t lda, const float* b, int64_t ldb,
                       float* c, int64_t ldc, bool accumulate);

} // namespace avx512

} // namespace vx_cpu
