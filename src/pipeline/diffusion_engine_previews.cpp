// Previews of the generation context: the latent-to-RGB projection tables,
// the projection of latents into preview images, and `preview_image`.
#include "pipeline/diffusion_engine_previews.h"

#include <array>
#include <cmath>
#include <cstdlib>
#include <new>
#include <vector>

#include "core/log.h"
#include "core/media/image_conversion.h"
#include "core/media/tensor_views.h"
#include "core/parallel.h"
#include "core/tensor/tensor_ops.h"
#include "ggml.h"
#include "model/vae/vae.h"
#include "pipeline/diffusion_engine.h"
#include "registry/model_registry.h"

namespace {

// ---- projection tables ------------------------------------------------------------------

template <size_t R>
using RgbRows = std::array<std::array<float, 3>, R>;

const RgbRows<4> sd_latent_rgb_proj = {{
    {0.337366f, 0.216344f, 0.257386f},
    {0.165636f, 0.386828f, 0.046994f},
    {-0.267803f, 0.237036f, 0.223517f},
    {-0.178022f, -0.200862f, -0.678514f},
}};
const float sd_latent_rgb_bias[3] = {-0.017478f, -0.055834f, -0.105825f};

const RgbRows<4> sdxl_latent_rgb_proj = {{
    {0.258303f, 0.27764f, 0.329699f},
    {-0.299701f, 0.105446f, 0.014194f},
    {0.050522f, 0.186163f, -0.143257f},
    {-0.211938f, -0.149892f, -0.080036f},
}};
const float sdxl_latent_rgb_bias[3] = {0.144381f, -0.033313f, 0.007061f};

// Of the wide tables only the first row is measured. The other channels are
// spread around the colour wheel (golden-angle steps) at the strength of the
// first row, so that every channel shows in a preview in a colour of its own.
template <size_t R>
RgbRows<R> wide_table(std::array<float, 3> first) {
    RgbRows<R> rows{};
    rows[0]             = first;
    const double kPi    = 3.14159265358979323846;
    const double length = std::sqrt(double(first[0]) * first[0] + double(first[1]) * first[1] +
                                    double(first[2]) * first[2]);
    // (cos a, cos(a - 2pi/3), cos(a + 2pi/3)) has length sqrt(3/2).
    const double scale = length * std::sqrt(2.0 / 3.0);
    for (size_t l = 1; l < R; ++l) {
        const double a = 2.0 * kPi * 0.6180339887498949 * double(l);
        rows[l]        = {float(scale * std::cos(a)), float(scale * std::cos(a - 2.0 * kPi / 3.0)),
                          float(scale * std::cos(a + 2.0 * kPi / 3.0))};
    }
    return rows;
}

const RgbRows<16> sd3_latent_rgb_proj       = wide_table<16>({-0.0645f, 0.0177f, 0.1052f});
const float sd3_latent_rgb_bias[3]          = {0.0f, 0.0f, 0.0f};
const RgbRows<16> flux_latent_rgb_proj      = wide_table<16>({-0.041168f, 0.019917f, 0.097253f});
const float flux_latent_rgb_bias[3]         = {0.0246f, -0.006937f, -0.008089f};
const RgbRows<16> wan_21_latent_rgb_proj    = wide_table<16>({0.015123f, -0.148418f, 0.479828f});
const float wan_21_latent_rgb_bias[3]       = {-0.27027f, -0.234976f, -0.456853f};
const RgbRows<24> minimax_latent_rgb_proj   = wide_table<24>({0.198199f, 0.11585f, 0.079298f});
const float minimax_latent_rgb_bias[3]      = {0.07777f, -0.01581f, -0.065614f};
const RgbRows<48> wan_22_latent_rgb_proj    = wide_table<48>({0.017126f, -0.02723f, -0.019257f});
const float wan_22_latent_rgb_bias[3]       = {0.01316f, -0.096492f, -0.071323f};
const RgbRows<64> qwen21_latent_rgb_proj    = wide_table<64>({0.008605f, 0.012195f, -0.003213f});
const float qwen21_latent_rgb_bias[3]       = {-0.043293f, -0.02696f, -0.119867f};
const std::array<float, 64> qwen21_latent_alpha_proj = {-0.041624f};
const float qwen21_latent_alpha_offset      = 0.87126815f;
const RgbRows<32> flux2_latent_rgb_proj     = wide_table<32>({0.000736f, -0.008385f, -0.01971f});
const float flux2_latent_rgb_bias[3]        = {-0.028738f, -0.098463f, -0.107619f};
const RgbRows<128> ltxav_latent_rgb_proj    = wide_table<128>({-0.02938f, -0.036252f, -0.029139f});
const float ltxav_latent_rgb_bias[3]        = {0.043849f, 0.020109f, 0.015029f};

template <size_t R>
LatentProjection projection(const char* name, const RgbRows<R>& rows, const float* bias, int32_t patch_size = 1,
                            const float* alpha = nullptr, float alpha_offset = 0.0f) {
    return {name, reinterpret_cast<const float(*)[3]>(rows.data()), int32_t(R), bias, patch_size, alpha,
            alpha_offset};
}

// ---- projection --------------------------------------------------------------------------

// trunc(clamp(v, 0, 1) * 255); NaN gives 0.
inline uint8_t unit_to_byte(float v) {
    if (!(v > 0.0f)) {
        return 0;
    }
    return v >= 1.0f ? 255 : static_cast<uint8_t>(v * 255.0f);
}

// The projection rule over any latent whose value at (x, y, channel, frame)
// `at` reads.
template <typename At>
void project(uint8_t* output, int64_t W, int64_t H, int64_t C, int64_t T, const float (*rgb)[3], const float* bias,
             int32_t patch_size, const float* alpha, float alpha_offset, const At& at) {
    const int64_t p     = patch_size < 1 ? 1 : patch_size;
    const int64_t out_w = p * W;
    const int64_t out_h = p * H;
    if (T <= 0 || out_w <= 0 || out_h <= 0) {
        return;
    }
    const int64_t K       = alpha != nullptr ? 4 : 3;
    const int64_t groups  = rgb != nullptr && C >= p * p ? C / (p * p) : 0;
    vx::parallel_for(0, T * out_h, 16, [&](int64_t begin, int64_t end) {
        for (int64_t row = begin; row < end; ++row) {
            const int64_t t   = row / out_h;
            const int64_t v   = row % out_h;
            const int64_t y   = v / p;
            uint8_t* out_row  = output + K * out_w * row;
            for (int64_t u = 0; u < out_w; ++u) {
                const int64_t x = u / p;
                const int64_t s = p >= 2 ? (u % p) + p * (v % p) : 0;
                float r = 0.0f, g = 0.0f, b = 0.0f, a = 0.0f;
                if (rgb != nullptr) {
                    for (int64_t l = 0; l < groups; ++l) {
                        const float z = at(x, y, s + p * p * l, t);
                        r += z * rgb[l][0];
                        g += z * rgb[l][1];
                        b += z * rgb[l][2];
                        if (alpha != nullptr) {
                            a += z * alpha[l];
                        }
                    }
                } else {
                    r = C > 0 ? at(x, y, 0, t) : 0.0f;
                    g = C > 1 ? at(x, y, 1, t) : 0.0f;
                    b = C > 2 ? at(x, y, 2, t) : 0.0f;
                }
                if (bias != nullptr) {
                    r += bias[0];
                    g += bias[1];
                    b += bias[2];
                }
                uint8_t* pixel = out_row + K * u;
                pixel[0]       = unit_to_byte(r * 0.5f + 0.5f);
                pixel[1]       = unit_to_byte(g * 0.5f + 0.5f);
                pixel[2]       = unit_to_byte(b * 0.5f + 0.5f);
                if (alpha != nullptr) {
                    pixel[3] = unit_to_byte(alpha_offset + a);
                }
            }
        }
    });
}

// width * height * channels * count, or 0 when it does not fit the image
// records (32-bit sides) or a size_t.
size_t image_bytes(int64_t width, int64_t height, int64_t channels, int64_t count) {
    if (width <= 0 || height <= 0 || channels <= 0 || count <= 0 || width > UINT32_MAX || height > UINT32_MAX) {
        return 0;
    }
    size_t bytes = 0;
    if (__builtin_mul_overflow(size_t(width), size_t(height), &bytes) ||
        __builtin_mul_overflow(bytes, size_t(channels), &bytes) ||
        __builtin_mul_overflow(bytes, size_t(count), &bytes)) {
        return 0;
    }
    return bytes;
}

// The pixel buffers of decoded preview frames, released when it goes.
struct PreviewFrames {
    std::vector<vx::Image> images;
    ~PreviewFrames() {
        for (vx::Image& image : images) {
            std::free(image.data);
        }
    }
};

} // namespace

