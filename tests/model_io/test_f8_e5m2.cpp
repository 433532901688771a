// The 8-bit float type F8 E5M2 (44) in the tensor library: traits, encoding
// and decoding against a reference written here, and the CPU operations that
// weights of this type go through.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "ggml-cpu.h"
#include "ggml.h"

namespace {

// Magnitude of a finite E5M2 code: 1 sign, 5 exponent bits (bias 15), 2 mantissa bits.
double reference_value(int code) {
    // The masks take the code apart: 0x3D is 0 01111 01, so the exponent field is 15, the mantissa
    // 1 and the value (1 + 1/4) * 2^0 = 1.25. Field 31 gets no special treatment (0x7C would give
    // 65536), so callers keep to finite codes.
    const int exponent = (code >> 2) & 0x1F;
    const int mantissa = code & 0x3;
    // Field 0 has no implicit leading 1: codes 0x01 to 0x03 are 1 to 3 steps of 2^-16, and 0x04
    // follows at 2^-14, which is 4 of those steps.
    const double magnitude =
        exponent == 0 ? mantissa * std::ldexp(1.0, -16) : (1.0 + mantissa / 4.0) * std::ldexp(1.0, exponent - 15);
    return (code & 0x80) ? -magnitude : magnitude;
}

// Nearest finite code by exhaustive search, ties to the even mantissa,
// saturating at +-57344, NaN to 0x7F.
uint8_t reference_encode(float x) {
    // Has to come first: comparisons with NaN are false, so the search below would keep its
    // initial code 0 and return a zero.
    if (std::isnan(x)) {
        return 0x7F;
    }
    const uint8_t sign    = std::signbit(x) ? 0x80 : 0x00;
    const double magnitude = std::fabs((double)x);
    // Takes infinity as well. In the search its error would be infinite for each code and tie with
    // the initial best_error, so the last even code, 0x7A, would win.
    if (magnitude >= 57344.0) {
        return sign | 0x7B;
    }
    int best          = 0;
    double best_error = INFINITY;
    for (int code = 0; code <= 0x7B; code++) {
        const double error = std::fabs(reference_value(code) - magnitude);
        // Neighbouring codes differ in their lowest bit, so one of two tied codes is even. For
        // 1.125 the search meets 0x3C first and the odd 0x3D cannot replace it; for 1.375 it meets
        // 0x3D first and the even 0x3E does.
        if (error < best_error || (error == best_error && (code & 1) == 0)) {
            best_error = error;
            best       = code;
        }
    }
    return sign | (uint8_t)best;
}

uint8_t encode(float x) {
    uint8_t code = 0;
    ggml_get_type_traits(GGML_TYPE_F8_E5M2)->from_float_ref(&x, &code, 1);
    return code;
}

float decode(uint8_t code) {
    float value = 0;
    ggml_get_type_traits(GGML_TYPE_F8_E5M2)->to_float(&code, &value, 1);
    return value;
}

} // namespace

TEST(F8E5M2, TypeTraits) {
    static_assert(GGML_TYPE_F8_E5M2 == 44 && GGML_TYPE_COUNT == 45, "type numbers");
    EXPECT_STREQ(ggml_type_name(GGML_TYPE_F8_E5M2), "f8_e5m2");
    EXPECT_EQ(ggml_type_size(GGML_TYPE_F8_E5M2), 1u);
    EXPECT_EQ(ggml_blck_size(GGML_TYPE_F8_E5M2), 1);
    EXPECT_FALSE(ggml_is_quantized(GGML_TYPE_F8_E5M2));
    EXPECT_EQ(ggml_ftype_to_ggml_type(GGML_FTYPE_MOSTLY_F8_E5M2), GGML_TYPE_F8_E5M2);
}

