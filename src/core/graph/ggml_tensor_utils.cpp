// Host-side helpers on graph tensors.

#include "core/graph/ggml_tensor_utils.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "core/log.h"

namespace {

// value x 255 truncated toward zero, with values outside [0, 1] (and NaN) pinned to 0 or 255.
uint8_t unit_to_byte(float value) {
    const float scaled = value * 255.0f;
    // Written as a negated comparison so that NaN ends up here too; converting NaN to an integer
    // would be undefined. For values in between the fraction is cut: 0.5 gives 127.5 and thus 127.
    if (!(scaled > 0.0f)) {
        return 0;
    }
    if (scaled >= 255.0f) {
        return 255;
    }
    return static_cast<uint8_t>(scaled);
}

// Raw access without a check: callers must pass an F32 tensor whose data is in host memory and
// contiguous, since they index it as a flat array.
float* host_f32(ggml_tensor* tensor) { return static_cast<float*>(tensor->data); }

} // namespace

// Draws all values in one call and stores them in flat order, so the same generator state gives
// the same tensor whatever its shape. The element count must fit in 32 bits.
void ggml_ext_im_set_randn_f32(ggml_tensor* tensor, const std::shared_ptr<RNG>& rng) {
    GGML_ASSERT(rng != nullptr);
    const int64_t            n      = ggml_nelements(tensor);
    const std::vector<float> values = rng->randn(static_cast<uint32_t>(n));
    for (size_t i = 0; i < values.size(); ++i) {
        ggml_ext_im_set_f32_1d(tensor, static_cast<int>(i), values[i]);
    }
}

void print_ggml_tensor(const ggml_tensor* tensor, bool shape_only, const char* mark) {
    std::printf("%s (%s): shape(%zu, %zu, %zu, %zu)\n", mark, ggml_type_name(tensor->type),
                static_cast<size_t>(tensor->ne[0]), static_cast<size_t>(tensor->ne[1]),
                static_cast<size_t>(tensor->ne[2]), static_cast<size_t>(tensor->ne[3]));
    std::fflush(stdout);
    if (shape_only) {
        return;
    }
    // Keeps the first three and last three indices of a dimension. An extent of 10 shows 0, 1, 2,
    // 7, 8 and 9; up to an extent of 6 nothing is skipped.
    auto shown = [](int64_t index, int64_t extent) { return index < 3 || index + 3 >= extent; };
    for (int64_t i3 = 0; i3 < tensor->ne[3]; ++i3) {
        if (!shown(i3, tensor->ne[3])) {
            continue;
        }
        for (int64_t i2 = 0; i2 < tensor->ne[2]; ++i2) {
            if (!shown(i2, tensor->ne[2])) {
                continue;
            }
            for (int64_t i1 = 0; i1 < tensor->ne[1]; ++i1) {
                if (!shown(i1, tensor->ne[1])) {
                    continue;
                }
                for (int64_t i0 = 0; i0 < tensor->ne[0]; ++i0) {
                    if (!shown(i0, tensor->ne[0])) {
                        continue;
                    }
                    // Indices are printed with the outermost dimension first, the reverse of the
                    // order in ne and in the shape line.
                    const int a = static_cast<int>(i3), b = static_cast<int>(i2), c = static_cast<int>(i1),
                              d = static_cast<int>(i0);
                    if (tensor->type == GGML_TYPE_F32) {
                        std::printf("  [%d, %d, %d, %d] = %f\n", a, b, c, d,
                                    ggml_ext_tensor_get_f32(tensor, i0, i1, i2, i3));
                    } else if (tensor->type == GGML_TYPE_F16) {
                        std::printf("  [%d, %d, %d, %d] = %f\n", a, b, c, d,
                                    ggml_ext_tensor_get_f16(tensor, i0, i1, i2, i3));
                    } else if (tensor->type == GGML_TYPE_I32) {
                        std::printf("  [%d, %d, %d, %d] = %d\n", a, b, c, d,
                                    ggml_ext_tensor_get_i32(tensor, i0, i1, i2, i3));
                    } else {
                        // Tensors of other types get just the shape line printed above.
                        continue;
                    }
                    std::fflush(stdout);
                }
            }
        }
    }
}

// Visits coordinates with i0 fastest, which is the memory order of a contiguous tensor.
void ggml_ext_tensor_iter(ggml_tensor* tensor,
                          const std::function<void(ggml_tensor*, int64_t, int64_t, int64_t, int64_t)>& fn) {
    for (int64_t i3 = 0; i3 < tensor->ne[3]; ++i3) {
        for (int64_t i2 = 0; i2 < tensor->ne[2]; ++i2) {
            for (int64_t i1 = 0; i1 < tensor->ne[1]; ++i1) {
                for (int64_t i0 = 0; i0 < tensor->ne[0]; ++i0) {
                    fn(tensor, i0, i1, i2, i3);
                }
            }
        }
    }
}