const LatentProjection* find_latent_projection(int32_t latent_channels, VXVersion version) {
    static const LatentProjection identity = {"identity", nullptr, 0, nullptr, 1, nullptr, 0.0f};
    static const LatentProjection sd       = projection("sd_latent_rgb_proj", sd_latent_rgb_proj, sd_latent_rgb_bias);
    static const LatentProjection sdxl =
        projection("sdxl_latent_rgb_proj", sdxl_latent_rgb_proj, sdxl_latent_rgb_bias);
    static const LatentProjection sd3 = projection("sd3_latent_rgb_proj", sd3_latent_rgb_proj, sd3_latent_rgb_bias);
    static const LatentProjection flux =
        projection("flux_latent_rgb_proj", flux_latent_rgb_proj, flux_latent_rgb_bias);
    static const LatentProjection wan_21 =
        projection("wan_21_latent_rgb_proj", wan_21_latent_rgb_proj, wan_21_latent_rgb_bias);
    static const LatentProjection minimax =
        projection("minimax_latent_rgb_proj", minimax_latent_rgb_proj, minimax_latent_rgb_bias);
    static const LatentProjection wan_22 =
        projection("wan_22_latent_rgb_proj", wan_22_latent_rgb_proj, wan_22_latent_rgb_bias);
    static const LatentProjection qwen21 =
        projection("qwen21_latent_rgb_proj", qwen21_latent_rgb_proj, qwen21_latent_rgb_bias, 1,
                   qwen21_latent_alpha_proj.data(), qwen21_latent_alpha_offset);
    static const LatentProjection flux2 =
        projection("flux2_latent_rgb_proj", flux2_latent_rgb_proj, flux2_latent_rgb_bias, 2);
    static const LatentProjection ltxav =
        projection("ltxav_latent_rgb_proj", ltxav_latent_rgb_proj, ltxav_latent_rgb_bias);

    const LatentPreview preview = version_traits(version).latent_preview;
    switch (latent_channels) {
        case 3:
            return &identity;
        case 4:
            return preview == LatentPreview::SD ? &sd : preview == LatentPreview::SDXL ? &sdxl : nullptr;
        case 16:
            return preview == LatentPreview::SD3      ? &sd3
                   : preview == LatentPreview::FluxKL ? &flux
                   : preview == LatentPreview::Wan21  ? &wan_21
                                                      : nullptr;
        case 24:
            return preview == LatentPreview::MiniMaxH3 ? &minimax : nullptr;
        case 48:
            return preview == LatentPreview::Wan22 ? &wan_22 : nullptr;
        case 64:
            return preview == LatentPreview::Qwen21 ? &qwen21 : nullptr;
        case 128:
            return preview == LatentPreview::Flux2KL ? &flux2 : preview == LatentPreview::LTXAV ? &ltxav : nullptr;
        default:
            return nullptr;
    }
}

