#include "runtime/preprocessing.h"

#include <algorithm>
#include <cmath>

#include "core/image_conversion.h"
#include "core/log.h"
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

Tensor<float> to_gray(const Tensor<float>& image) {
    GGML_ASSERT(image.dim() == 4);
    GGML_ASSERT(image.shape()[2] >= 1);
    const int64_t w = image.shape()[0], h = image.shape()[1], n = w * h;
    Tensor<float> gray({w, h, 1, 1});
    const float* in = image.values().data();
    float* out      = gray.values().data();
    if (image.shape()[2] >= 3) {
        for (int64_t i = 0; i < n; ++i) {
            out[i] = 0.2989f * in[i] + 0.587f * in[n + i] + 0.114f * in[2 * n + i];
        }
    } else {
        std::copy(in, in + n, out);
    }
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
    for (int64_t p = 0; p < c; ++p) {
        const float* plane = in + p * w * h;
        for (int64_t y = 0; y < h; ++y) {
            for (int64_t x = 0; x < w; ++x) {
                float sum = 0.0f;
                for (int64_t ky = 0; ky < kh; ++ky) {
                    const int64_t sy = y + ky - padding;
                    if (sy < 0 || sy >= h) {
                        continue;
                    }
                    for (int64_t kx = 0; kx < kw; ++kx) {
                        const int64_t sx = x + kx - padding;
                        if (sx < 0 || sx >= w) {
                            continue;
                        }
                        sum += plane[sy * w + sx] * k[ky * kw + kx];
                    }
                }
                o[(p * h + y) * w + x] = sum;
            }
        }
    }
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
    Tensor<float> planes = vx_image_to_tensor(image, -1, -1, true); // [W, H, C, 1]
    Tensor<float> gray   = to_gray(planes);

    const Tensor<float> blurred = convolve_tensor(gray, gaussian_kernel_5x5(), 2);
    const Tensor<float> ix      = convolve_tensor(blurred, Tensor<float>({3, 3, 1, 1}, sobel_x), 1);
    const Tensor<float> iy      = convolve_tensor(blurred, Tensor<float>({3, 3, 1, 1}, sobel_y), 1);

    Tensor<float> g({w, h, 1, 1});
    Tensor<float> d({w, h, 1, 1});
    GGML_ASSERT(g.shape() == d.shape());
    float* gv = g.values().data();
    float* dv = d.values().data();
    const float* xv = ix.values().data();
    const float* yv = iy.values().data();
    for (int64_t i = 0; i < n; ++i) {
        gv[i] = std::sqrt(xv[i] * xv[i] + yv[i] * yv[i]);
        dv[i] = std::atan2(yv[i], xv[i]);
    }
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
    Tensor<float> z({w, h, 1, 1});
    float* zv = z.values().data();
    for (int64_t y = 1; y + 1 < h; ++y) {
        for (int64_t x = 1; x + 1 < w; ++x) {
            const int64_t i = y * w + x;
            float a         = dv[i] * 180.0f / 3.1415927f;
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

    // Double threshold. Without any edge at all (a flat black image) there is
    // nothing to mark: the map stays background.
    const float zmax = *std::max_element(zv, zv + n);
    if (zmax > 0.0f) {
        const float high = high_threshold * zmax;
        const float low  = low_threshold * high;
        for (int64_t i = 0; i < n; ++i) {
            if (zv[i] >= high) {
                zv[i] = strong;
            } else if (zv[i] >= low) {
                zv[i] = weak;
            }
        }
    } else {
        std::fill(zv, zv + n, 0.0f);
    }

    for (int64_t y = 0; y < h; ++y) {
        for (int64_t x = 0; x < w; ++x) {
            if (y <= 2 || y > h - 3 || x <= 2 || x > w - 3) {
                zv[y * w + x] = 0.0f;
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

    const int64_t colour_planes = (c == 2 || c == 4) ? c - 1 : c;
    float* pv                   = planes.values().data();
    for (int64_t p = 0; p < colour_planes; ++p) {
        for (int64_t i = 0; i < n; ++i) {
            pv[p * n + i] = inverse ? 1.0f - zv[i] : zv[i];
        }
    }
    preprocessing_tensor_frame_to_vx_image(planes, 0, image.data);
    return true;
}

} // namespace vx