// Passes a flat element index instead of coordinates, counting from 0 to the number of elements
// minus one.
void ggml_ext_tensor_iter(ggml_tensor* tensor, const std::function<void(ggml_tensor*, int64_t)>& fn) {
    const int64_t n = ggml_nelements(tensor);
    for (int64_t i = 0; i < n; ++i) {
        fn(tensor, i);
    }
}

// Logs elements that differ by more than gap; a difference equal to gap is accepted. b is read at
// the coordinates of a, so both need the same shape and not merely the equal element count
// asserted here.
void ggml_ext_tensor_diff(ggml_tensor* a, ggml_tensor* b, float gap) {
    GGML_ASSERT(ggml_nelements(a) == ggml_nelements(b));
    ggml_ext_tensor_iter(a, [&](ggml_tensor*, int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
        const float va = ggml_ext_tensor_get_f32(a, i0, i1, i2, i3);
        const float vb = ggml_ext_tensor_get_f32(b, i0, i1, i2, i3);
        if (gap < std::fabs(va - vb)) {
            LOG_WARN("[%" PRId64 ", %" PRId64 ", %" PRId64 ", %" PRId64 "] %f %f", i3, i2, i1, i0, va, vb);
        }
    });
}

namespace {

// Interleaved bytes of a width x height x channels image whose value at (x, y, c)
// is fetch(x, y, c); output null: a new malloc'ed buffer (null when that fails).
template <typename Fetch>
uint8_t* write_image(uint8_t* output, int64_t width, int64_t height, int64_t channels, Fetch fetch) {
    // A buffer passed in must hold width x height x channels bytes. One allocated here belongs to
    // the caller, who releases it with free.
    if (output == nullptr) {
        const size_t bytes = static_cast<size_t>(width) * static_cast<size_t>(height) * static_cast<size_t>(channels);
        // malloc(0) may return null, which would look like a failure, so an empty image asks for
        // one byte.
        output             = static_cast<uint8_t*>(std::malloc(bytes == 0 ? 1 : bytes));
        if (output == nullptr) {
            LOG_ERROR("failed to allocate %zu bytes for an image", bytes);
            return nullptr;
        }
    }
    for (int64_t y = 0; y < height; ++y) {
        for (int64_t x = 0; x < width; ++x) {
            for (int64_t c = 0; c < channels; ++c) {
                // Channels vary fastest, then x, then y. In an image 4 wide with 3 channels, x =
                // 1, y = 2, c = 1 lands at (2 * 4 + 1) * 3 + 1 = 28.
                output[(y * width + x) * channels + c] = unit_to_byte(fetch(x, y, c));
            }
        }
    }
    return output;
}

} // namespace

// Converts planar floats, with width, height and channels in the first three dimensions, to
// interleaved bytes. The channel count is taken as it is, unlike in the overload with an index,
// which insists on three.
uint8_t* ggml_tensor_to_vx_image(const ggml_tensor* input, uint8_t* output) {
    GGML_ASSERT(input->type == GGML_TYPE_F32);
    return write_image(output, input->ne[0], input->ne[1], input->ne[2],
                       [input](int64_t x, int64_t y, int64_t c) { return ggml_ext_tensor_get_f32(input, x, y, c); });
}

// Picks one picture out of a batch or video. Video tensors hold frames in ne[2] and channels in
// ne[3]; image batches have the two the other way round. idx is not checked, so it must be below
// ne[2] for video and below ne[3] otherwise. The result is a new buffer the caller frees, or null
// if allocation fails.
uint8_t* ggml_tensor_to_vx_image(const ggml_tensor* input, int idx, bool video) {
    const int64_t channels = video ? input->ne[3] : input->ne[2];
    GGML_ASSERT(channels == 3 && input->type == GGML_TYPE_F32);
    return write_image(nullptr, input->ne[0], input->ne[1], channels, [input, idx, video](int64_t x, int64_t y, int64_t c) {
        return video ? ggml_ext_tensor_get_f32(input, x, y, idx, c) : ggml_ext_tensor_get_f32(input, x, y, c, idx);
    });
}