void preview_latent_video(uint8_t* output, const vx::Tensor<float>& latent, const float (*rgb)[3], const float* bias,
                          int32_t patch_size, const float* alpha, float alpha_offset) {
    const vx::TensorShape& shape = latent.shape();
    if (shape.size() < 3 || latent.empty()) {
        return;
    }
    const bool video  = shape.size() >= 5;
    const int64_t W   = shape[0];
    const int64_t H   = shape[1];
    const int64_t T   = video ? shape[2] : 1;
    const int64_t C   = video ? shape[3] : shape[2];
    const float* data = latent.values().data();
    // Batch item 0 comes first in either layout.
    project(output, W, H, C, T, rgb, bias, patch_size, alpha, alpha_offset,
            [=](int64_t x, int64_t y, int64_t c, int64_t t) { return data[((c * T + t) * H + y) * W + x]; });
}

void preview_latent_video(uint8_t* output, const ggml_tensor* latent, const float (*rgb)[3], const float* bias,
                          int32_t patch_size, const float* alpha, float alpha_offset) {
    GGML_ASSERT(latent->type == GGML_TYPE_F32);
    const bool video  = ggml_n_dims(latent) == 4;
    const int64_t W   = latent->ne[0];
    const int64_t H   = latent->ne[1];
    const int64_t T   = video ? latent->ne[2] : 1;
    const int64_t C   = video ? latent->ne[3] : latent->ne[2];
    const size_t nb_t = video ? latent->nb[2] : 0;
    const size_t nb_c = video ? latent->nb[3] : latent->nb[2];
    const char* base  = static_cast<const char*>(latent->data);
    const size_t nb0 = latent->nb[0], nb1 = latent->nb[1];
    project(output, W, H, C, T, rgb, bias, patch_size, alpha, alpha_offset,
            [=](int64_t x, int64_t y, int64_t c, int64_t t) {
                return *reinterpret_cast<const float*>(base + x * nb0 + y * nb1 + c * nb_c + t * nb_t);
            });
}

// ---- the context's previews ------------------------------------------------------------------

