// The LTX-AV latents of the video road (see video_latents.h).
#include "families/ltxav/video_latents.h"

#include <algorithm>
#include <cmath>

#include "core/log.h"
#include "core/media/image_conversion.h"
#include "core/media/video_frames.h"
#include "core/tensor/audio_video_packing.h"
#include "core/tensor/tensor_ops.h"
#include "families/latent_upsampler_session.h"
#include "ggml.h"
#include "model/upscaler/ltxav_latent_upscaler.h"
#include "model/vae/ltxav/ltxav_video_vae.h"

namespace LTXAV {

using vx::Tensor;
using vx::TensorShape;
using vx::frames::elapsed_ms;
using vx::frames::same_cells_and_channels;
using vx::frames::extent;

namespace {

// One audio step holds 16 values in each of 8 channels, 16 * 8 = 128. The product must match the
// shape that unpack_audio_latent asks for.
constexpr int64_t kAudioValuesPerStep = 128; // [16, n, 8, 1]

// The end image's latent appended behind the generated latent frames, with
// its mask block and the position table of both.
bool append_keyframe(const vx::VideoLatentRequest& request, const Tensor<float>& keyframe, int32_t pixel_frame,
                     float mask_value, vx::ImageGenerationLatents& latents) {
    Tensor<float>& init = latents.init_latent;
    if (keyframe.dim() != init.dim() || keyframe.dim() != 5 || keyframe.shape()[2] <= 0 ||
        !same_cells_and_channels(keyframe, init)) {
        LOG_ERROR("invalid LTXAV %s keyframe latent shape", "end");
        return false;
    }
    const int64_t w = init.shape()[0], h = init.shape()[1];
    const int64_t b = keyframe.shape()[2];
    // Has to be read before the concat below, which lengthens init. With 16 generated frames and a
    // keyframe of 1, the target count is 16 and init ends up 17 frames long.
    latents.target_latent_frames   = init.shape()[2];
    latents.keyframe_latent_frames = b;
    init                           = vx::ops::concat(init, keyframe, 2);
    latents.denoise_mask =
        vx::ops::concat(latents.denoise_mask, Tensor<float>::full({w, h, b, 1, 1}, mask_value), 2);
    // In memory the keyframe lies behind the generated frames, but in time it belongs at
    // pixel_frame. The position table is what tells the network so.
    latents.video_positions = build_video_positions(w, h, latents.target_latent_frames, b, pixel_frame,
                                                         request.fps, request.vae_scale_factor);
    return true;
}

// One token's position: its time, vertical and horizontal spans.
void set_video_position(vx::Tensor<float>* positions, int64_t token, float t0, float t1, float y0, float y1,
                        float x0, float x1) {
    // Six floats per token, matching the {2, 3, tokens, 1} shape with its first axis fastest. The
    // caller keeps token below the third extent.
    float* p = positions->values().data() + token * 6;
    p[0]     = t0;
    p[1]     = t1;
    p[2]     = y0;
    p[3]     = y1;
    p[4]     = x0;
    p[5]     = x1;
}

} // namespace

bool prepare_video_latents(vx::VideoLatentServices& services, const vx::VideoConfig& config,
                           vx::VideoLatentRequest& request, const RefImageParams&,
                           const vx::VideoFrameImages& in, vx::ImageGenerationLatents& latents) {
    // The audio latent is set ahead of the early return for runs without images, so a text-only
    // request gets one too.
    const int32_t steps         = num_audio_latents(request.video_frames, request.fps);
    latents.audio_latent        = Tensor<float>({16, steps, 8, 1});
    latents.audio_latent_frames = steps;
    if (config.control_frame_count > 0) {
        LOG_REFUSAL("LTXAV control_frames are not implemented");
        return false;
    }
    // Text to video: init_latent, denoise_mask and video_positions stay as the caller passed them,
    // and that counts as success.
    if (in.start.empty() && in.end.empty()) {
        return true;
    }
    const int64_t t0 = ggml_time_ms();
    LOG_INFO("%s", !in.start.empty() && !in.end.empty() ? "FLF2V" : !in.start.empty() ? "IMG2VID" : "END2VID");
    latents.init_latent    = services.video_init_latent(request.width, request.height, request.video_frames);
    // The mask is the reverse of the strength: 1 gives mask 0, for which cell_timesteps yields
    // timestep 0, and 0.25 gives 0.75. Values outside 0 to 1 are clamped first.
    const float s          = std::clamp(request.strength, 0.0f, 1.0f);
    const float mask_value = 1.0f - s;
    const TensorShape& ls  = latents.init_latent.shape();
    latents.denoise_mask   = Tensor<float>::full({ls[0], ls[1], ls[2], 1, 1}, 1.0f);
    if (!in.start.empty() && !apply_condition_image_by_latent_index(&services, in.start, &latents.init_latent,
                                                                           &latents.denoise_mask, s)) {
        return false;
    }
    if (!in.end.empty()) {
        const Tensor<float> end = encode_condition_image(&services, in.end, "end");
        if (end.empty()) {
            return false;
        }
        // A single frame leaves no later place for the end image, so it goes into latent frame 0,
        // over a start image if both are given. Otherwise it becomes extra latent frames, placed
        // in time at the last pixel frame: 120 for a clip of 121.
        const bool applied =
            request.video_frames == 1
                ? apply_condition_by_latent_index(&latents.init_latent, &latents.denoise_mask, end, 0, "end",
                                                        mask_value)
                : append_keyframe(request, end, request.video_frames - 1, mask_value, latents);
        if (!applied) {
            return false;
        }
    }
    LOG_INFO("encode_first_stage completed, taking %lld ms", elapsed_ms(t0));
    return true;
}

bool check_video_hires(const vx::VideoConfig&, const vx::HiresConfig& hires) {
    const bool has_model = hires.model_path != nullptr && hires.model_path[0] != '\0';
    // The upscaler kind is tested before the path, so a path given with another kind is still
    // refused.
    if (hires.upscaler != VX_HIRES_UPSCALER_MODEL) {
        LOG_REFUSAL("LTX latent spatial upscale currently requires hires upscaler MODEL");
        return false;
    }
    if (!has_model) {
        LOG_REFUSAL("LTX latent spatial upscale is enabled but hires model path was not provided");
        return false;
    }
    return true;
}

// The unnamed argument is not used: the output size follows from the upsampler model, and
// fit_upscaled_video only warns when a hires target differs.
vx::Tensor<float> upscale_video_latent(vx::VideoLatentServices& services, const vx::HiresConfig& hires, int32_t,
                                       const vx::Tensor<float>& latent, int32_t audio_latent_frames) {
    return upscale_spatial_latent(services, hires.model_path, latent, audio_latent_frames);
}

// Splits off the audio, un-normalises the video latent, runs the upsampler, normalises the result
// and packs the audio back unchanged. A failure at one of these steps returns an empty tensor, so
// the caller has one thing to test.
vx::Tensor<float> upscale_spatial_latent(vx::VideoLatentServices& services, const char* model_path,
                                         const vx::Tensor<float>& latent, int32_t audio_latent_frames) {
    if (!services.model_manager() || latent.empty()) {
        return {};
    }
    if (model_path == nullptr || model_path[0] == '\0') {
        LOG_ERROR("LTX latent spatial upscale requires a model path");
        return {};
    }
    if (latent.dim() != 4 && latent.dim() != 5) {
        LOG_ERROR("LTX latent spatial upscale expects a 4D or 5D latent");
        return {};
    }
    // A latent without audio has split.packed false, so an empty audio part is an error only when
    // packed is true.
    const vx::SplitLatent split =
        vx::split_packed_latent(latent, audio_latent_frames, services.latent_channels(), unpack_audio_latent);
    if (split.packed && split.audio.empty()) {
        LOG_ERROR("failed to unpack audio latent before LTX latent spatial upscale");
        return {};
    }
    vx::families::LatentUpsamplerSession<LTXVUpsampler::LatentUpsamplerRunner> upsampler(
        services, model_path, "ltx_latent_upsampler", "LTX latent upsampler");
    if (!upsampler.loaded()) {
        return {};
    }
    VAE* autoencoder            = services.autoencoder();
    // The upsampler works on the raw latent scale, while the latents that come in are normalised
    // per channel. The statistics are therefore taken off before it runs and put back on its
    // output.
    const vx::Tensor<float> raw = un_normalize_video_latents(autoencoder, services.compute_threads(), split.video);
    if (raw.empty()) {
        return {};
    }
    const vx::Tensor<float> upscaled = upsampler.runner().compute(services.compute_threads(), raw);
    if (upscaled.empty()) {
        LOG_ERROR("LTX latent upsampler failed on '%s'", model_path);
        return {};
    }
    LOG_INFO("LTX latent upsampler: %lldx%lldx%lld -> %lldx%lldx%lld", extent(raw, 0), extent(raw, 1), extent(raw, 2),
             extent(upscaled, 0), extent(upscaled, 1), extent(upscaled, 2));
    const vx::Tensor<float> video = normalize_video_latents(autoencoder, services.compute_threads(), upscaled);
    if (video.empty()) {
        return {};
    }
    return split.packed ? vx::pack_audio_and_video_latents(video, split.audio) : video;
}

bool fit_upscaled_video(vx::VideoLatentServices& services, const vx::VideoLatentRequest& hires_request,
                        vx::ImageGenerationLatents& latents, vx::Tensor<float>& latent) {
    const int32_t video_channels = services.latent_channels();
    if (latents.audio_latent_frames > 0) {
        // Worked out again from the hires request, whose frame count can differ from the first
        // pass: going from 121 to 129 frames at 24 fps takes the audio from 127 to 135 steps.
        const int32_t n = num_audio_latents(hires_request.video_frames, hires_request.fps);
        if (n != latents.audio_latent_frames) {
            const vx::SplitLatent split =
                vx::split_packed_latent(latent, latents.audio_latent_frames, video_channels, unpack_audio_latent);
            const vx::Tensor<float> resized =
                split.audio.empty() ? vx::Tensor<float>() : resize_audio_latent(split.audio, n);
            if (resized.empty()) {
                LOG_ERROR("failed to resize LTX audio latent for latent upscale: %d -> %d",
                          latents.audio_latent_frames, n);
                return false;
            }
            latent = vx::pack_audio_and_video_latents(split.video, resized);
            LOG_INFO("LTX audio latent length adjusted for latent upscale: %d -> %d", latents.audio_latent_frames, n);
            // These two must change together with latent: the frame count is what later splits,
            // such as the one in refine_image_conditioning, use to find the audio in the packed
            // tensor.
            latents.audio_latent        = resized;
            latents.audio_latent_frames = n;
        }
    }
    const vx::HiresConfig& hires = hires_request.hires;
    if ((hires.target_width > 0 || hires.target_height > 0) &&
        (hires.target_width != hires_request.width || hires.target_height != hires_request.height)) {
        LOG_WARN("LTX latent spatial upsampler output is %dx%d; ignoring hires target %dx%d", hires_request.width,
                 hires_request.height, hires.target_width, hires.target_height);
    }
    return true;
}

// Puts the start and end images, encoded at the new size, back into the upscaled latent. The out
// parameters are assigned only at the end, after the steps that can return false.
bool refine_image_conditioning(vx::VideoLatentServices& services, const vx::VideoConfig& config,
                               const vx::VideoLatentRequest& hires_request, const vx::ImageGenerationLatents& latents,
                               vx::Tensor<float>* latent, vx::Tensor<float>* mask, vx::Tensor<float>* positions) {
    if (latent == nullptr || latent->empty() ||
        (config.init_image.data == nullptr && config.end_image.data == nullptr)) {
        return true;
    }
    if (latent->dim() < 4) {
        LOG_ERROR("LTXV refine conditioning expects a 4D or 5D latent");
        return false;
    }
    const vx::SplitLatent split =
        vx::split_packed_latent(*latent, latents.audio_latent_frames, services.latent_channels(), unpack_audio_latent);
    if (split.packed && split.audio.empty()) {
        LOG_ERROR("failed to unpack LTXAV audio latent before image-to-video inplace conditioning");
        return false;
    }
    vx::Tensor<float> video   = split.video;
    const int64_t w       = video.shape()[0];
    const int64_t h       = video.shape()[1];
    const int64_t t       = video.shape()[2];
    // A scale of 0 or less would ask for an image of no size, so 1 is used instead. With 32, a
    // latent of 48x32 cells needs pixels of 1536x1024.
    const int factor      = hires_request.vae_scale_factor > 0 ? hires_request.vae_scale_factor : 1;
    const int pixel_w     = static_cast<int>(w * factor);
    const int pixel_h     = static_cast<int>(h * factor);
    // A new mask over all frames, an appended keyframe included, since the low-resolution one no
    // longer fits the cell count.
    vx::Tensor<float> fresh   = vx::Tensor<float>::full({w, h, t, 1, 1}, 1.0f);
    const int channels    = services.image_channels();
    // The images are encoded afresh from pixels because the first pass's latents have the smaller
    // width and height, which apply_condition_by_latent_index would refuse.
    auto pixels = [&](const vx::Image& image) {
        return services.with_image_channels(vx_image_to_tensor(image, pixel_w, pixel_h, true), channels);
    };

    if (config.init_image.data != nullptr) {
        const vx::Tensor<float> image = pixels(config.init_image);
        const vx::Tensor<float> encoded =
            image.empty() ? vx::Tensor<float>() : encode_condition_image(&services, image, "init");
        // Mask 0 holds the image cells fixed whatever the request's strength, unlike
        // prepare_video_latents, which derives the mask from it.
        if (encoded.empty() || !apply_condition_by_latent_index(&video, &fresh, encoded, 0, "init", 0.0f)) {
            return false;
        }
    }
    vx::Tensor<float> new_positions;
    if (config.end_image.data != nullptr) {
        const vx::Tensor<float> image = pixels(config.end_image);
        const vx::Tensor<float> encoded =
            image.empty() ? vx::Tensor<float>() : encode_condition_image(&services, image, "end");
        if (encoded.empty()) {
            return false;
        }
        if (hires_request.video_frames != 1) {
            // The first pass appended the end image as extra frames, and only the counts it stored
            // tell where they are. Without them the frames to overwrite cannot be found.
            if (latents.keyframe_latent_frames <= 0 || latents.target_latent_frames <= 0) {
                LOG_ERROR("LTXV FLF2V refine conditioning requires low-resolution keyframe conditioning metadata");
                return false;
            }
            // The keyframe starts right behind the target frames: with 16 of those and 1 keyframe
            // frame, the write goes to index 16 of 17.
            if (!apply_condition_by_latent_index(&video, &fresh, encoded, latents.target_latent_frames, "end",
                                                       0.0f)) {
                return false;
            }
            // Rebuilt because the cell grid has grown: w and h are the upscaled extents, and the
            // low-resolution table has too few tokens for them.
            new_positions = build_video_positions(w, h, latents.target_latent_frames, encoded.shape()[2],
                                                       hires_request.video_frames - 1, hires_request.fps, factor);
        } else if (!apply_condition_by_latent_index(&video, &fresh, encoded, 0, "end", 0.0f)) {
            return false;
        }
    }

    if (split.packed) {
        *latent = vx::pack_audio_and_video_latents(video, split.audio);
        if (mask != nullptr) {
            *mask = vx::pack_audio_and_video_denoise_mask(fresh, video, split.audio);
        }
    } else {
        *latent = video;
        if (mask != nullptr) {
            *mask = fresh;
        }
    }
    // Without an appended keyframe the caller's positions stay as they were.
    if (positions != nullptr && !new_positions.empty()) {
        *positions = new_positions;
    }
    LOG_INFO("LTXV refine image conditioning applied at %dx%d", pixel_w, pixel_h);
    return true;
}

vx::Tensor<float> unpack_audio_latent(const vx::Tensor<float>& packed_latent, int32_t audio_latent_steps,
                                      int32_t video_channels) {
    return vx::unpack_audio_values(packed_latent, audio_latent_steps, video_channels, kAudioValuesPerStep,
                               {16, audio_latent_steps, 8, 1});
}

// There are 25 audio steps per second of video, rounded up so that the audio covers the last
// frame: 121 frames at 24 fps give 126.04, so 127.
int32_t num_audio_latents(int32_t frames, int32_t fps) {
    GGML_ASSERT(frames > 0);
    GGML_ASSERT(fps > 0);
    return static_cast<int32_t>(std::ceil(static_cast<float>(frames) / static_cast<float>(fps) * 25.0f));
}

// Cuts the tail or adds steps at the end without interpolating, so the steps that are kept hold
// their values and their place in time.
vx::Tensor<float> resize_audio_latent(const vx::Tensor<float>& audio_latent, int32_t audio_latent_steps) {
    if (audio_latent_steps < 1) {
        return {};
    }
    vx::Tensor<float> out({16, audio_latent_steps, 8, 1});
    if (audio_latent.empty()) {
        return out;
    }
    GGML_ASSERT(audio_latent.dim() == 3 || audio_latent.dim() == 4);
    const vx::TensorShape& src_shape = audio_latent.shape();
    if (src_shape[1] <= 0) {
        return out;
    }
    // Copy at most what both hold on every axis, so that no read passes the source.
    const int64_t values   = std::min<int64_t>(16, src_shape[0]);
    const int64_t steps    = std::min<int64_t>(audio_latent_steps, src_shape[1]);
    const int64_t channels = std::min<int64_t>(8, src_shape[2]);
    const float* src       = audio_latent.values().data();
    float* dst             = out.values().data();
    for (int64_t c = 0; c < channels; ++c) {
        for (int64_t s = 0; s < steps; ++s) {
            // Each side is addressed with its own step count, as the lengths can differ: with 127
            // source and 135 target steps, channel 1 starts at row 127 in the source and row 135
            // in the target.
            const float* row = src + (c * src_shape[1] + s) * src_shape[0];
            std::copy(row, row + values, dst + (c * audio_latent_steps + s) * 16);
        }
    }
    return out;
}

vx::Tensor<float> encode_condition_image(vx::VideoLatentServices* services, const vx::Tensor<float>& image,
                                         const char* name) {
    if (services == nullptr || image.empty()) {
        return {};
    }
    if (image.dim() != 4) {
        LOG_ERROR("failed to encode LTXAV %s image", name);
        return {};
    }
    const vx::TensorShape& s = image.shape();
    // The encoder takes video, so an image [W, H, C, N] is passed as a clip of one frame, [W, H,
    // 1, C, N].
    vx::Tensor<float> latent = services->encode_first_stage(image.reshape({s[0], s[1], 1, s[2], s[3]}));
    if (latent.empty()) {
        LOG_ERROR("failed to encode LTXAV %s image", name);
    }
    return latent;
}

// Overwrites the latent frames from start on with the condition and sets their mask. The checks
// all come before the first write, so a false return leaves both tensors as they were.
bool apply_condition_by_latent_index(vx::Tensor<float>* latent, vx::Tensor<float>* mask,
                                     const vx::Tensor<float>& condition, int64_t start, const char* name,
                                     float mask_value) {
    if (latent == nullptr || mask == nullptr || latent->empty() || mask->empty()) {
        return false;
    }
    const vx::TensorShape& ls = latent->shape();
    // Width, height and channels must agree, while the frame count is free, as the condition may
    // be a run of several frames.
    const bool shape_ok = !condition.empty() && latent->dim() >= 4 && condition.dim() >= 4 &&
                          condition.shape()[0] == ls[0] && condition.shape()[1] == ls[1] &&
                          condition.shape()[3] == ls[3];
    if (!shape_ok) {
        LOG_ERROR("invalid LTXAV %s condition latent shape", name);
        return false;
    }
    const int64_t count  = condition.shape()[2];
    const int64_t frames = ls[2];
    // Whatever lies past the fourth axis counts as batch, so a 4D latent has a batch of 1.
    const int64_t batch  = latent->numel() / (ls[0] * ls[1] * frames * ls[3]);
    // The condition must cover the same batch, and the mask these frames.
    const bool batch_ok = count > 0 && condition.numel() == ls[0] * ls[1] * count * ls[3] * batch;
    const bool mask_ok  = mask->dim() >= 3 && mask->shape()[0] == ls[0] && mask->shape()[1] == ls[1] &&
                         mask->shape()[2] == frames;
    if (!batch_ok || !mask_ok) {
        LOG_ERROR("invalid LTXAV %s condition latent shape", name);
        return false;
    }
    // A run may end exactly at the last frame: of 17 frames, start 16 with count 1 passes and
    // start 17 does not.
    if (start < 0 || frames < start + count) {
        LOG_ERROR("invalid LTXAV %s image latent range: start=%lld, length=%lld, latent_frames=%lld", name,
                  static_cast<long long>(start), static_cast<long long>(count), static_cast<long long>(frames));
        return false;
    }
    const int64_t plane = ls[0] * ls[1];
    // Latent: per (channel, batch) a run of `count` frames.
    const int64_t runs  = ls[3] * batch;
    float* dst          = latent->values().data();
    const float* src    = condition.values().data();
    // Frames are contiguous within a run, so one copy moves count whole planes. With 17 frames and
    // start 16, run 1 is written at plane 1 * 17 + 16 = 33.
    for (int64_t r = 0; r < runs; ++r) {
        std::copy(src + r * count * plane, src + (r + 1) * count * plane, dst + (r * frames + start) * plane);
    }
    float* m                = mask->values().data();
    // The mask has its own number of runs, 1 if it has a single channel and batch. The latent's
    // count would take the fill past its end.
    const int64_t mask_runs = mask->numel() / (plane * frames);
    for (int64_t r = 0; r < mask_runs; ++r) {
        std::fill(m + (r * frames + start) * plane, m + (r * frames + start + count) * plane, mask_value);
    }
    return true;
}

bool apply_condition_image_by_latent_index(vx::VideoLatentServices* services, const vx::Tensor<float>& image,
                                           vx::Tensor<float>* latent, vx::Tensor<float>* mask,
                                           float strength) {
    const vx::Tensor<float> condition = encode_condition_image(services, image, "init");
    if (condition.empty()) {
        return false;
    }
    const float mask_value = 1.0f - std::clamp(strength, 0.0f, 1.0f);
    return apply_condition_by_latent_index(latent, mask, condition, 0, "init", mask_value);
}

// Gives each token its time span in seconds and its spans down and across in pixels. The tokens
// follow the latent's cells, column fastest, then row, then frame, with the keyframe frames last.
vx::Tensor<float> build_video_positions(int64_t width, int64_t height, int64_t target_latent_frames,
                                        int64_t keyframe_latent_frames, int32_t keyframe_pixel_frame,
                                        int32_t fps, int32_t spatial_scale) {
    GGML_ASSERT(width > 0 && height > 0 && target_latent_frames > 0);
    GGML_ASSERT(keyframe_latent_frames > 0);
    GGML_ASSERT(fps > 0);
    const int64_t plane = width * height;
    vx::Tensor<float> positions({2, 3, plane * (target_latent_frames + keyframe_latent_frames), 1});
    const float rate  = static_cast<float>(fps);
    const float scale = static_cast<float>(spatial_scale);
    int64_t token     = 0;
    auto write_frame  = [&](float t0, float t1) {
        for (int64_t r = 0; r < height; ++r) {
            for (int64_t q = 0; q < width; ++q) {
                set_video_position(&positions, token++, t0, t1, scale * static_cast<float>(r),
                                        scale * static_cast<float>(r + 1), scale * static_cast<float>(q),
                                        scale * static_cast<float>(q + 1));
            }
        }
    };
    for (int64_t j = 0; j < target_latent_frames; ++j) {
        // The first latent frame covers one pixel frame and each later one eight, hence the offset
        // and the clamp at 0: frame 0 spans 0 to 1, frame 1 spans 1 to 9, frame 2 spans 9 to 17.
        // At 24 fps, frame 1 runs from 1/24 to 9/24 of a second.
        const int64_t first = std::max<int64_t>(8 * j + 1 - 8, 0);
        const int64_t last  = std::max<int64_t>(8 * (j + 1) + 1 - 8, 0);
        write_frame(static_cast<float>(first) / rate, static_cast<float>(last) / rate);
    }
    for (int64_t m = 0; m < keyframe_latent_frames; ++m) {
        // A keyframe's latent frame spans one pixel frame, not eight: at pixel frame 120 and 24
        // fps it runs from 5 s to 121/24 s. Further frames of the same keyframe follow 8 pixel
        // frames apart.
        const int64_t first = keyframe_pixel_frame + 8 * m;
        write_frame(static_cast<float>(first) / rate, static_cast<float>(first + 1) / rate);
    }
    return positions;
}

vx::Tensor<float> normalize_video_latents(VAE* autoencoder, int n_threads, const vx::Tensor<float>& latents) {
    auto* ltx = dynamic_cast<LTXVideoVAE*>(autoencoder);
    if (ltx == nullptr) {
        LOG_ERROR("LTX latent normalization requires LTX video VAE");
        return {};
    }
    return ltx->apply_latent_statistics(n_threads, latents, true);
}

vx::Tensor<float> un_normalize_video_latents(VAE* autoencoder, int n_threads, const vx::Tensor<float>& latents) {
    auto* ltx = dynamic_cast<LTXVideoVAE*>(autoencoder);
    if (ltx == nullptr) {
        LOG_ERROR("LTX latent un-normalization requires LTX video VAE");
        return {};
    }
    // The flag false runs the statistics the other way, which undoes normalize_video_latents.
    return ltx->apply_latent_statistics(n_threads, latents, false);
}

} // namespace LTXAV