// Turns interleaved bytes into planar floats. With scale the range becomes 0 to 1 (255 gives 1.0),
// without it the values stay 0 to 255. The tensor must match the image exactly and hold a single
// batch entry.
void vx_image_to_ggml_tensor(vx::Image image, ggml_tensor* tensor, bool scale) {
    GGML_ASSERT(image.width == tensor->ne[0]);
    GGML_ASSERT(image.height == tensor->ne[1]);
    GGML_ASSERT(image.channels == tensor->ne[2]);
    GGML_ASSERT(1 == tensor->ne[3]);
    GGML_ASSERT(tensor->type == GGML_TYPE_F32);
    for (uint32_t c = 0; c < image.channels; ++c) {
        for (uint32_t y = 0; y < image.height; ++y) {
            for (uint32_t x = 0; x < image.width; ++x) {
                // The cast to size_t comes before the multiplication, so the offset is not
                // computed in 32 bits for large images.
                float value = static_cast<float>(
                    image.data[(static_cast<size_t>(y) * image.width + x) * image.channels + c]);
                if (scale) {
                    value /= 255.0f;
                }
                ggml_ext_tensor_set_f32(tensor, value, x, y, c);
            }
        }
    }
}

// Writes masked_value where the mask rounds to 1 and the image value where it rounds to 0. The
// mask may have another size than the output and is sampled at the nearest lower cell. It is also
// changed: the cells visited are overwritten with their rounded values.
void ggml_ext_tensor_apply_mask(ggml_tensor* image, ggml_tensor* mask, ggml_tensor* output, float masked_value) {
    GGML_ASSERT(output->type == GGML_TYPE_F32);
    const int64_t width = output->ne[0], height = output->ne[1], channels = output->ne[2];
    const float   rx    = static_cast<float>(mask->ne[0]) / static_cast<float>(width);
    const float   ry    = static_cast<float>(mask->ne[1]) / static_cast<float>(height);
    for (int64_t x = 0; x < width; ++x) {
        for (int64_t y = 0; y < height; ++y) {
            // With a mask 64 wide and an output 512 wide, rx is 0.125, so x = 15 gives 1.875 and
            // reads column 1.
            const int mx = static_cast<int>(static_cast<float>(x) * rx);
            const int my = static_cast<int>(static_cast<float>(y) * ry);
            const float m = std::round(ggml_ext_tensor_get_f32(mask, mx, my));
            // Several output pixels may share a mask cell. Rounding a rounded value changes
            // nothing, so they all see the same m.
            ggml_ext_tensor_set_f32(mask, m, mx, my);
            for (int64_t c = 0; c < channels; ++c) {
                const float value = ggml_ext_tensor_get_f32(image, x, y, c);
                // Computes (1 - m) * (value - masked_value) + masked_value. For value 0.8 and
                // masked_value 0.5, m = 1 leaves 0.5 and m = 0 gives back 0.8.
                ggml_ext_tensor_set_f32(output, std::fma(1.0f - m, value - masked_value, masked_value), x, y, c);
            }
        }
    }
}

// Returns 0 for an empty tensor instead of dividing by zero. Dividing before adding keeps the
// running sum on the scale of the mean and not of n times it.
float ggml_ext_tensor_mean(ggml_tensor* tensor) {
    const int64_t n = ggml_nelements(tensor);
    if (n <= 0) {
        return 0.0f;
    }
    const float* data = host_f32(tensor);
    float        sum  = 0.0f;
    for (int64_t i = 0; i < n; ++i) {
        sum += data[i] / static_cast<float>(n);
    }
    return sum;
}

// Adds in flat memory order without broadcasting. Both tensors must meet the conditions of
// host_f32, and b is left unchanged.
void ggml_ext_tensor_add_inplace(ggml_tensor* a, ggml_tensor* b) {
    GGML_ASSERT(ggml_nelements(a) == ggml_nelements(b));
    const int64_t n   = ggml_nelements(a);
    float*        dst = host_f32(a);
    const float*  src = host_f32(b);
    for (int64_t i = 0; i < n; ++i) {
        dst[i] += src[i];
    }
}

void ggml_ext_tensor_scale_inplace(ggml_tensor* tensor, float factor) {
    const int64_t n    = ggml_nelements(tensor);
    float*        data = host_f32(tensor);
    for (int64_t i = 0; i < n; ++i) {
        data[i] *= factor;
    }
}

void ggml_ext_tensor_clamp_inplace(ggml_tensor* tensor, float min, float max) {
    const int64_t n    = ggml_nelements(tensor);
    float*        data = host_f32(tensor);
    for (int64_t i = 0; i < n; ++i) {
        const float v = data[i];
        // Both comparisons are false for NaN, so a NaN passes through unchanged.
        data[i]       = v < min ? min : (max < v ? max : v);
    }
}

// Maps 0 to -1, 0.5 to 0 and 1 to 1. Nothing is clamped, so input outside 0 to 1 lands outside -1
// to 1.
void scale_to_minus1_1(ggml_tensor* tensor) {
    const int64_t n    = ggml_nelements(tensor);
    float*        data = host_f32(tensor);
    for (int64_t i = 0; i < n; ++i) {
        data[i] = std::fma(data[i], 2.0f, -1.0f);
    }
}