TEST(F8E5M2, DecodesEveryCode) {
    struct Known {
        uint8_t code;
        float value;
    };
    const Known known[] = {{0x00, 0.0f},      {0x01, 0x1p-16f},  {0x03, 0x3p-16f}, {0x04, 0x1p-14f},
                           {0x3C, 1.0f},      {0x3D, 1.25f},     {0x3E, 1.5f},     {0x3F, 1.75f},
                           {0x40, 2.0f},      {0x7B, 57344.0f},  {0xBC, -1.0f},    {0xFB, -57344.0f}};
    for (const Known& k : known) {
        EXPECT_EQ(decode(k.code), k.value) << std::hex << (int)k.code;
    }
    // -0.0 == 0.0 holds, so a comparison by value cannot see a lost sign bit.
    EXPECT_TRUE(std::signbit(decode(0x80)));
    EXPECT_EQ(decode(0x7C), INFINITY);
    EXPECT_EQ(decode(0xFC), -INFINITY);
    for (uint8_t nan_code : {0x7D, 0x7E, 0x7F, 0xFD, 0xFE, 0xFF}) {
        EXPECT_TRUE(std::isnan(decode(nan_code)));
    }
    for (int code = 0; code < 256; code++) {
        // Exponent field 31 holds the infinities and NaNs. The reference formula does not cover
        // them, and the encoder would turn 0x7C into 0x7B.
        if (((code >> 2) & 0x1F) == 0x1F) {
            continue;
        }
        EXPECT_EQ((double)decode((uint8_t)code), reference_value(code)) << code;
        // Every finite code survives a round trip.
        EXPECT_EQ(encode(decode((uint8_t)code)), code) << code;
    }
}

TEST(F8E5M2, EncodesToNearestEven) {
    // Ties near zero: 0x1p-17f lies between 0x00 and 0x01 and goes to 0x00, 0x3p-17f goes to 0x02,
    // and 0x7p-17f goes to 0x04, the first normal code.
    std::vector<float> values = {0.0f, -0.0f, 1.0f, 1.125f, 1.375f, 0x1p-17f, 0x3p-17f, 0x1p-18f, 0x7p-17f,
                                 57344.0f, 57343.0f, 60000.0f, 1e30f, INFINITY, -INFINITY, -1.125f, 1e-30f};
    // Midpoints between neighbouring codes and values just beside them.
    for (int code = 0; code < 0x7B; code++) {
        // Exact in float, since a midpoint needs just one mantissa bit more than the codes. The
        // loop ends at 0x7A because code + 1 must still be finite.
        const float mid = (float)((reference_value(code) + reference_value(code + 1)) / 2);
        values.push_back(mid);
        values.push_back(std::nextafter(mid, 0.0f));
        values.push_back(std::nextafter(mid, INFINITY));
        values.push_back(-mid);
    }
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> exponent(-20.0f, 17.0f);
    for (int i = 0; i < 20000; i++) {
        values.push_back(std::exp2(exponent(rng)) * ((i & 1) ? -1.0f : 1.0f));
    }
    for (float x : values) {
        EXPECT_EQ(encode(x), reference_encode(x)) << x;
    }
    EXPECT_EQ(encode(1.125f), 0x3C); // tie between 1.0 and 1.25 goes to the even 1.0
    EXPECT_EQ(encode(1.375f), 0x3E); // tie between 1.25 and 1.5 goes to the even 1.5
    EXPECT_EQ(encode(INFINITY), 0x7B);
    EXPECT_EQ(encode(-1e30f), 0xFB);
    EXPECT_EQ(encode(NAN), 0x7F);
}

TEST(F8E5M2, QuantizeChunkAndValidation) {
    const float source[6] = {0.5f, -3.0f, 100.0f, 1e-6f, 2.2f, -0.0f};
    uint8_t packed[6]     = {};
    // Two rows of three values at one byte each make 6 bytes. 1e-6f is below 2^-17 and packs to
    // 0x00, -0.0f to 0x80.
    EXPECT_EQ(ggml_quantize_chunk(GGML_TYPE_F8_E5M2, source, packed, 0, 2, 3, nullptr), 6u);
    for (int i = 0; i < 6; i++) {
        EXPECT_EQ(packed[i], reference_encode(source[i]));
    }
    EXPECT_TRUE(ggml_validate_row_data(GGML_TYPE_F8_E5M2, packed, sizeof(packed)));
    const uint8_t with_inf[2] = {0x3C, 0x7C};
    const uint8_t with_nan[2] = {0xFF, 0x3C};
    EXPECT_FALSE(ggml_validate_row_data(GGML_TYPE_F8_E5M2, with_inf, 2));
    EXPECT_FALSE(ggml_validate_row_data(GGML_TYPE_F8_E5M2, with_nan, 2));
}

