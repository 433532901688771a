// Host-side helpers on tensors of the tensor library, outside any graph:
// element access, filling, debugging output, index iteration, conversion
// between graph tensors and 8-bit images, masking, small in-place arithmetic,
// concatenation and 1-D tensors from vectors. Unless said otherwise a helper
// expects F32 elements in host memory; broken contracts abort through the
// tensor library's assertion.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/graph/ggml_extend_backend.h"
#include "core/records/result_records.h"
#include "core/tensor/rng.h"
#include "ggml-backend.h"
#include "ggml.h"

namespace ggml_tensor_utils_detail {

inline size_t element_offset(const ggml_tensor* tensor, int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
    return static_cast<size_t>(i0 * tensor->nb[0] + i1 * tensor->nb[1] + i2 * tensor->nb[2] + i3 * tensor->nb[3]);
}

// Through the back-end when the tensor has a buffer, else from host data.
template <typename T>
inline T read_element(const ggml_tensor* tensor, int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
    const size_t offset = element_offset(tensor, i0, i1, i2, i3);
    T            value;
    if (tensor->buffer != nullptr) {
        ggml_backend_tensor_get(tensor, &value, offset, sizeof(T));
        return value;
    }
    GGML_ASSERT(tensor->nb[0] == sizeof(T));
    std::memcpy(&value, static_cast<const char*>(tensor->data) + offset, sizeof(T));
    return value;
}

} // namespace ggml_tensor_utils_detail

// Element (i0, i1, i2, i3) as a float; through the back-end when the tensor
// has a buffer, else from host data.
inline float ggml_ext_tensor_get_f32(const ggml_tensor* tensor, int64_t i0, int64_t i1 = 0, int64_t i2 = 0,
                                     int64_t i3 = 0) {
    return ggml_tensor_utils_detail::read_element<float>(tensor, i0, i1, i2, i3);
}

inline int ggml_ext_tensor_get_i32(const ggml_tensor* tensor, int64_t i0, int64_t i1 = 0, int64_t i2 = 0,
                                   int64_t i3 = 0) {
    return ggml_tensor_utils_detail::read_element<int>(tensor, i0, i1, i2, i3);
}

// Host data only.
inline float ggml_ext_tensor_get_f16(const ggml_tensor* tensor, int64_t i0, int64_t i1 = 0, int64_t i2 = 0,
                                     int64_t i3 = 0) {
    GGML_ASSERT(tensor->nb[0] == sizeof(ggml_fp16_t));
    ggml_fp16_t value;
    std::memcpy(&value, static_cast<const char*>(tensor->data) + ggml_tensor_utils_detail::element_offset(tensor, i0, i1, i2, i3),
                sizeof(value));
    return ggml_fp16_to_fp32(value);
}

// Host data only.
inline void ggml_ext_tensor_set_f32(ggml_tensor* tensor, float value, int64_t i0, int64_t i1 = 0, int64_t i2 = 0,
                                    int64_t i3 = 0) {
    GGML_ASSERT(tensor->nb[0] == sizeof(float));
    std::memcpy(static_cast<char*>(tensor->data) + ggml_tensor_utils_detail::element_offset(tensor, i0, i1, i2, i3),
                &value, sizeof(float));
}

// Fills every element with a standard normal value drawn from rng.
void ggml_ext_im_set_randn_f32(ggml_tensor* tensor, const std::shared_ptr<RNG>& rng);

// Prints "<mark> (<type>): shape(ne0, ne1, ne2, ne3)" to standard output and,
// unless shape_only, the F32, F16 or I32 elements whose every index is among
// the first or last three of its dimension.
void print_ggml_tensor(const ggml_tensor* tensor, bool shape_only = false, const char* mark = "");

// Calls fn for every index, i3 outermost and i0 innermost.
void ggml_ext_tensor_iter(ggml_tensor* tensor,
                          const std::function<void(ggml_tensor*, int64_t, int64_t, int64_t, int64_t)>& fn);
// Calls fn for every flat index.
void ggml_ext_tensor_iter(ggml_tensor* tensor, const std::function<void(ggml_tensor*, int64_t)>& fn);

// Logs (warn) every element pair of two equally sized tensors that differs by more than gap.
void ggml_ext_tensor_diff(ggml_tensor* a, ggml_tensor* b, float gap);

// Bytes of plane 0 of an F32 [W, H, C] tensor with values in [0, 1], interleaved
// per pixel; values outside [0, 1] give 0 or 255. A null output is replaced by a
// malloc'ed buffer owned by the caller; null when that allocation fails.
uint8_t* ggml_tensor_to_vx_image(const ggml_tensor* input, uint8_t* output = nullptr);
// RGB bytes of batch item idx of an F32 [W, H, 3, N] tensor, or of frame idx of
// an F32 [W, H, T, 3] video tensor; malloc'ed, owned by the caller, null when
// the allocation fails.
uint8_t* ggml_tensor_to_vx_image(const ggml_tensor* input, int idx, bool video);

// Fills an F32 [width, height, channel, 1] tensor from the image's bytes,
// divided by 255 when scale is set.
void vx_image_to_ggml_tensor(vx::Image image, ggml_tensor* tensor, bool scale = true);

// output = image where the (nearest-sampled, rounded) mask is 0 and masked_value
// where it is 1. The sampled mask positions are binarised in place.
void ggml_ext_tensor_apply_mask(ggml_tensor* image, ggml_tensor* mask, ggml_tensor* output, float masked_value);

// Flat helpers over contiguous F32 host data.
float ggml_ext_tensor_mean(ggml_tensor* tensor);
void  ggml_ext_tensor_add_inplace(ggml_tensor* a, ggml_tensor* b);
void  ggml_ext_tensor_scale_inplace(ggml_tensor* tensor, float factor);
void  ggml_ext_tensor_clamp_inplace(ggml_tensor* tensor, float min, float max);
void  scale_to_minus1_1(ggml_tensor* tensor);
void  scale_to_0_1(ggml_tensor* tensor);

// a and b joined along dim (0 to 3) in a new tensor of ctx, which must allocate data.
ggml_tensor* ggml_ext_tensor_concat(ggml_context* ctx, ggml_tensor* a, ggml_tensor* b, int dim);

// New 1-D tensors of ctx (which must allocate data) holding the values.
ggml_tensor* vector_to_ggml_tensor(ggml_context* ctx, const std::vector<float>& values);
ggml_tensor* vector_to_ggml_tensor_i32(ggml_context* ctx, const std::vector<int>& values);

// start, start + step, ... while below end (accumulated in float); step must be
// positive when start < end.
std::vector<float> arange(float start, float end, float step);

// Number of tensors in the context.
int64_t ggml_tensor_num(ggml_context* ctx);