// Inverse of scale_to_minus1_1, also without clamping: -1 gives 0, 1 gives 1, and 1.5 gives 1.25.
void scale_to_0_1(ggml_tensor* tensor) {
    const int64_t n    = ggml_nelements(tensor);
    float*        data = host_f32(tensor);
    for (int64_t i = 0; i < n; ++i) {
        data[i] = (data[i] + 1.0f) * 0.5f;
    }
}

// Joins two tensors right away on the host instead of adding an operation to a graph. ctx must
// therefore allocate tensor data, and a and b must be readable as F32. The extents have to agree
// in each dimension but dim.
ggml_tensor* ggml_ext_tensor_concat(ggml_context* ctx, ggml_tensor* a, ggml_tensor* b, int dim) {
    GGML_ASSERT(dim >= 0 && dim < 4);
    int64_t ne[4];
    for (int d = 0; d < 4; ++d) {
        if (d == dim) {
            ne[d] = a->ne[d] + b->ne[d];
        } else {
            GGML_ASSERT(a->ne[d] == b->ne[d]);
            ne[d] = a->ne[d];
        }
    }
    ggml_tensor* result = ggml_new_tensor(ctx, a->type, 4, ne);
    const int64_t offset = a->ne[dim];
    for (int64_t i3 = 0; i3 < ne[3]; ++i3) {
        for (int64_t i2 = 0; i2 < ne[2]; ++i2) {
            for (int64_t i1 = 0; i1 < ne[1]; ++i1) {
                for (int64_t i0 = 0; i0 < ne[0]; ++i0) {
                    int64_t idx[4] = {i0, i1, i2, i3};
                    float   value;
                    // The other extents are equal, so just the coordinate along dim can leave a.
                    if (i0 < a->ne[0] && i1 < a->ne[1] && i2 < a->ne[2] && i3 < a->ne[3]) {
                        value = ggml_ext_tensor_get_f32(a, i0, i1, i2, i3);
                    } else {
                        // Shifts the coordinate into b: with a 4 long and b 2 long along dim,
                        // position 5 reads element 1 of b.
                        idx[dim] -= offset;
                        value = ggml_ext_tensor_get_f32(b, idx[0], idx[1], idx[2], idx[3]);
                    }
                    ggml_ext_tensor_set_f32(result, value, i0, i1, i2, i3);
                }
            }
        }
    }
    return result;
}

// Copies the values into a new 1-D tensor owned by ctx, which must have been created with data
// allocation, since the copy happens at once.
ggml_tensor* vector_to_ggml_tensor(ggml_context* ctx, const std::vector<float>& values) {
    ggml_tensor* tensor = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, static_cast<int64_t>(values.size()));
    // An empty vector may return a null data pointer, which memcpy must not receive even for zero
    // bytes.
    if (!values.empty()) {
        std::memcpy(tensor->data, values.data(), ggml_nbytes(tensor));
    }
    return tensor;
}

// The bytes are copied unconverted, which relies on int being 32 bits wide like the I32 elements.
ggml_tensor* vector_to_ggml_tensor_i32(ggml_context* ctx, const std::vector<int>& values) {
    ggml_tensor* tensor = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, static_cast<int64_t>(values.size()));
    if (!values.empty()) {
        std::memcpy(tensor->data, values.data(), ggml_nbytes(tensor));
    }
    return tensor;
}

// Half-open range: 0 to 1 in steps of 0.25 gives 0, 0.25, 0.5 and 0.75. Values come from repeated
// addition, so rounding errors add up over long ranges.
std::vector<float> arange(float start, float end, float step) {
    std::vector<float> result;
    // Also true when a bound is NaN. It comes before the check of step, so an empty range accepts
    // any step.
    if (!(start < end)) {
        return result;
    }
    GGML_ASSERT(step > 0.0f);
    for (float v = start; v < end;) {
        result.push_back(v);
        const float next = v + step;
        // At 16777216 a float can no longer represent an increase of 1, so adding it returns the
        // same value.
        GGML_ASSERT(next > v); // a step lost in rounding would never reach the end
        v = next;
    }
    return result;
}

// Walks the context's list of tensors, so the cost grows with their number; an empty context gives
// 0.
int64_t ggml_tensor_num(ggml_context* ctx) {
    int64_t count = 0;
    for (ggml_tensor* t = ggml_get_first_tensor(ctx); t != nullptr; t = ggml_get_next_tensor(ctx, t)) {
        ++count;
    }
    return count;
}