// Conversion, matrix product and row lookup on the CPU back-end.
TEST(F8E5M2, CpuOperations) {
    const int k = 77, rows = 3; // k not a multiple of the SIMD width: vector and tail paths
    // no_alloc is false, so tensor data lives in the context's 8 MiB and can be filled before the
    // graph runs; ggml_free releases it together with the tensors.
    ggml_init_params params = {8 * 1024 * 1024, nullptr, false};
    ggml_context* ctx       = ggml_init(params);

    std::mt19937 rng(3);
    std::uniform_real_distribution<float> dist(-4.0f, 4.0f);
    ggml_tensor* x = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, k);
    ggml_tensor* w = ggml_new_tensor_2d(ctx, GGML_TYPE_F8_E5M2, k, rows);
    ggml_tensor* source = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, k, rows);
    std::vector<float> w_values(k * rows);
    for (int i = 0; i < k * rows; i++) {
        ((float*)source->data)[i] = dist(rng);
        ((uint8_t*)w->data)[i]    = encode(((float*)source->data)[i]);
        // The weights as the operations see them, rounding included; comparing with source would
        // count the encoding error.
        w_values[i]               = decode(((uint8_t*)w->data)[i]);
    }
    for (int i = 0; i < k; i++) {
        ((float*)x->data)[i] = dist(rng);
    }
    ggml_tensor* ids = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 2);
    ((int32_t*)ids->data)[0] = 2;
    ((int32_t*)ids->data)[1] = 0;

    ggml_tensor* narrowed = ggml_cpy(ctx, source, ggml_new_tensor_2d(ctx, GGML_TYPE_F8_E5M2, k, rows));
    ggml_tensor* widened  = ggml_cpy(ctx, narrowed, ggml_new_tensor_2d(ctx, GGML_TYPE_F32, k, rows));
    ggml_tensor* product  = ggml_mul_mat(ctx, w, x);
    ggml_tensor* picked   = ggml_get_rows(ctx, w, ids);

    ggml_cgraph* graph = ggml_new_graph(ctx);
    ggml_build_forward_expand(graph, widened);
    ggml_build_forward_expand(graph, product);
    ggml_build_forward_expand(graph, picked);
    ASSERT_EQ(ggml_graph_compute_with_ctx(ctx, graph, 2), GGML_STATUS_SUCCESS);

    for (int i = 0; i < k * rows; i++) {
        EXPECT_EQ(((uint8_t*)narrowed->data)[i], ((uint8_t*)w->data)[i]) << i;
        EXPECT_EQ(((float*)widened->data)[i], w_values[i]) << i;
    }
    for (int r = 0; r < rows; r++) {
        double expected = 0;
        for (int i = 0; i < k; i++) {
            expected += (double)w_values[r * k + i] * ((float*)x->data)[i];
        }
        // Single-precision sums depend on the order of the additions, so the tolerance is relative
        // with a floor: 0.021 for an expected 20.
        EXPECT_NEAR(((float*)product->data)[r], expected, 1e-3 * (1 + std::fabs(expected))) << r;
    }
    ASSERT_EQ(picked->type, GGML_TYPE_F32);
    for (int i = 0; i < k; i++) {
        // ids is {2, 0}: the first output row is row 2 of w, starting at element 2 * 77 = 154, and
        // the second is row 0.
        EXPECT_EQ(((float*)picked->data)[i], w_values[2 * k + i]);
        EXPECT_EQ(((float*)picked->data)[k + i], w_values[i]);
    }
    ggml_free(ctx);
}