void VeltrixGGML::preview_image(int32_t step, const vx::Tensor<float>& latent, VXVersion version, preview_t mode,
                                const std::function<void(int, int, const vx_tensor_t* const*, bool, void*)>& callback,
                                void* data, bool noisy) {
    if (mode == PREVIEW_NONE) {
        return;
    }
    if (mode != PREVIEW_PROJ && mode != PREVIEW_TAE && mode != PREVIEW_VAE) {
        LOG_WARN("Unsupported preview mode: %d", static_cast<int>(mode));
        return;
    }
    const int rank = latent.dim();
    if (latent.empty() || (rank != 4 && rank != 5)) {
        LOG_WARN("preview skipped at step %d: nothing to show in a latent of rank %d", step, rank);
        return;
    }
    const int64_t C            = rank == 5 ? latent.shape()[3] : latent.shape()[2];
    const ModelDefinition* def = find_model_definition(version);
    const int64_t L            = def != nullptr ? def->latent_channels : C;
    // Extra concatenated channels are cut off; a latent with fewer channels
    // than the model's stays whole.
    const vx::Tensor<float> working = C > L ? vx::ops::slice(latent, rank == 5 ? 3 : 2, 0, L) : latent;

    if (mode == PREVIEW_PROJ) {
        const LatentProjection* table = find_latent_projection(static_cast<int32_t>(L), version);
        if (table == nullptr) {
            if (L == 4 || L == 16 || L == 24 || L == 48 || L == 64 || L == 128) {
                LOG_WARN("No latent to RGB projection known for this model");
            } else {
                LOG_WARN("No latent to RGB projection known for this model (dim = %d)", static_cast<int>(C));
            }
            return;
        }
        const int64_t p      = table->patch_size;
        const int64_t frames = rank == 5 ? working.shape()[2] : 1;
        const int64_t width  = p * working.shape()[0];
        const int64_t height = p * working.shape()[1];
        const int64_t K      = table->alpha != nullptr ? 4 : 3;
        const size_t bytes   = image_bytes(width, height, K, frames);
        std::vector<uint8_t> pixels;
        std::vector<vx::Image> images;
        try {
            if (bytes == 0) {
                throw std::bad_alloc();
            }
            pixels.resize(bytes);
            images.resize(static_cast<size_t>(frames));
        } catch (const std::bad_alloc&) {
            LOG_WARN("preview skipped at step %d: no memory for %lld images of %lldx%lld", step, (long long)frames,
                     (long long)width, (long long)height);
            return;
        }
        preview_latent_video(pixels.data(), working, table->rgb, table->bias, table->patch_size, table->alpha,
                             table->alpha_offset);
        const size_t frame_bytes = bytes / static_cast<size_t>(frames);
        for (int64_t i = 0; i < frames; ++i) {
            images[i] = vx::Image{uint32_t(width), uint32_t(height), uint32_t(K), pixels.data() + frame_bytes * i};
        }
        vx::api::preview_images(callback, step, static_cast<int>(frames), images.data(), noisy, data);
        return;
    }

    // The tiny autoencoder when the context has one, else the full one.
    VAE* vae = preview_vae != nullptr ? preview_vae.get() : first_stage_model.get();
    vx::Tensor<float> decoded;
    if (vae != nullptr) {
        const vx::Tensor<float> mapped = vae->diffusion_to_vae_latents(working);
        if (!mapped.empty()) {
            decoded = vae->decode(n_threads, mapped, vae_tiling, rank == 5, circular_x, circular_y, true);
        }
    }
    if (decoded.empty() || (decoded.dim() != 4 && decoded.dim() != 5)) {
        LOG_ERROR("preview decode failed at step %d", step);
        return;
    }
    const vx::TensorShape& shape = decoded.shape();
    const int64_t frames         = decoded.dim() == 5 ? shape[2] : 1;
    const int64_t channels       = decoded.dim() == 5 ? shape[3] : shape[2];
    const size_t frame_bytes     = image_bytes(shape[0], shape[1], channels, 1);
    PreviewFrames out;
    try {
        if (frame_bytes == 0) {
            throw std::bad_alloc();
        }
        out.images.reserve(static_cast<size_t>(frames));
        for (int64_t i = 0; i < frames; ++i) {
            auto* buffer = static_cast<uint8_t*>(std::malloc(frame_bytes));
            if (buffer == nullptr) {
                throw std::bad_alloc();
            }
            out.images.push_back(vx::Image{uint32_t(shape[0]), uint32_t(shape[1]), uint32_t(channels), buffer});
        }
    } catch (const std::bad_alloc&) {
        LOG_WARN("preview skipped at step %d: no memory for %lld images of %lldx%lld", step, (long long)frames,
                 (long long)shape[0], (long long)shape[1]);
        return;
    }
    for (int64_t i = 0; i < frames; ++i) {
        preprocessing_tensor_frame_to_vx_image(decoded, static_cast<int>(i), out.images[i].data);
    }
    vx::api::preview_images(callback, step, static_cast<int>(frames), out.images.data(), noisy, data);
}
