// The ZoduRuv-U3 latents of the video road (see video_latents.h).
#include "families/minimax_h3/video_latents.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <utility>

#include "conditioning/conditioner.h"
#include "core/log.h"
#include "core/media/video_frames.h"
#include "core/parallel.h"
#include "core/records/condition_records.h"
#include "core/tensor/audio_video_packing.h"
#include "families/latent_upsampler_session.h"
#include "ggml.h"
#include "model/upscaler/minimax_h3_latent_upscaler.h"
#include "model/vae/audio_vae.h"
#include "runtime/latent_interpolation.h"
#include "runtime/rng_philox.h"

namespace MiniMaxH3 {

using vx::Tensor;
using vx::frames::as_one_frame;
using vx::frames::image_tensor;
using vx::frames::put_frame;
using vx::frames::resize_image;
using vx::frames::take_frame;
using vx::frames::extent;

namespace {

constexpr int64_t kGrain              = 65536;
// Values in one audio latent step: 2 x 32 x 1 = 64. It must agree with the shape that
// prepare_video_latents and unpack_audio_latent use.
constexpr int64_t kAudioValuesPerStep = 64; // [n, 2, 32, 1]

// Copies the bit pattern into a float, so the noise weights are exact values that don't depend on
// how a decimal literal is rounded.
float float_from_bits(uint32_t bits) {
    float value;
    std::memcpy(&value, &bits, sizeof(value));
    return value;
}

// round(side / 32) x 32, halves away from zero; 32 at the least.
int64_t round_to_32(double side) {
    // For example 1080 / 32 = 33.75 rounds to 34 and gives 1088, while a side of 10 rounds to 0
    // and is raised to 32.
    const int64_t rounded = std::llround(side / 32.0) * 32;
    return rounded <= 32 ? 32 : rounded;
}

// The reference latent barely noised: a fresh generator seeded with the
// request's seed, so every reference draws the same noise.
Tensor<float> noised_reference_latent(const Tensor<float>& latent, int64_t seed) {
    auto rng = std::make_shared<PhiloxRNG>(static_cast<uint64_t>(seed));
    const Tensor<float> noise = Tensor<float>::randn(latent.shape(), rng);
    const float keep          = float_from_bits(0x3F7FBE77u); // 0.999
    const float noise_scale   = float_from_bits(0x3A831200u); // 0.00099998713
    Tensor<float> out(latent.shape());
    const float* l = latent.values().data();
    const float* n = noise.values().data();
    float* o       = out.values().data();
    // Each output element depends only on the same position in the two inputs, so the chunks can
    // run in any order.
    vx::parallel_for(0, out.numel(), kGrain, [=](int64_t begin, int64_t end) {
        for (int64_t i = begin; i < end; ++i) {
            o[i] = l[i] * keep + n[i] * noise_scale;
        }
    });
    return out;
}

// Encodes a clip with the audio autoencoder and appends it to the reference
// audio latents; `index` receives its position.
bool encode_reference_audio(vx::VideoLatentServices& services, const vx::Audio& clip,
                            vx::ImageGenerationLatents& latents, int32_t* index) {
    if (services.audio_autoencoder() == nullptr) {
        LOG_REFUSAL("ZoduRuv-U3 Ref2VA audio requires --audio-vae with encoder weights");
        return false;
    }
    // The sample rate is a divisor below and the sample count bounds the read index, so neither
    // may be zero.
    if (clip.samples == nullptr || clip.sample_count == 0 || clip.channels == 0 || clip.sample_rate == 0) {
        LOG_ERROR("invalid ZoduRuv-U3 reference audio");
        return false;
    }
    const double R  = services.audio_autoencoder()->input_sample_rate();
    const double Rs = clip.sample_rate;
    const int64_t samples = static_cast<int64_t>(clip.sample_count);
    if (R <= 0) {
        LOG_ERROR("invalid ZoduRuv-U3 reference audio");
        return false;
    }
    // Length of the clip at the encoder's rate, at least one sample. If the encoder took 16000 Hz,
    // 44100 samples at 44100 Hz would become 16000.
    const int64_t count = std::max<int64_t>(1, std::llround(R * static_cast<double>(samples) / Rs));
    // Rounds the length up to a whole multiple of 800: 16000 stays as it is, 16001 becomes 16800.
    // The loop below writes only the first count values of each channel.
    const int64_t L     = (count + 799) / 800 * 800;
    Tensor<float> wave({L, 1, 2, 1});
    const int64_t channels = clip.channels;
    // The encoder input has two channels. A mono clip feeds its single channel to both, and a clip
    // with more than two contributes its first two.
    const int64_t second   = channels > 1 ? 1 : 0;
    for (int64_t i = 0; i < count; ++i) {
        // Linear interpolation between neighbouring source samples. Going from 48000 to 32000 Hz,
        // i = 1 lands at p = 1.5, halfway between samples 1 and 2. At the end of the clip both
        // indices are held at the last sample, so a equals b and t no longer matters.
        const double p   = static_cast<double>(i) * Rs / R;
        const int64_t i0 = std::min<int64_t>(samples - 1, static_cast<int64_t>(std::floor(p)));
        const int64_t i1 = std::min<int64_t>(samples - 1, i0 + 1);
        const double t   = p - static_cast<double>(i0);
        for (int64_t ch = 0; ch < 2; ++ch) {
            const int64_t src = ch == 0 ? 0 : second;
            const double a    = clip.samples[i0 * channels + src];
            const double b    = clip.samples[i1 * channels + src];
            // Clip samples are interleaved by channel, while the wave holds one whole channel
            // after the other, the second starting at L.
            wave.values()[ch * L + i] = static_cast<float>(std::clamp(a + (b - a) * t, -1.0, 1.0));
        }
    }
    Tensor<float> latent = services.audio_autoencoder()->encode(services.compute_threads(), wave);
    if (latent.empty()) {
        LOG_ERROR("failed to encode ZoduRuv-U3 reference audio");
        return false;
    }
    *index = static_cast<int32_t>(latents.ref_audio_latents.size());
    latents.ref_audio_latents.push_back(std::move(latent));
    return true;
}

// Encodes one keyframe and records its image, noised latent and pixel frame number at the same
// position in three lists. An empty image counts as success, so the caller can chain start and end
// without testing which was given. Nothing is appended until the encoding has succeeded.
bool reference_keyframe(vx::VideoLatentServices& services, const Tensor<float>& image, int32_t frame, const char* name,
                        int64_t seed, vx::ImageGenerationLatents& latents) {
    if (image.empty()) {
        return true;
    }
    const Tensor<float> latent = services.encode_first_stage(as_one_frame(image));
    if (latent.empty()) {
        LOG_ERROR("failed to encode ZoduRuv-U3 %s keyframe", name);
        return false;
    }
    latents.ref_images.push_back(image);
    latents.ref_latents.push_back(noised_reference_latent(latent, seed));
    latents.keyframe_indices.push_back(frame);
    return true;
}

// Loads, resizes and encodes one reference image, then appends its latent, its block and its
// presentation item. The index serves only the log lines. Failures return before anything is
// appended, though items from earlier references stay in place.
bool reference_image(vx::VideoLatentServices& services, const vx::Image& record, int index,
                     const vx::VideoLatentRequest& request, const RefImageParams& params,
                     vx::ImageGenerationLatents& latents, int64_t* tokens) {
    Tensor<float> image = services.with_image_channels(image_tensor(record, -1, -1), 3);
    if (image.empty()) {
        LOG_ERROR("failed to load ZoduRuv-U3 reference image %d", index);
        return false;
    }
    const int64_t w = image.shape()[0], h = image.shape()[1];
    // MAX brings the shorter side to 2048; otherwise the image is scaled to the area of the
    // requested video. For a 4000x3000 image, MAX gives 2720x2048, and a 1024x1024 request gives a
    // scale of about 0.2956 and 1184x896.
    double s = params.ref_image_size == RefImageSizeMode::MAX
                   ? 2048.0 / static_cast<double>(std::min(w, h))
                   : std::sqrt(static_cast<double>(request.width) * request.height / (static_cast<double>(w) * h));
    // Images are not scaled up, though rounding to 32 can still add a few pixels: a side of 48
    // becomes 64.
    s = std::min(s, 1.0);
    const int64_t nw = round_to_32(s * static_cast<double>(w));
    const int64_t nh = round_to_32(s * static_cast<double>(h));
    LOG_INFO("ZoduRuv-U3 reference image %d: %dx%d -> %dx%d", index, static_cast<int>(w), static_cast<int>(h),
             static_cast<int>(nw), static_cast<int>(nh));
    image = resize_image(image, nw, nh);
    const Tensor<float> latent = services.encode_first_stage(image);
    if (latent.empty()) {
        LOG_ERROR("failed to encode ZoduRuv-U3 reference image %d", index);
        return false;
    }
    *tokens += (latent.shape()[0] / 2) * (latent.shape()[1] / 2);
    // Read before the push, so that it is the position the new latent is about to take.
    const int32_t latent_index = static_cast<int32_t>(latents.ref_latents.size());
    latents.ref_latents.push_back(noised_reference_latent(latent, request.seed));
    // Kind 0 is an image block; the -1 says that it has no audio latent.
    latents.reference_blocks.push_back({0, latent_index, -1});
    PresentationItem item;
    item.kind = 0;
    // The item keeps the resized pixels, not the loaded ones. Moving them is fine here because the
    // encoder has already read them.
    item.images.push_back(std::move(image));
    latents.presentation_items.push_back(std::move(item));
    return true;
}

// Resamples a clip to 24 fps, fits it to a bounded size and encodes it as a single latent. A sound
// track is encoded too and tied to the same block. All frames are checked and encoded before the
// first append.
bool reference_video(vx::VideoLatentServices& services, const vx::ReferenceVideo& video, int index,
                     const vx::VideoLatentRequest& request, vx::ImageGenerationLatents& latents) {
    if (video.frames == nullptr || video.frame_count < 1) {
        LOG_ERROR("invalid ZoduRuv-U3 reference video %d", index);
        return false;
    }
    const int64_t count = video.frame_count;
    // A frame rate below 1 is taken to mean 24, which also rules out dividing by zero.
    const double rate   = video.fps < 1 ? 24.0 : static_cast<double>(video.fps);
    // Frame count at 24 fps, limited to the length of the requested video. 300 frames at 30 fps
    // last ten seconds and become 240.
    const int64_t m     = std::llround(static_cast<double>(count) * 24.0 / rate);
    int64_t n           = std::min<int64_t>(request.video_frames, m);
    // The trimming below needs n - 5 to be non-negative, so shorter clips are turned away first.
    if (n < 5) {
        LOG_REFUSAL("ZoduRuv-U3 reference video %d needs at least 5 frames at 24 fps", index);
        return false;
    }
    // Trims to a length of 5 + 17 x j frames. With n = 121, 116 % 17 is 14, which leaves 107 = 5 +
    // 17 x 6.
    n -= (n - 5) % 17;

    // The first frame alone decides the size; later frames are resized to it whatever their own
    // shape.
    const Tensor<float> first = services.with_image_channels(image_tensor(video.frames[0], -1, -1), 3);
    if (first.empty()) {
        LOG_ERROR("invalid first frame in ZoduRuv-U3 reference video %d", index);
        return false;
    }
    const double w = static_cast<double>(first.shape()[0]), h = static_cast<double>(first.shape()[1]);
    const double aspect = w / h;
    // The shorter side aims for 768, with the area capped. A 1920x1080 clip starts at about
    // 1365x768, is over the cap, shrinks to about 1355x762 and rounds to 1344x768.
    double tw = aspect >= 1.0 ? 768.0 * aspect : 768.0;
    double th = aspect >= 1.0 ? 768.0 : 768.0 / aspect;
    constexpr double kMaxArea = 1032192.0;
    if (tw * th > kMaxArea) {
        const double shrink = std::sqrt(kMaxArea / (tw * th));
        tw *= shrink;
        th *= shrink;
    }
    // A clip smaller than the target keeps its own size before rounding: 640x480 stays 640x480 and
    // is not raised to 1024x768.
    if (w * h < tw * th) {
        tw = w;
        th = h;
    }
    const int64_t width = round_to_32(tw), height = round_to_32(th);

    Tensor<float> pixels({width, height, n, 3, 1});
    for (int64_t k = 0; k < n; ++k) {
        // Takes the source frame at or before each 24 fps instant. At 30 fps, k = 3 reads frame 3
        // and k = 4 reads frame 5, so frame 4 is dropped; at 12 fps each frame is read twice. The
        // cap stops the index running past the last frame.
        const int64_t src = std::min<int64_t>(count - 1, static_cast<int64_t>(std::floor(k * rate / 24.0)));
        const Tensor<float> frame = services.with_image_channels(image_tensor(video.frames[src], -1, -1), 3);
        if (frame.empty()) {
            LOG_ERROR("invalid frame %d in ZoduRuv-U3 reference video %d", static_cast<int>(src + 1), index);
            return false;
        }
        put_frame(pixels, resize_image(frame, width, height), k);
    }
    const Tensor<float> latent = services.encode_first_stage(pixels);
    if (latent.empty()) {
        LOG_ERROR("failed to encode ZoduRuv-U3 reference video %d", index);
        return false;
    }
    int32_t kind        = 1;
    int32_t audio_index = -1;
    // The sound track goes first, so its presentation item comes before the video's. Kind 1 is a
    // silent video and kind 3 a video with sound; without sound, audio_index stays -1.
    if (video.audio.samples != nullptr && video.audio.sample_count != 0) {
        if (!encode_reference_audio(services, video.audio, latents, &audio_index)) {
            return false;
        }
        PresentationItem audio_item;
        audio_item.kind = 2;
        latents.presentation_items.push_back(std::move(audio_item));
        kind = 3;
    }
    PresentationItem item;
    item.kind = 1;
    // Presents one frame for every half second, stamped in seconds. With n = 107, k runs from 0 to
    // 96 and gives nine images, the last at 4.0.
    for (int64_t k = 0; k < n; k += 12) {
        item.images.push_back(take_frame(pixels, k));
        item.timestamps.push_back(static_cast<float>(k) / 24.0f);
    }
    latents.presentation_items.push_back(std::move(item));
    const int32_t latent_index = static_cast<int32_t>(latents.ref_latents.size());
    latents.ref_latents.push_back(noised_reference_latent(latent, request.seed));
    // The block joins the video latent and the audio latent by their positions in two separate
    // lists, so neither list may be reordered afterwards.
    latents.reference_blocks.push_back({kind, latent_index, audio_index});
    return true;
}

} // namespace

// Sizes the audio latent, then takes one of two roads: references, or start and end keyframes.
// Mixing the two is refused, and so are control frames on either road. With neither references nor
// keyframes it succeeds and leaves the reference lists as they were. After a failure the latents
// may be partly filled.
bool prepare_video_latents(vx::VideoLatentServices& services, const vx::VideoConfig& config,
                           vx::VideoLatentRequest& request, const RefImageParams& params,
                           const vx::VideoFrameImages& in, vx::ImageGenerationLatents& latents) {
    // A negative count is bad, and so is a positive count with a null array; a null array with a
    // count of zero is fine.
    const auto bad = [](int32_t n, const void* array) { return n < 0 || (n > 0 && array == nullptr); };
    if (bad(config.ref_image_count, config.ref_images) || bad(config.ref_video_count, config.ref_videos) ||
        bad(config.ref_audio_count, config.ref_audios)) {
        LOG_ERROR("invalid ZoduRuv-U3 Ref2VA input arrays");
        return false;
    }
    GGML_ASSERT(request.video_frames > 0 && request.fps > 0);
    // Forty audio steps a second, rounded. 121 frames at 24 fps give 201.67 and so 202 steps; a
    // single frame at 120 fps would round to 0 and is raised to 1.
    const int64_t steps = std::max<int64_t>(
        1, std::llround(static_cast<double>(request.video_frames) * 40.0 / static_cast<double>(request.fps)));
    latents.audio_latent_frames = static_cast<int32_t>(steps);
    latents.audio_latent        = Tensor<float>({steps, 2, 32, 1});

    const bool references = config.ref_image_count > 0 || config.ref_video_count > 0 || config.ref_audio_count > 0;
    if (references) {
        if (!in.start.empty() || !in.end.empty()) {
            LOG_REFUSAL("ZoduRuv-U3 keyframes and Ref2VA references cannot be used together");
            return false;
        }
        if (config.control_frame_count > 0) {
            LOG_REFUSAL("ZoduRuv-U3 control_frames are not implemented");
            return false;
        }
        LOG_INFO("ZoduRuv-U3 Ref2VA: %d image(s), %d video(s), %d audio clip(s)", config.ref_image_count,
                 config.ref_video_count, config.ref_audio_count);
        int64_t image_tokens = 0;
        // Images come first, then videos, then separate audio clips, and the blocks and
        // presentation items follow that order. The i + 1 makes the log messages count from one.
        for (int32_t i = 0; i < config.ref_image_count; ++i) {
            if (!reference_image(services, config.ref_images[i], i + 1, request, params, latents,
                                         &image_tokens)) {
                return false;
            }
        }
        for (int32_t i = 0; i < config.ref_video_count; ++i) {
            if (!reference_video(services, config.ref_videos[i], i + 1, request, latents)) {
                return false;
            }
        }
        // These clips share ref_audio_latents with the videos' sound tracks, so their indices
        // carry on after those. Their blocks have kind 2 and no image or video latent.
        for (int32_t i = 0; i < config.ref_audio_count; ++i) {
            int32_t audio_index = -1;
            if (!encode_reference_audio(services, config.ref_audios[i], latents, &audio_index)) {
                return false;
            }
            PresentationItem item;
            item.kind = 2;
            latents.presentation_items.push_back(std::move(item));
            latents.reference_blocks.push_back({2, -1, audio_index});
        }
        // Compares the reference images with the generated video, both counted in groups of four
        // latent cells. At 10000 video tokens the warning appears above 40000 image tokens. It is
        // advice only, and reference videos aren't counted.
        if (image_tokens > 0) {
            const int32_t video_tokens =
                static_cast<int32_t>(services.image_seq_len(request.width, request.height) / 4) *
                services.video_frames_to_latent_frames(request.video_frames);
            if (video_tokens > 0 && 4 * static_cast<int64_t>(video_tokens) < image_tokens) {
                LOG_WARN("ZoduRuv-U3 reference images add %lld tokens versus %lld for the generated video; sampling "
                         "cost scales with every attended token",
                         static_cast<long long>(image_tokens), static_cast<long long>(video_tokens));
            }
        }
        return true;
    }

    if (config.control_frame_count > 0) {
        LOG_REFUSAL("ZoduRuv-U3 control_frames are not implemented");
        return false;
    }
    if (!in.start.empty() && !in.end.empty()) {
        LOG_INFO("ZoduRuv-U3 FL2VA");
    } else if (!in.start.empty()) {
        LOG_INFO("ZoduRuv-U3 I2VA");
    } else if (!in.end.empty()) {
        LOG_INFO("ZoduRuv-U3 end-frame conditioning");
    }
    // The end keyframe sits at the last pixel frame, counted from zero: 120 for a video of 121
    // frames. If the start keyframe fails, the end one isn't encoded.
    return reference_keyframe(services, in.start, 0, "start", request.seed, latents) &&
           reference_keyframe(services, in.end, request.video_frames - 1, "end", request.seed, latents);
}

// Also handed to split_packed_latent as its unpacking callback, so the signature has to keep
// fitting that use.
Tensor<float> unpack_audio_latent(const Tensor<float>& packed_latent, int32_t audio_latent_steps,
                                  int32_t video_channels) {
    return vx::unpack_audio_values(packed_latent, audio_latent_steps, video_channels, kAudioValuesPerStep,
                                   {audio_latent_steps, 2, 32, 1});
}

// Accepts two kinds of upscaler: an interpolating one, or the learned model together with a path.
// The target size must be positive, as upscale_video_latent divides it down to latent cells.
bool check_video_hires(const vx::VideoConfig& config, const vx::HiresConfig& hires) {
    const bool has_model = hires.model_path != nullptr && hires.model_path[0] != '\0';
    const bool interpolating = vx::latent_interpolation(hires.upscaler).has_value();
    if (hires.upscaler == VX_HIRES_UPSCALER_MODEL && !has_model) {
        LOG_REFUSAL("ZoduRuv-U3 learned hires upscaler is enabled but hires model path was not provided");
        return false;
    }
    if (!interpolating && hires.upscaler != VX_HIRES_UPSCALER_MODEL) {
        LOG_REFUSAL("ZoduRuv-U3 hires requires an interpolating latent upscaler (e.g. \"Latent\" or \"Latent "
                    "(bicubic)\") or a MODEL upscaler checkpoint");
        return false;
    }
    if (config.init_image.data != nullptr || config.end_image.data != nullptr) {
        LOG_REFUSAL("ZoduRuv-U3 hires does not support --init-img/--end-img keyframes yet; use T2VA or Ref2VA");
        return false;
    }
    if (hires.target_width <= 0 || hires.target_height <= 0) {
        LOG_REFUSAL("ZoduRuv-U3 hires requires a positive hires target size");
        return false;
    }
    return true;
}

Tensor<float> upscale_video_latent(vx::VideoLatentServices& services, const vx::HiresConfig& hires,
                                   int32_t vae_scale_factor, const Tensor<float>& latent,
                                   int32_t audio_latent_frames) {
    // Falls back to 1 so the division is defined. The division drops remainders: with a factor of
    // 16, a target width of 1350 gives 84 cells.
    const int factor = vae_scale_factor > 0 ? vae_scale_factor : 1;
    return upscale_learned_latent(services, hires.model_path, latent, audio_latent_frames, hires.target_width / factor,
                                  hires.target_height / factor);
}

Tensor<float> upscale_learned_latent(vx::VideoLatentServices& services, const char* model_path,
                                     const Tensor<float>& latent, int32_t audio_latent_frames, int64_t target_width,
                                     int64_t target_height) {
    if (!services.model_manager() || latent.empty()) {
        return {};
    }
    if (model_path == nullptr || model_path[0] == '\0') {
        LOG_ERROR("H3 learned latent upscale requires a hires model path");
        return {};
    }
    // Compared after the path check, so an absent path fails even when no enlarging is needed. The
    // latent goes back whole, with any packed audio still in it, and the upscaler isn't loaded.
    if (latent.dim() >= 2 && target_width == latent.shape()[0] && target_height == latent.shape()[1]) {
        LOG_DEBUG("H3 learned latent upscale: target equals the draft latent size, skipping");
        return latent;
    }
    // The upscaler must see only the video channels. Audio packed into the same latent is taken
    // out here and packed again after the upscale.
    const vx::SplitLatent split =
        vx::split_packed_latent(latent, audio_latent_frames, services.latent_channels(), unpack_audio_latent);
    // An empty audio part is normal when nothing was packed; it is an error only when the latent
    // did hold audio.
    if (split.packed && split.audio.empty()) {
        LOG_ERROR("failed to unpack audio latent before H3 learned latent upscale");
        return {};
    }
    vx::families::LatentUpsamplerSession<MiniMaxH3VUpsampler::MiniMaxH3LatentUpscalerRunner> upscaler(
        services, model_path, "h3_latent_upscaler", "H3 latent upscaler");
    if (!upscaler.loaded()) {
        return {};
    }
    LOG_INFO("video latent H3 learned upscale: %lldx%lldx%lld -> %lldx%lldx%lld", extent(split.video, 0),
             extent(split.video, 1), extent(split.video, 2), static_cast<long long>(target_width),
             static_cast<long long>(target_height), extent(split.video, 2));
    const Tensor<float> upscaled =
        upscaler.runner().compute(services.compute_threads(), split.video, target_width, target_height);
    if (upscaled.empty()) {
        LOG_ERROR("H3 learned latent upscale failed: '%s'", model_path);
        return {};
    }
    return split.packed ? vx::pack_audio_and_video_latents(upscaled, split.audio) : upscaled;
}

// Leaves the latent, mask and positions untouched and only checks that an existing denoise mask
// has the latent's width and height. Without a mask, latent is not dereferenced.
bool refine_video_latent(vx::VideoLatentServices&, const vx::VideoConfig&, const vx::VideoLatentRequest&,
                         const vx::ImageGenerationLatents& latents, Tensor<float>* latent, Tensor<float>*,
                         Tensor<float>*) {
    if (!latents.denoise_mask.empty()) {
        if (latents.denoise_mask.shape()[0] != latent->shape()[0] ||
            latents.denoise_mask.shape()[1] != latent->shape()[1]) {
            LOG_ERROR("ZoduRuv-U3 hires cannot rescale an existing video denoise mask");
            return false;
        }
    }
    return true;
}

void complete_video_condition(const vx::ImageGenerationLatents& latents, bool, VXCondition* condition) {
    // The blocks refer to ref_latents and ref_audio_latents by position, so all three must go
    // across in the same order. The unnamed bool is ignored, so positive and negative conditions
    // get the same references.
    condition->ref_latents      = latents.ref_latents;
    condition->extra_contexts   = latents.ref_audio_latents;
    condition->reference_blocks = latents.reference_blocks;
    // The keyframes' pixel frames, read by the network beside the reference blocks.
    condition->token_types = Tensor<int>({static_cast<int64_t>(latents.keyframe_indices.size())},
                                         std::vector<int>(latents.keyframe_indices.begin(),
                                                          latents.keyframe_indices.end()));
}

} // namespace MiniMaxH3
