// Element conversions used while loading: narrowing of 64-bit storage and
// row conversion between tensor-library types.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "core/log.h"
#include "model_io/model_loader.h"

namespace {

// Rows converted through floats at a time, so that the float copy stays small
// and in cache; every row is converted on its own, so the result does not
// depend on the chunking.
constexpr int64_t FLOAT_CHUNK_ELEMENTS = 1 << 18;

[[noreturn]] void throw_no_dequantization(ggml_type type) {
    throw std::runtime_error(
        vx_format("type %s unsupported for integer quantization: no dequantization available", ggml_type_name(type)));
}

// The quantisers that search a grid of points stop the process on values
// they cannot place: infinities, NaNs, negative importance values, and
// magnitudes whose squares, weighted by the importance values, overflow
// single precision (from about 1e32 on).
bool searches_grid(ggml_type type) {
    switch (type) {
    case GGML_TYPE_IQ2_XXS:
    case GGML_TYPE_IQ2_XS:
    case GGML_TYPE_IQ2_S:
    case GGML_TYPE_IQ3_XXS:
    case GGML_TYPE_IQ3_S:
    case GGML_TYPE_IQ1_S:
    case GGML_TYPE_IQ1_M:
        return true;
    default:
        return false;
    }
}

// Largest square of a value times the largest importance value (at least 1)
// handed to a grid quantiser.
constexpr double GRID_SAFE_LIMIT = 1e24;

void check_grid_input(const float* src, int64_t count, ggml_type type, const std::vector<float>& imatrix) {
    double max_importance = 1.0;
    for (float w : imatrix) {
        if (!std::isfinite(w) || w < 0.0f) {
            throw std::runtime_error(vx_format("importance values for %s quantization must be finite and not negative",
                                               ggml_type_name(type)));
        }
        max_importance = std::max(max_importance, (double)w);
    }
    double max_square = 0.0;
    for (int64_t i = 0; i < count; i++) {
        if (!std::isfinite(src[i])) {
            throw std::runtime_error(vx_format("values that are not finite cannot be quantized to %s",
                                               ggml_type_name(type)));
        }
        max_square = std::max(max_square, (double)src[i] * (double)src[i]);
    }
    if (max_square * max_importance > GRID_SAFE_LIMIT) {
        throw std::runtime_error(vx_format("values too large to be quantized to %s", ggml_type_name(type)));
    }
}

// Writes nrows rows of floats as `type` (not F32) at dst.
void floats_to_type(const float* src, void* dst, ggml_type type, int64_t nrows, int64_t n_per_row,
                    const std::vector<float>& imatrix) {
    if (searches_grid(type)) {
        check_grid_input(src, nrows * n_per_row, type, imatrix);
    }
    if (type == GGML_TYPE_F16) {
        ggml_fp32_to_fp16_row(src, (ggml_fp16_t*)dst, nrows * n_per_row);
        return;
    }
    ggml_quantize_chunk(type, src, dst, 0, nrows, n_per_row, imatrix.data());
}

// Byte-wise element accesses, each element written after it was read: the
// destination may overlay the source.
template <typename Wide, typename Narrow, typename Fn>
void narrow_elements(const Wide* src, Narrow* dst, int64_t count, Fn narrow) {
    const unsigned char* in = (const unsigned char*)src;
    unsigned char* out      = (unsigned char*)dst;
    for (int64_t i = 0; i < count; i++) {
        Wide value;
        std::memcpy(&value, in + i * (int64_t)sizeof(Wide), sizeof(Wide));
        const Narrow narrowed = narrow(value);
        std::memcpy(out + i * (int64_t)sizeof(Narrow), &narrowed, sizeof(Narrow));
    }
}

} // namespace

void f64_to_f32_vec(const double* src, float* dst, int64_t count) {
    narrow_elements(src, dst, count, [](double v) { return (float)v; });
}

void i64_to_i32_vec(const int64_t* src, int32_t* dst, int64_t count) {
    narrow_elements(src, dst, count, [](int64_t v) { return (int32_t)(uint32_t)(uint64_t)v; });
}

void convert_tensor(const void* src, ggml_type src_type, void* dst, ggml_type dst_type, int64_t nrows,
                    int64_t n_per_row, std::vector<float> imatrix) {
    if (nrows <= 0 || n_per_row <= 0) {
        return;
    }
    const int64_t count = nrows * n_per_row;
    if (src_type == dst_type) {
        std::memcpy(dst, src, (size_t)(count * (int64_t)ggml_type_size(src_type) / ggml_blck_size(src_type)));
        return;
    }

    if (dst_type == GGML_TYPE_F32) {
        float* out = (float*)dst;
        if (src_type == GGML_TYPE_F16) {
            ggml_fp16_to_fp32_row((const ggml_fp16_t*)src, out, count);
        } else if (src_type == GGML_TYPE_I32) {
            const int32_t* in = (const int32_t*)src;
            for (int64_t i = 0; i < count; i++) {
                out[i] = (float)in[i];
            }
        } else {
            const ggml_to_float_t to_float = ggml_get_type_traits(src_type)->to_float;
            if (to_float == nullptr) {
                throw_no_dequantization(src_type);
            }
            to_float(src, out, count);
        }
        return;
    }

    // The target must be a type the library can produce from floats, with
    // whole blocks per row (the quantisers would otherwise stop the process).
    if (!is_conversion_target_type(dst_type)) {
        throw std::runtime_error(vx_format("type %s unsupported as a conversion target", ggml_type_name(dst_type)));
    }
    if (n_per_row % ggml_blck_size(dst_type) != 0) {
        throw std::runtime_error(vx_format("rows of %lld elements cannot be converted to %s (blocks of %lld)",
                                           (long long)n_per_row, ggml_type_name(dst_type),
                                           (long long)ggml_blck_size(dst_type)));
    }
    ggml_to_float_t to_float = nullptr;
    if (src_type != GGML_TYPE_F32) {
        to_float = ggml_get_type_traits(src_type)->to_float;
        if (to_float == nullptr) {
            throw_no_dequantization(src_type);
        }
    }
    imatrix.resize((size_t)n_per_row, 1.0f);

    if (src_type == GGML_TYPE_F32) {
        floats_to_type((const float*)src, dst, dst_type, nrows, n_per_row, imatrix);
        return;
    }

    if (n_per_row % ggml_blck_size(src_type) != 0) {
        // Source blocks span rows: dequantise the whole tensor at once.
        std::vector<float> floats((size_t)count, 0.0f);
        to_float(src, floats.data(), count);
        floats_to_type(floats.data(), dst, dst_type, nrows, n_per_row, imatrix);
        return;
    }
    // Dequantise, then convert, a run of whole rows at a time.
    const int64_t chunk_rows   = std::max<int64_t>(1, FLOAT_CHUNK_ELEMENTS / n_per_row);
    const size_t src_row_bytes = ggml_row_size(src_type, n_per_row);
    const size_t dst_row_bytes = ggml_row_size(dst_type, n_per_row);
    std::vector<float> floats((size_t)(std::min(chunk_rows, nrows) * n_per_row), 0.0f);
    for (int64_t row = 0; row < nrows; row += chunk_rows) {
        const int64_t rows = std::min(chunk_rows, nrows - row);
        to_float((const char*)src + row * src_row_bytes, floats.data(), rows * n_per_row);
        floats_to_type(floats.data(), (char*)dst + row * dst_row_bytes, dst_type, rows, n_per_row, imatrix);
    }
}
