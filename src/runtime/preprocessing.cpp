#include "runtime/preprocessing.h"

#include <algorithm>
#include <cmath>

#include "core/log.h"
#include "core/media/image_conversion.h"
#include "core/parallel.h"
#include "ggml.h"

namespace vx {

namespace {

Tensor<float> gaussian_kernel_5x5() {
    constexpr double sigma = 1.4;
    constexpr double pi    = 3.14159265358979323846;
    Tensor<float> kernel({5, 5, 1, 1});
    float* k = kernel.values().data();
    for (int dy = -2; dy <= 2; ++dy) {
        for (int dx = -2; dx <= 2; ++dx) {
            const double r2 = dx * dx + dy * dy;
            k[(dy + 2) * 5 + (dx + 2)] =
                static_cast<float>(std::exp(-r2 / (2.0 * sigma * sigma)) / (2.0 * pi * sigma * sigma));
        }
    }
    return kernel;
}

// Right minus left, and the row above minus the row below.
const std::vector<float> sobel_x = {-1, 0, 1, -2, 0, 2, -1, 0, 1};
const std::vector<float> sobel_y = {1, 2, 1, 0, 0, 0, -1, -2, -1};

// Gray [W, H, 1, 1] straight from the bytes: the weighted sum of the first
// three channels (each byte / 255), or the first channel alone.
Tensor<float> to_gray(const Image& image) {
    GGML_ASSERT(image.channels >= 1);
    const int64_t n = static_cast<int64_t>(image.width) * image.height, c = image.channels;
    Tensor<float> gray({static_cast<int64_t>(image.width), static_cast<int64_t>(image.height), 1, 1});
    float* out           = gray.values().data();
    const uint8_t* bytes = image.data;
    parallel_for(0, n, 65536, [&](int64_t begin, int64_t end) {
        for (int64_t i = begin; i < end; ++i) {
            const uint8_t* px = bytes + i * c;
            if (c >= 3) {
                out[i] = 0.2989f * (px[0] / 255.0f) + 0.587f * (px[1] / 255.0f) + 0.114f * (px[2] / 255.0f);
            } else {
                out[i] = px[0] / 255.0f;
            }
        }
    });
    return gray;
}

} // namespace

Tensor<float> convolve_tensor(const Tensor<float>& input, const Tensor<float>& kernel, int padding) {
    GGML_ASSERT(input.dim() == 4);
    GGML_ASSERT(kernel.dim() == 4);
    GGML_ASSERT(input.shape()[3] == 1);
    GGML_ASSERT(kernel.shape()[2] == 1);
    GGML_ASSERT(kernel.shape()[3] == 1);
    const int64_t w = input.shape()[0], h = input.shape()[1], c = input.shape()[2];
    const int64_t kw = kernel.shape()[0], kh = kernel.shape()[1];
    Tensor<float> out(input.shape());
    if (kw <= 0 || kh <= 0) {
        return out;
    }
    const float* in = input.values().data();
    const float* k  = kernel.values().data();
    float* o        = out.values().data();
    // Rows of every plane are independent: spread them over the pool. Each
    // output row gathers its terms tap by tap (kernel rows, then columns), so
    // every element adds its products in the same order as a per-element
    // loop while the inner loop runs along the row.
    parallel_for(0, c * h, 16, [&](int64_t row_begin, int64_t row_end) {
        for (int64_t row = row_begin; row < row_end; ++row) {
            const int64_t p    = row / h;
            const int64_t y    = row % h;
            const float* plane = in + p * w * h;
            float* out_row     = o + (p * h + y) * w;
            for (int64_t ky = 0; ky < kh; ++ky) {
                const int64_t sy = y + ky - padding;
                if (sy < 0 || sy >= h) {
                    continue;
                }
                const float* src_row = plane + sy * w;
                for (int64_t kx = 0; kx < kw; ++kx) {
                    const float weight = k[ky * kw + kx];
                    const int64_t x0   = std::max<int64_t>(0, padding - kx);
                    const int64_t x1   = std::min<int64_t>(w, w + padding - kx);
                    const int64_t shift = kx - padding;
                    for (int64_t x = x0; x < x1; ++x) {
                        out_row[x] += src_row[x + shift] * weight;
                    }
                }
            }
        }
    });
    return out;
}

bool preprocess_canny(Image image, float high_threshold, float low_threshold, float weak, float strong, bool inverse) {
    if (image.channels == 0) {
        LOG_ERROR("Canny: the image has no channels");
        return false;
    }
    if (image.width == 0 || image.height == 0) {
        return true;
    }
    if (image.data == nullptr) {
        LOG_ERROR("Canny: the image has no pixel data");
        return false;
    }
    const int64_t w = image.width, h = image.height, c = image.channels, n = w * h;
    Tensor<float> blurred       = convolve_tensor(to_gray(image), gaussian_kernel_5x5(), 2);
    const Tensor<float> ix      = convolve_tensor(blurred, Tensor<float>({3, 3, 1, 1}, sobel_x), 1);
    const Tensor<float> iy      = convolve_tensor(blurred, Tensor<float>({3, 3, 1, 1}, sobel_y), 1);

    // [W, H, 1, 1]; the direction atan2(I_y, I_x) is taken where suppression needs it.
    Tensor<float> g({w, h, 1, 1});
    float* gv       = g.values().data();
    const float* xv = ix.values().data();
    const float* yv = iy.values().data();
    parallel_for(0, n, 65536, [&](int64_t begin, int64_t end) {
        for (int64_t i = begin; i < end; ++i) {
            gv[i] = std::sqrt(xv[i] * xv[i] + yv[i] * yv[i]);
        }
    });
    const float gmax = *std::max_element(gv, gv + n);
    if (std::isfinite(gmax) && gmax != 0.0f) {
        const float scale = 1.0f / gmax;
        parallel_for(0, n, 65536, [&](int64_t begin, int64_t end) {
            for (int64_t i = begin; i < end; ++i) {
                gv[i] *= scale;
            }
        });
    }

    // Non-maximum suppression across the edge: the neighbour pair lies along
    // the gradient (positive angles point right and up).
    // Z takes the blur's buffer, which is no longer needed.
    float* zv = blurred.values().data();
    std::fill(zv, zv + n, 0.0f);
    parallel_for(1, h > 2 ? h - 1 : 1, 16, [&](int64_t row_begin, int64_t row_end) {
        for (int64_t y = row_begin; y < row_end; ++y) {
            for (int64_t x = 1; x + 1 < w; ++x) {
                const int64_t i = y * w + x;
                float a         = std::atan2(yv[i], xv[i]) * 180.0f / 3.1415927f;
                if (a < 0.0f) {
                    a += 180.0f;
                }
                float q = 0.0f, r = 0.0f;
                if ((a >= 0.0f && a < 22.5f) || (a >= 157.5f && a <= 180.0f)) {
                    q = gv[i + 1];
                    r = gv[i - 1];
                } else if (a >= 22.5f && a < 67.5f) {
                    q = gv[i - w + 1];
                    r = gv[i + w - 1];
                } else if (a >= 67.5f && a < 112.5f) {
                    q = gv[i + w];
                    r = gv[i - w];
                } else if (a >= 112.5f && a < 157.5f) {
                    q = gv[i - w - 1];
                    r = gv[i + w + 1];
                }
                if (gv[i] >= q && gv[i] >= r) {
                    zv[i] = gv[i];
                }
            }
        }
    });

    // Double threshold. Without any edge at all (a flat black image) there is
    // nothing to mark: the map stays background.
    const float zmax = *std::max_element(zv, zv + n);
    if (zmax > 0.0f) {
        const float high = high_threshold * zmax;
        const float low  = low_threshold * high;
        parallel_for(0, n, 65536, [&](int64_t begin, int64_t end) {
            for (int64_t i = begin; i < end; ++i) {
                if (zv[i] >= high) {
                    zv[i] = strong;
                } else if (zv[i] >= low) {
                    zv[i] = weak;
                }
            }
        });
    } else {
        std::fill(zv, zv + n, 0.0f);
    }

    for (int64_t y = 0; y < h; ++y) {
        const bool whole_row = y <= 2 || y > h - 3;
        for (int64_t x = 0; x < w; ++x) {
            if (whole_row || x <= 2 || x > w - 3) {
                zv[y * w + x] = 0.0f;
            }
            if (!whole_row && x == 2 && w > 5) {
                x = w - 3; // skip the interior of the row
            }
        }
    }

    // One hysteresis pass; the two lower diagonals are not consulted.
    for (int64_t y = 1; y + 1 < h; ++y) {
        for (int64_t x = 1; x + 1 < w; ++x) {
            float& v = zv[y * w + x];
            if (v != weak) {
                continue;
            }
            const bool linked = zv[(y - 1) * w + x + 1] == strong || zv[y * w + x + 1] == strong ||
                                zv[(y - 1) * w + x] == strong || zv[(y + 1) * w + x] == strong ||
                                zv[(y - 1) * w + x - 1] == strong || zv[y * w + x - 1] == strong;
            v = linked ? strong : 0.0f;
        }
    }

    // Bytes of the map (g's buffer holds its values), then into every colour
    // channel; an alpha channel keeps its bytes.
    if (inverse) {
        for (int64_t i = 0; i < n; ++i) {
            gv[i] = 1.0f - zv[i];
        }
    } else {
        std::copy(zv, zv + n, gv);
    }
    std::vector<uint8_t> map(static_cast<size_t>(n));
    preprocessing_tensor_frame_to_vx_image(g, 0, map.data());
    const int64_t colour_channels = (c == 2 || c == 4) ? c - 1 : c;
    parallel_for(0, n, 65536, [&](int64_t begin, int64_t end) {
        for (int64_t i = begin; i < end; ++i) {
            std::fill(image.data + i * c, image.data + i * c + colour_channels, map[static_cast<size_t>(i)]);
        }
    });
    return true;
}

} // namespace vx
