// Previews of the generation context: the projection of latents into preview
// images by their model's latent-to-RGB table, and `preview_image`.
#include "pipeline/diffusion_engine_previews.h"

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

// ---- projection --------------------------------------------------------------------------

// trunc(clamp(v, 0, 1) * 255); NaN gives 0.
inline uint8_t unit_to_byte(float v) {
    // Written as a negated comparison because NaN fails every comparison and so ends up here, not
    // in the cast.
    if (!(v > 0.0f)) {
        return 0;
    }
    // Values from 1 upwards are caught before the cast, as converting a float outside the byte's
    // range is undefined. For example 0.5 gives 127.5 and is cut to 127.
    return v >= 1.0f ? 255 : static_cast<uint8_t>(v * 255.0f);
}

// The projection rule over any latent whose value at (x, y, channel, frame)
// `at` reads.
template <typename At>
void project(uint8_t* output, int64_t W, int64_t H, int64_t C, int64_t T, const float (*rgb)[3], const float* bias,
             int32_t patch_size, const float* alpha, float alpha_offset, const At& at) {
    // Patch sizes below 1 count as 1, which also keeps the divisions below away from zero.
    const int64_t p     = patch_size < 1 ? 1 : patch_size;
    const int64_t out_w = p * W;
    const int64_t out_h = p * H;
    if (T <= 0 || out_w <= 0 || out_h <= 0) {
        return;
    }
    const int64_t K       = alpha != nullptr ? 4 : 3;
    // With patch size p, each group of p * p channels holds one value for every pixel of a p x p
    // block, and each group has its own row of `rgb`. For example 64 channels with p = 2 give 16
    // groups, so 16 rows are read. Fewer than p * p channels give no group, and the colour comes
    // from the bias alone.
    const int64_t groups  = rgb != nullptr && C >= p * p ? C / (p * p) : 0;
    // The rows of all frames form one range, so a single long image and many short frames are
    // split alike. Each row writes only its own K * out_w bytes, so the threads need no lock.
    vx::parallel_for(0, T * out_h, 16, [&](int64_t begin, int64_t end) {
        for (int64_t row = begin; row < end; ++row) {
            const int64_t t   = row / out_h;
            const int64_t v   = row % out_h;
            const int64_t y   = v / p;
            uint8_t* out_row  = output + K * out_w * row;
            for (int64_t u = 0; u < out_w; ++u) {
                const int64_t x = u / p;
                // Place of the pixel inside its latent cell's block, counted row by row. For p =
                // 2, pixel u = 5, v = 3 lies in cell x = 2, y = 1 with s = 1 + 2 * 1 = 3, so it
                // reads channels 3, 7, 11 and so on.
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
                    // Without a table the first three channels are taken as colour directly; a
                    // missing channel counts as 0, which comes out as mid grey.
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
                // Colour is expected in -1 to 1 and moved to 0 to 1: -1 gives 0, 0 gives 127, 1
                // gives 255. Alpha below skips this scaling; its offset is added to the plain sum.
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
    // The sides are checked before the casts, because a negative value would turn into a huge
    // size_t and a side above 32 bits would be cut in the image record.
    if (width <= 0 || height <= 0 || channels <= 0 || count <= 0 || width > UINT32_MAX || height > UINT32_MAX) {
        return 0;
    }
    size_t bytes = 0;
    // Each builtin returns true on overflow, and the chain stops at the first one. For example 512
    // * 512 * 3 * 2 gives 1572864 bytes.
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

// Some model's projection reads latents of this many channels (every
// version's record is asked, not only the context's).
bool some_model_projects(int64_t channels) {
    // Decides only which warning is logged when the context's own model has no projection. Ids
    // without a record, or whose record has no projection, are passed over.
    for (int id = 0; id < VERSION_COUNT; ++id) {
        const ModelDefinition* def = find_model_definition(static_cast<VXVersion>(id));
        if (def != nullptr && def->latent_projection != nullptr && def->latent_projection->channels() == channels) {
            return true;
        }
    }
    return false;
}

} // namespace

const LatentProjection* find_latent_projection(int32_t latent_channels, const VersionRecord& version) {
    // A static record, so the returned pointer stays valid after the call; callers must not free
    // it. Its null table makes the projection copy the three channels as they are.
    static const LatentProjection identity = {"identity", nullptr, 0, nullptr, 1, nullptr, 0.0f};
    if (latent_channels == 3) {
        return &identity;
    }
    const ModelDefinition* def         = version.record();
    const LatentProjection* projection = def != nullptr ? def->latent_projection : nullptr;
    // A table made for another channel count is refused, since its rows would be paired with the
    // wrong channels.
    return projection != nullptr && projection->channels() == latent_channels ? projection : nullptr;
}

void preview_latent_video(uint8_t* output, const vx::Tensor<float>& latent, const float (*rgb)[3], const float* bias,
                          int32_t patch_size, const float* alpha, float alpha_offset) {
    const vx::TensorShape& shape = latent.shape();
    if (shape.size() < 3 || latent.empty()) {
        return;
    }
    // Five dimensions put the frames before the channels, so the channel count moves from index 2
    // to index 3.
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
    // The accessor below reads the bytes as floats, so any other tensor type stops the program
    // here.
    GGML_ASSERT(latent->type == GGML_TYPE_F32);
    const bool video  = ggml_n_dims(latent) == 4;
    const int64_t W   = latent->ne[0];
    const int64_t H   = latent->ne[1];
    const int64_t T   = video ? latent->ne[2] : 1;
    const int64_t C   = video ? latent->ne[3] : latent->ne[2];
    // A single image has no frame stride; 0 is harmless because t stays 0 when T is 1.
    const size_t nb_t = video ? latent->nb[2] : 0;
    const size_t nb_c = video ? latent->nb[3] : latent->nb[2];
    const char* base  = static_cast<const char*>(latent->data);
    const size_t nb0 = latent->nb[0], nb1 = latent->nb[1];
    project(output, W, H, C, T, rgb, bias, patch_size, alpha, alpha_offset,
            [=](int64_t x, int64_t y, int64_t c, int64_t t) {
                // Addressing by byte strides instead of a running index also reads views whose
                // rows or channels are not packed tightly.
                return *reinterpret_cast<const float*>(base + x * nb0 + y * nb1 + c * nb_c + t * nb_t);
            });
}

// ---- the context's previews ------------------------------------------------------------------

void VeltrixGGML::preview_image(int32_t step, const vx::Tensor<float>& latent, const VersionRecord& version,
                                vx_preview_t mode,
                                const std::function<void(int, int, const vx_tensor_t* const*, bool, void*)>& callback,
                                void* data, bool noisy) {
    // Shows the current latent through the callback. Projection mode uses the linear table; the
    // two decode modes share one path through an autoencoder. Problems are logged and the callback
    // is not called, so a preview that cannot be made does not reach the caller as an error.
    if (mode == VX_PREVIEW_NONE) {
        return;
    }
    if (mode != VX_PREVIEW_PROJ && mode != VX_PREVIEW_TAE && mode != VX_PREVIEW_VAE) {
        LOG_WARN("Unsupported preview mode: %d", static_cast<int>(mode));
        return;
    }
    const int rank = latent.dim();
    if (latent.empty() || (rank != 4 && rank != 5)) {
        LOG_WARN("preview skipped at step %d: nothing to show in a latent of rank %d", step, rank);
        return;
    }
    const int64_t C            = rank == 5 ? latent.shape()[3] : latent.shape()[2];
    const ModelDefinition* def = version.record();
    // Without a record the latent's own channel count is used, so nothing is cut off below.
    const int64_t L            = def != nullptr ? def->latent_channels : C;
    // Extra concatenated channels are cut off; a latent with fewer channels
    // than the model's stays whole.
    const vx::Tensor<float> working = C > L ? vx::ops::slice(latent, rank == 5 ? 3 : 2, 0, L) : latent;

    if (mode == VX_PREVIEW_PROJ) {
        // Looked up by the model's channel count, not the latent's, because the surplus channels
        // are already gone.
        const LatentProjection* table = find_latent_projection(static_cast<int32_t>(L), version);
        if (table == nullptr) {
            if (some_model_projects(L)) {
                LOG_WARN("No latent to RGB projection known for this model");
            } else {
                LOG_WARN("No latent to RGB projection known for this model (dim = %d)", static_cast<int>(C));
            }
            return;
        }
        const int64_t p      = table->patch_size;
        const int64_t frames = rank == 5 ? working.shape()[2] : 1;
        // Width, height and K must agree with what `preview_latent_video` writes for this table,
        // since it gets a bare pointer and cannot check the size.
        const int64_t width  = p * working.shape()[0];
        const int64_t height = p * working.shape()[1];
        const int64_t K      = table->alpha != nullptr ? 4 : 3;
        const size_t bytes   = image_bytes(width, height, K, frames);
        std::vector<uint8_t> pixels;
        std::vector<vx::Image> images;
        try {
            if (bytes == 0) {
                // An empty or overflowing size takes the same exit as a real allocation failure,
                // so both skip the preview with one warning.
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
        // Divides without remainder, as `bytes` was computed as one frame's size times `frames`.
        const size_t frame_bytes = bytes / static_cast<size_t>(frames);
        for (int64_t i = 0; i < frames; ++i) {
            // The images only point into `pixels` and own nothing; the store is released when this
            // function returns.
            images[i] = vx::Image{uint32_t(width), uint32_t(height), uint32_t(K), pixels.data() + frame_bytes * i};
        }
        vx::api::preview_images(callback, step, static_cast<int>(frames), images.data(), noisy, data);
        return;
    }

    // The tiny autoencoder when the context has one, else the full one.
    VAE* vae = runners_.preview_vae != nullptr ? runners_.preview_vae.get() : runners_.first_stage_model.get();
    // Stays empty when there is no autoencoder, when the latents cannot be mapped or when decoding
    // gives nothing, so one check below covers these cases.
    vx::Tensor<float> decoded;
    if (vae != nullptr) {
        const vx::Tensor<float> mapped = vae->diffusion_to_vae_latents(working);
        if (!mapped.empty()) {
            decoded = vae->decode(compute_.n_threads, mapped, switches_.vae_tiling, rank == 5, switches_.circular_x,
                                  switches_.circular_y, true);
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
        // Reserved up front so that `push_back` cannot reallocate and throw after malloc has
        // succeeded, which would lose that buffer.
        out.images.reserve(static_cast<size_t>(frames));
        for (int64_t i = 0; i < frames; ++i) {
            auto* buffer = static_cast<uint8_t*>(std::malloc(frame_bytes));
            if (buffer == nullptr) {
                throw std::bad_alloc();
            }
            out.images.push_back(vx::Image{uint32_t(shape[0]), uint32_t(shape[1]), uint32_t(channels), buffer});
        }
    } catch (const std::bad_alloc&) {
        // Frames allocated before the failure are released by `out` on return.
        LOG_WARN("preview skipped at step %d: no memory for %lld images of %lldx%lld", step, (long long)frames,
                 (long long)shape[0], (long long)shape[1]);
        return;
    }
    for (int64_t i = 0; i < frames; ++i) {
        // Each frame is written to its own buffer, sized above from the decoded width, height and
        // channel count. The buffers live until `out` goes, which is after the callback below.
        preprocessing_tensor_frame_to_vx_image(decoded, static_cast<int>(i), out.images[i].data);
    }
    vx::api::preview_images(callback, step, static_cast<int>(frames), out.images.data(), noisy, data);
}
