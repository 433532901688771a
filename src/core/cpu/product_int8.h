// Matrix products of quantised weights with activations quantised in blocks
// of 32 to 8-bit values with one F32 scale each (the activation format of the
// tensor library's own quantised dot products, its scale kept in F32): the
// 32 products of a block are summed exactly in 32-bit integers, and each
// output adds, per block, that sum times the weight block's scale times the
// activation block's scale, plus (types with an offset) the weight block's
// offset times the activation block's scale times the sum of its values (for
// Q2_K, Q3_K and Q6_K, whose blocks are two halves of 16 with integer
// factors: the block's sum adds each half's products times its factor, and
// each half's offset meets the sum of its own 16 values); in
// order over blocks of kPackedWidth of the shared width with fused
// multiply-adds, the blocks' sums added in order. So the result is a
// double-precision sum of the dequantised weights times the rounded
// activations, within the F32 rounding of those per-block terms.
//
// With AVX2 the weight rows are unpacked while they are packed in the
// register blocks' layout, and six activation rows by sixteen weight rows
// are summed in registers: Q8_0's signed bytes widened to 16 bits, with
// vpmaddwd over activations held in 16 bits; the other types' unsigned
// values (below 64) as bytes, with vpmaddubsw over activation bytes, in
// 16-bit sums that cannot overflow (eight steps of four values below 16,
// four below 32, two below 64), then widened by vpmaddwd (by the halves'
// factors for Q2_K, Q3_K and Q6_K). With AVX-512 VNNI every type takes the
// 512-bit body of product_int8_avx512.h (vpdpbusd; Q8_0's activations held
// in bytes). The portable loops, which run when the
// instruction set is capped below AVX2, give the same bits. Tiles and
// threads as for packed_product (product_packed.h).
#pragma once

#include "ggml.h"

#include <cstddef>
#include <cstdint>

namespace vx_cpu {

// Weight types with integer products: Q8_0, Q4_0, Q4_1, Q5_0, Q5_1, Q2_K,
// Q3_K, Q4_K, Q5_K, Q6_K.
bool int8_product_type(ggml_type type);

// Activation rows quantised for int8_product (row i: k values at q + i * k,
// held in 16 bits for Q8_0 weights, at bytes + i * k in bytes for the
// others; k / 32 block scales at scale + i * (k / 32), and at sum the same
// for scale times the sum of the block's values; for weights with halves of
// 16, at half + i * (k / 16) the scale times the sum of each half's values).
// One of q and bytes is set; half may be null for the other types.
struct Int8Rows {
    int16_t* q     = nullptr;
    int8_t*  bytes = nullptr;
    float*   scale = nullptr;
    float*   sum   = nullptr;
    float*   half  = nullptr;
};

// Whether int8_product reads activations for this weight type in 16 bits
// (Q8_0 below AVX-512 VNNI), and whether it reads the sums of their halves
// of 16.
bool int8_wide_activations(ggml_type type);
bool int8_half_sums(ggml_type type);

// Activation rows int8_product reads at once; a plane of quantised rows
// holds its row count rounded up to this (the extra rows zeros).
constexpr int64_t kInt8RowGroup = 6;
int64_t int8_padded_rows(int64_t m);

// Bytes of `rows` quantised rows of k values (k a multiple of 32) as
// int8_product reads them for weights of `type`, and where they lie in such
// a buffer.
size_t   int8_rows_bytes(int64_t rows, int64_t k, ggml_type type);
Int8Rows int8_rows(uint8_t* base, int64_t rows, int64_t k, ggml_type type);
Int8Rows int8_rows_from(const Int8Rows& rows, int64_t k, int64_t first);

// Quantises `rows` F32 rows (ldx floats apart) into out, rows [0, rows): per
// block of 32 the scale is the largest magnitude over 127 and each value the
// nearest integer (ties to even) to x * (127 / largest magnitude); a block of
// zeros has scale 0. The halves' sums are written when out.half is set.
void quantize_rows(const float* x, int64_t ldx, int64_t rows, int64_t k, const Int8Rows& out);

// Bytes of one thread's packing space for tiles of up to `n` weight rows.
size_t int8_product_scratch_bytes(int64_t n);

// y [m][n] (rows ldy floats apart) = x [m][k] (quantised, m rounded up to
// kInt8RowGroup readable) times the transpose of the weight w: n rows of k
// values of `type`, w_row bytes apart.
void int8_product(ggml_type type, const uint8_t* w, size_t w_row, int64_t n, int64_t k, const Int8Rows& x,
                  int64_t m, float* y, int64_t ldy, void* scratch);

namespace avx2 {

// The AVX2 bodies.
void quantize_rows(const float* x, int64_t ldx, int64_t rows, int64_t k, const Int8Rows& out);
void int8_product(ggml_type type, const uint8_t* w, size_t w_row, int64_t n, int64_t k, const Int8Rows& x,
                  int64_t m, float* y, int64_t ldy, void* scratch);

} // namespace avx2

} // namespace vx_cpu
