// The latents of a video generation (see video_latents.h), family by family:
// ZoduRuv-U3 references and keyframes, LTXAV keyframes, Hunyuan Video start
// and end frames, and the Wan image-to-video, TI2V, LingBot, VACE and
// speech-to-video conditioning.
#include "pipeline/video_latents.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "core/log.h"
#include "core/media/image_conversion.h"
#include "core/parallel.h"
#include "core/records/condition_records.h"
#include "core/tensor/interpolate.h"
#include "core/tensor/tensor_ops.h"
#include "ggml.h"
#include "model/diffusion/model.h"
#include "model/vae/audio_vae.h"
#include "model/vae/vae.h"
#include "pipeline/audio_video_latents.h"
#include "pipeline/diffusion_engine.h"
#include "pipeline/request.h"
#include "registry/model_registry.h"
#include "runtime/rng_philox.h"

namespace vx::pipeline {

namespace {

using vx::Tensor;
using vx::TensorShape;

constexpr int64_t kGrain = 65536;

long long elapsed_ms(int64_t t0) { return static_cast<long long>(ggml_time_ms() - t0); }

bool latents_has_pixels(const vx::Image& image) { return image.data != nullptr; }

// The 8-bit image as [W, H, C, 1] in [0, 1], at the given size (-1, -1: its
// own); empty for a record without extent, which nothing can be read from.
Tensor<float> image_tensor(const vx::Image& image, int width, int height) {
    if (image.data == nullptr || image.width == 0 || image.height == 0 || image.channels == 0) {
        return {};
    }
    return vx_image_to_tensor(image, width, height, true);
}

// An image [w, h, c, b] as a one-frame video [w, h, 1, c, b].
Tensor<float> as_one_frame(const Tensor<float>& image) {
    const TensorShape& s = image.shape();
    return image.reshape({s[0], s[1], 1, s[2], s[3]});
}

// A latent as 5-D [w, h, t, C, 1] (a 4-D latent [w, h, C, 1] of an image
// autoencoder gains a frame axis).
Tensor<float> as_video_latent(Tensor<float> latent) {
    if (latent.dim() == 4) {
        latent.unsqueeze_(2);
    }
    return latent;
}

// Same width, height and channels (and both 5-D with batch 1).
bool same_cells_and_channels(const Tensor<float>& a, const Tensor<float>& b) {
    return a.dim() == 5 && b.dim() == 5 && a.shape()[0] == b.shape()[0] && a.shape()[1] == b.shape()[1] &&
           a.shape()[3] == b.shape()[3] && a.shape()[4] == 1 && b.shape()[4] == 1;
}

// Writes frames [0, count) of `src` into frames [at, at + count) of `dst`
// (both 5-D with equal cells and channels, checked by the caller).
void write_frames(Tensor<float>& dst, const Tensor<float>& src, int64_t at, int64_t count) {
    const int64_t plane = dst.shape()[0] * dst.shape()[1];
    const int64_t T = dst.shape()[2], S = src.shape()[2];
    for (int64_t c = 0; c < dst.shape()[3]; ++c) {
        const float* from = src.values().data() + c * S * plane;
        std::copy(from, from + count * plane, dst.values().data() + (c * T + at) * plane);
    }
}

// Sets frames [at, at + count) of every channel of a 5-D mask to `value`.
void fill_frames(Tensor<float>& mask, int64_t at, int64_t count, float value) {
    const int64_t plane = mask.shape()[0] * mask.shape()[1];
    const int64_t T     = mask.shape()[2];
    const int64_t runs  = mask.numel() / (plane * T);
    for (int64_t r = 0; r < runs; ++r) {
        float* base = mask.values().data() + (r * T + at) * plane;
        std::fill(base, base + count * plane, value);
    }
}

// Writes an image [W, H, c, 1] into frame `frame` of a pixel video
// [W, H, T, C, 1] (channels beyond the image's keep their value).
void put_frame(Tensor<float>& video, const Tensor<float>& image, int64_t frame) {
    const int64_t plane = video.shape()[0] * video.shape()[1];
    const int64_t T     = video.shape()[2];
    const int64_t C     = std::min(video.shape()[3], image.shape()[2]);
    for (int64_t c = 0; c < C; ++c) {
        const float* from = image.values().data() + c * plane;
        std::copy(from, from + plane, video.values().data() + (c * T + frame) * plane);
    }
}

// Frame `frame` of a pixel video [W, H, T, C, 1] as an image [W, H, C, 1].
Tensor<float> take_frame(const Tensor<float>& video, int64_t frame) {
    const int64_t plane = video.shape()[0] * video.shape()[1];
    const int64_t T = video.shape()[2], C = video.shape()[3];
    Tensor<float> image({video.shape()[0], video.shape()[1], C, 1});
    for (int64_t c = 0; c < C; ++c) {
        const float* from = video.values().data() + (c * T + frame) * plane;
        std::copy(from, from + plane, image.values().data() + c * plane);
    }
    return image;
}

Tensor<float> resize_image(const Tensor<float>& image, int64_t width, int64_t height) {
    TensorShape shape = image.shape();
    shape[0]          = width;
    shape[1]          = height;
    return vx::ops::interpolate(image, shape, vx::ops::InterpolateMode::Nearest, false, false);
}

float float_from_bits(uint32_t bits) {
    float value;
    std::memcpy(&value, &bits, sizeof(value));
    return value;
}

// round(side / 32) x 32, halves away from zero; 32 at the least.
int64_t round_to_32(double side) {
    const int64_t rounded = std::llround(side / 32.0) * 32;
    return rounded <= 32 ? 32 : rounded;
}

struct Inputs {
    Tensor<float> start; // [W, H, C, 1] or empty
    Tensor<float> end;
};

// ---- ZoduRuv-U3 ----------------------------------------------------------------------------------------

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
    vx::parallel_for(0, out.numel(), kGrain, [=](int64_t begin, int64_t end) {
        for (int64_t i = begin; i < end; ++i) {
            o[i] = l[i] * keep + n[i] * noise_scale;
        }
    });
    return out;
}

// Encodes a clip with the audio autoencoder and appends it to the reference
// audio latents; `index` receives its position.
bool encode_reference_audio(VeltrixGGML& engine, const vx::Audio& clip, ImageGenerationLatents& latents,
                            int32_t* index) {
    if (engine.audio_vae == nullptr) {
        LOG_REFUSAL("ZoduRuv-U3 Ref2VA audio requires --audio-vae with encoder weights");
        return false;
    }
    if (clip.samples == nullptr || clip.sample_count == 0 || clip.channels == 0 || clip.sample_rate == 0) {
        LOG_ERROR("invalid ZoduRuv-U3 reference audio");
        return false;
    }
    const double R  = engine.audio_vae->input_sample_rate();
    const double Rs = clip.sample_rate;
    const int64_t samples = static_cast<int64_t>(clip.sample_count);
    if (R <= 0) {
        LOG_ERROR("invalid ZoduRuv-U3 reference audio");
        return false;
    }
    const int64_t count = std::max<int64_t>(1, std::llround(R * static_cast<double>(samples) / Rs));
    const int64_t L     = (count + 799) / 800 * 800;
    Tensor<float> wave({L, 1, 2, 1});
    const int64_t channels = clip.channels;
    const int64_t second   = channels > 1 ? 1 : 0;
    for (int64_t i = 0; i < count; ++i) {
        const double p   = static_cast<double>(i) * Rs / R;
        const int64_t i0 = std::min<int64_t>(samples - 1, static_cast<int64_t>(std::floor(p)));
        const int64_t i1 = std::min<int64_t>(samples - 1, i0 + 1);
        const double t   = p - static_cast<double>(i0);
        for (int64_t ch = 0; ch < 2; ++ch) {
            const int64_t src = ch == 0 ? 0 : second;
            const double a    = clip.samples[i0 * channels + src];
            const double b    = clip.samples[i1 * channels + src];
            wave.values()[ch * L + i] = static_cast<float>(std::clamp(a + (b - a) * t, -1.0, 1.0));
        }
    }
    Tensor<float> latent = engine.audio_vae->encode(engine.n_threads, wave);
    if (latent.empty()) {
        LOG_ERROR("failed to encode ZoduRuv-U3 reference audio");
        return false;
    }
    *index = static_cast<int32_t>(latents.ref_audio_latents.size());
    latents.ref_audio_latents.push_back(std::move(latent));
    return true;
}

bool zoduruv_keyframe(VeltrixGGML& engine, const Tensor<float>& image, int32_t frame, const char* name,
                      int64_t seed, ImageGenerationLatents& latents) {
    if (image.empty()) {
        return true;
    }
    const Tensor<float> latent = engine.encode_first_stage(as_one_frame(image));
    if (latent.empty()) {
        LOG_ERROR("failed to encode ZoduRuv-U3 %s keyframe", name);
        return false;
    }
    latents.ref_images.push_back(image);
    latents.ref_latents.push_back(noised_reference_latent(latent, seed));
    latents.keyframe_indices.push_back(frame);
    return true;
}

bool zoduruv_reference_image(VeltrixGGML& engine, const vx::Image& record, int index, const GenerationRequest& request,
                             const RefImageParams& params, ImageGenerationLatents& latents, int64_t* tokens) {
    Tensor<float> image = ensure_image_tensor_channels(image_tensor(record, -1, -1), 3);
    if (image.empty()) {
        LOG_ERROR("failed to load ZoduRuv-U3 reference image %d", index);
        return false;
    }
    const int64_t w = image.shape()[0], h = image.shape()[1];
    double s = params.ref_image_size == RefImageSizeMode::MAX
                   ? 2048.0 / static_cast<double>(std::min(w, h))
                   : std::sqrt(static_cast<double>(request.width) * request.height / (static_cast<double>(w) * h));
    s = std::min(s, 1.0);
    const int64_t nw = round_to_32(s * static_cast<double>(w));
    const int64_t nh = round_to_32(s * static_cast<double>(h));
    LOG_INFO("ZoduRuv-U3 reference image %d: %dx%d -> %dx%d", index, static_cast<int>(w), static_cast<int>(h),
             static_cast<int>(nw), static_cast<int>(nh));
    image = resize_image(image, nw, nh);
    const Tensor<float> latent = engine.encode_first_stage(image);
    if (latent.empty()) {
        LOG_ERROR("failed to encode ZoduRuv-U3 reference image %d", index);
        return false;
    }
    *tokens += (latent.shape()[0] / 2) * (latent.shape()[1] / 2);
    const int32_t latent_index = static_cast<int32_t>(latents.ref_latents.size());
    latents.ref_latents.push_back(noised_reference_latent(latent, request.seed));
    latents.reference_blocks.push_back({0, latent_index, -1});
    MiniMaxH3PresentationItem item;
    item.kind = 0;
    item.images.push_back(std::move(image));
    latents.presentation_items.push_back(std::move(item));
    return true;
}

bool zoduruv_reference_video(VeltrixGGML& engine, const vx::ReferenceVideo& video, int index,
                             const GenerationRequest& request, ImageGenerationLatents& latents) {
    if (video.frames == nullptr || video.frame_count < 1) {
        LOG_ERROR("invalid ZoduRuv-U3 reference video %d", index);
        return false;
    }
    const int64_t count = video.frame_count;
    const double rate   = video.fps < 1 ? 24.0 : static_cast<double>(video.fps);
    const int64_t m     = std::llround(static_cast<double>(count) * 24.0 / rate);
    int64_t n           = std::min<int64_t>(request.video_frames, m);
    if (n < 5) {
        LOG_REFUSAL("ZoduRuv-U3 reference video %d needs at least 5 frames at 24 fps", index);
        return false;
    }
    n -= (n - 5) % 17;

    const Tensor<float> first = ensure_image_tensor_channels(image_tensor(video.frames[0], -1, -1), 3);
    if (first.empty()) {
        LOG_ERROR("invalid first frame in ZoduRuv-U3 reference video %d", index);
        return false;
    }
    const double w = static_cast<double>(first.shape()[0]), h = static_cast<double>(first.shape()[1]);
    const double aspect = w / h;
    double tw = aspect >= 1.0 ? 768.0 * aspect : 768.0;
    double th = aspect >= 1.0 ? 768.0 : 768.0 / aspect;
    constexpr double kMaxArea = 1032192.0;
    if (tw * th > kMaxArea) {
        const double shrink = std::sqrt(kMaxArea / (tw * th));
        tw *= shrink;
        th *= shrink;
    }
    if (w * h < tw * th) {
        tw = w;
        th = h;
    }
    const int64_t width = round_to_32(tw), height = round_to_32(th);

    Tensor<float> pixels({width, height, n, 3, 1});
    for (int64_t k = 0; k < n; ++k) {
        const int64_t src = std::min<int64_t>(count - 1, static_cast<int64_t>(std::floor(k * rate / 24.0)));
        const Tensor<float> frame = ensure_image_tensor_channels(image_tensor(video.frames[src], -1, -1), 3);
        if (frame.empty()) {
            LOG_ERROR("invalid frame %d in ZoduRuv-U3 reference video %d", static_cast<int>(src + 1), index);
            return false;
        }
        put_frame(pixels, resize_image(frame, width, height), k);
    }
    const Tensor<float> latent = engine.encode_first_stage(pixels);
    if (latent.empty()) {
        LOG_ERROR("failed to encode ZoduRuv-U3 reference video %d", index);
        return false;
    }
    int32_t kind        = 1;
    int32_t audio_index = -1;
    if (video.audio.samples != nullptr && video.audio.sample_count != 0) {
        if (!encode_reference_audio(engine, video.audio, latents, &audio_index)) {
            return false;
        }
        MiniMaxH3PresentationItem audio_item;
        audio_item.kind = 2;
        latents.presentation_items.push_back(std::move(audio_item));
        kind = 3;
    }
    MiniMaxH3PresentationItem item;
    item.kind = 1;
    for (int64_t k = 0; k < n; k += 12) {
        item.images.push_back(take_frame(pixels, k));
        item.timestamps.push_back(static_cast<float>(k) / 24.0f);
    }
    latents.presentation_items.push_back(std::move(item));
    const int32_t latent_index = static_cast<int32_t>(latents.ref_latents.size());
    latents.ref_latents.push_back(noised_reference_latent(latent, request.seed));
    latents.reference_blocks.push_back({kind, latent_index, audio_index});
    return true;
}

bool prepare_zoduruv(VeltrixGGML& engine, const vx::VideoConfig& config, const GenerationRequest& request,
                     const RefImageParams& params, const Inputs& in, ImageGenerationLatents& latents) {
    const auto bad = [](int32_t n, const void* array) { return n < 0 || (n > 0 && array == nullptr); };
    if (bad(config.ref_image_count, config.ref_images) || bad(config.ref_video_count, config.ref_videos) ||
        bad(config.ref_audio_count, config.ref_audios)) {
        LOG_ERROR("invalid ZoduRuv-U3 Ref2VA input arrays");
        return false;
    }
    GGML_ASSERT(request.video_frames > 0 && request.fps > 0);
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
        for (int32_t i = 0; i < config.ref_image_count; ++i) {
            if (!zoduruv_reference_image(engine, config.ref_images[i], i + 1, request, params, latents,
                                         &image_tokens)) {
                return false;
            }
        }
        for (int32_t i = 0; i < config.ref_video_count; ++i) {
            if (!zoduruv_reference_video(engine, config.ref_videos[i], i + 1, request, latents)) {
                return false;
            }
        }
        for (int32_t i = 0; i < config.ref_audio_count; ++i) {
            int32_t audio_index = -1;
            if (!encode_reference_audio(engine, config.ref_audios[i], latents, &audio_index)) {
                return false;
            }
            MiniMaxH3PresentationItem item;
            item.kind = 2;
            latents.presentation_items.push_back(std::move(item));
            latents.reference_blocks.push_back({2, -1, audio_index});
        }
        if (image_tokens > 0) {
            const int32_t video_tokens =
                static_cast<int32_t>(engine.get_image_seq_len(request.width, request.height) / 4) *
                engine.video_frames_to_latent_frames(request.video_frames);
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
    return zoduruv_keyframe(engine, in.start, 0, "start", request.seed, latents) &&
           zoduruv_keyframe(engine, in.end, request.video_frames - 1, "end", request.seed, latents);
}

// ---- LTXAV -------------------------------------------------------------------------------------------------

// The end image's latent appended behind the generated latent frames, with
// its mask block and the position table of both.
bool append_ltx_keyframe(const GenerationRequest& request, const Tensor<float>& keyframe, int32_t pixel_frame,
                         float mask_value, ImageGenerationLatents& latents) {
    Tensor<float>& init = latents.init_latent;
    if (keyframe.dim() != init.dim() || keyframe.dim() != 5 || keyframe.shape()[2] <= 0 ||
        !same_cells_and_channels(keyframe, init)) {
        LOG_ERROR("invalid LTXAV %s keyframe latent shape", "end");
        return false;
    }
    const int64_t w = init.shape()[0], h = init.shape()[1];
    const int64_t b = keyframe.shape()[2];
    latents.target_latent_frames   = init.shape()[2];
    latents.keyframe_latent_frames = b;
    init                           = vx::ops::concat(init, keyframe, 2);
    latents.denoise_mask =
        vx::ops::concat(latents.denoise_mask, Tensor<float>::full({w, h, b, 1, 1}, mask_value), 2);
    latents.video_positions = build_ltxv_video_positions(w, h, latents.target_latent_frames, b, pixel_frame,
                                                         request.fps, request.vae_scale_factor);
    return true;
}

bool prepare_ltxav(VeltrixGGML& engine, const vx::VideoConfig& config, const GenerationRequest& request,
                   const Inputs& in, ImageGenerationLatents& latents) {
    const int32_t steps         = get_ltxav_num_audio_latents(request.video_frames, request.fps);
    latents.audio_latent        = Tensor<float>({16, steps, 8, 1});
    latents.audio_latent_frames = steps;
    if (config.control_frame_count > 0) {
        LOG_REFUSAL("LTXAV control_frames are not implemented");
        return false;
    }
    if (in.start.empty() && in.end.empty()) {
        return true;
    }
    const int64_t t0 = ggml_time_ms();
    LOG_INFO("%s", !in.start.empty() && !in.end.empty() ? "FLF2V" : !in.start.empty() ? "IMG2VID" : "END2VID");
    latents.init_latent    = engine.generate_init_latent(request.width, request.height, request.video_frames, true);
    const float s          = std::clamp(request.strength, 0.0f, 1.0f);
    const float mask_value = 1.0f - s;
    const TensorShape& ls  = latents.init_latent.shape();
    latents.denoise_mask   = Tensor<float>::full({ls[0], ls[1], ls[2], 1, 1}, 1.0f);
    if (!in.start.empty() && !apply_ltxav_condition_image_by_latent_index(&engine, in.start, &latents.init_latent,
                                                                           &latents.denoise_mask, s)) {
        return false;
    }
    if (!in.end.empty()) {
        const Tensor<float> end = encode_ltxav_condition_image(&engine, in.end, "end");
        if (end.empty()) {
            return false;
        }
        const bool applied =
            request.video_frames == 1
                ? apply_ltxav_condition_by_latent_index(&latents.init_latent, &latents.denoise_mask, end, 0, "end",
                                                        mask_value)
                : append_ltx_keyframe(request, end, request.video_frames - 1, mask_value, latents);
        if (!applied) {
            return false;
        }
    }
    LOG_INFO("encode_first_stage completed, taking %lld ms", elapsed_ms(t0));
    return true;
}

// ---- Hunyuan Video -----------------------------------------------------------------------------------------

bool prepare_hunyuan(VeltrixGGML& engine, const GenerationRequest& request, const Inputs& in,
                     ImageGenerationLatents& latents) {
    const int64_t t0 = ggml_time_ms();
    LOG_INFO("Hunyuan Video IMG2VID");
    Tensor<float> cond   = engine.generate_init_latent(request.width, request.height, request.video_frames, true);
    const int64_t frames = cond.shape()[2];
    Tensor<float> mask({cond.shape()[0], cond.shape()[1], frames, 1, 1});
    const std::pair<const Tensor<float>*, const char*> images[] = {{&in.start, "start"}, {&in.end, "end"}};
    for (const auto& [image, name] : images) {
        if (image->empty()) {
            continue;
        }
        const Tensor<float> latent = as_video_latent(engine.encode_first_stage(as_one_frame(*image)));
        if (latent.empty()) {
            LOG_ERROR("failed to encode Hunyuan Video %s conditioning frame", name);
            return false;
        }
        if (!same_cells_and_channels(latent, cond) || latent.shape()[2] < 1) {
            LOG_ERROR("invalid Hunyuan Video %s conditioning latent shape", name);
            return false;
        }
        const int64_t at = image == &in.start ? 0 : frames - 1;
        write_frames(cond, latent, at, 1);
        fill_frames(mask, at, 1, 1.0f);
    }
    latents.concat_latent = vx::ops::concat(cond, mask, 3);
    LOG_INFO("encode_first_stage completed, taking %lld ms", elapsed_ms(t0));
    return true;
}

// ---- Wan -------------------------------------------------------------------------------------------------

bool prepare_wan_i2v(VeltrixGGML& engine, VideoInputs inputs, const GenerationRequest& request,
                     const Inputs& in, int64_t t0, ImageGenerationLatents& latents) {
    LOG_INFO("IMG2VID");
    const bool flf2v = inputs == VideoInputs::ClipFirstLastFrame;
    if (inputs == VideoInputs::ClipImageConcat || flf2v) {
        Tensor<float> output = engine.get_clip_vision_output(in.start, false, -2, in.start.empty());
        if (output.empty()) {
            LOG_ERROR("failed to compute clip vision output for init image");
            return false;
        }
        if (flf2v) {
            const Tensor<float> end_output = engine.get_clip_vision_output(in.end, false, -2, in.end.empty());
            if (end_output.empty()) {
                LOG_ERROR("failed to compute clip vision output for end image");
                return false;
            }
            output = vx::ops::concat(output, end_output, 1);
        }
        latents.clip_vision_output = std::move(output);
        LOG_INFO("get_clip_vision_output completed, taking %lld ms", elapsed_ms(t0));
    }

    const int64_t t1     = ggml_time_ms();
    const int64_t frames = request.video_frames;
    Tensor<float> pixels = Tensor<float>::full({request.width, request.height, frames, 3, 1}, 0.5f);
    if (!in.start.empty()) {
        put_frame(pixels, in.start, 0);
    }
    if (!in.end.empty()) {
        put_frame(pixels, in.end, frames - 1);
    }
    const Tensor<float> latent = as_video_latent(engine.encode_first_stage(pixels));
    if (latent.empty() || latent.dim() != 5) {
        LOG_ERROR("failed to encode video conditioning frames");
        return false;
    }
    LOG_INFO("encode_first_stage completed, taking %lld ms", elapsed_ms(t1));
    const int64_t t = latent.shape()[2];
    Tensor<float> mask({latent.shape()[0], latent.shape()[1], t, 4, 1});
    const int64_t plane = latent.shape()[0] * latent.shape()[1];
    if (!in.start.empty()) {
        fill_frames(mask, 0, 1, 1.0f);
    }
    if (!in.end.empty()) {
        float* last = mask.values().data() + (3 * t + t - 1) * plane;
        std::fill(last, last + plane, 1.0f);
    }
    latents.concat_latent = vx::ops::concat(mask, latent, 3);
    return true;
}

// TI2V and LingBot Video: the start image (and, for TI2V, the end image)
// written into the starting latent, kept there by the mask.
bool prepare_wan_start_frames(VeltrixGGML& engine, bool lingbot, const GenerationRequest& request,
                              const Inputs& in, ImageGenerationLatents& latents) {
    const int64_t t0 = ggml_time_ms();
    LOG_INFO("%s", lingbot ? "LingBot Video IMG2VID" : "IMG2VID");
    latents.init_latent  = engine.generate_init_latent(request.width, request.height, request.video_frames, true);
    Tensor<float>& init  = latents.init_latent;
    const int64_t frames = init.shape()[2];
    latents.denoise_mask = Tensor<float>::full({init.shape()[0], init.shape()[1], frames, 1, 1}, 1.0f);

    const Tensor<float> start = as_video_latent(engine.encode_first_stage(as_one_frame(in.start)));
    if (start.empty() || !same_cells_and_channels(start, init) || start.shape()[2] > frames) {
        LOG_ERROR("failed to encode init video frame");
        return false;
    }
    write_frames(init, start, 0, start.shape()[2]);
    fill_frames(latents.denoise_mask, 0, start.shape()[2], 0.0f);

    if (lingbot) {
        latents.ref_images.push_back(in.start);
    } else if (!in.end.empty()) {
        const Tensor<float> end = as_video_latent(engine.encode_first_stage(as_one_frame(in.end)));
        if (end.empty() || !same_cells_and_channels(end, init) || end.shape()[2] < 1) {
            LOG_ERROR("failed to encode end video frame");
            return false;
        }
        write_frames(init, end, frames - 1, 1);
        fill_frames(latents.denoise_mask, frames - 1, 1, 0.0f);
    }
    LOG_INFO("encode_first_stage completed, taking %lld ms", elapsed_ms(t0));
    return true;
}

bool prepare_wan_vace(VeltrixGGML& engine, const vx::VideoConfig& config, GenerationRequest& request,
                      const Inputs& in, ImageGenerationLatents& latents) {
    const int64_t t0 = ggml_time_ms();
    LOG_INFO("VACE");
    Tensor<float> reference;
    if (!in.start.empty()) {
        const Tensor<float> latent = as_video_latent(engine.encode_first_stage(as_one_frame(in.start)));
        if (latent.empty()) {
            LOG_ERROR("failed to encode VACE reference image");
            return false;
        }
        reference = vx::ops::concat(latent, Tensor<float>(latent.shape()), 3);
    }

    const int64_t W = request.width, H = request.height, frames = request.video_frames;
    Tensor<float> control = Tensor<float>::full({W, H, frames, 3, 1}, 0.5f);
    const int64_t given   = config.control_frames != nullptr ? std::min<int64_t>(config.control_frame_count, frames) : 0;
    for (int64_t i = 0; i < given; ++i) {
        const Tensor<float> frame =
            ensure_image_tensor_channels(image_tensor(config.control_frames[i], request.width, request.height), 3);
        if (frame.empty()) {
            LOG_ERROR("invalid VACE control frame %d", static_cast<int>(i + 1));
            return false;
        }
        put_frame(control, frame, i);
    }

    const Tensor<float> mask = Tensor<float>::full({W, H, frames, 1, 1}, 1.0f);
    Tensor<float> inactive(control.shape());
    Tensor<float> reactive(control.shape());
    {
        const int64_t plane = W * H * frames;
        const float* c = control.values().data();
        const float* m = mask.values().data();
        float* ia      = inactive.values().data();
        float* ra      = reactive.values().data();
        vx::parallel_for(0, control.numel(), kGrain, [=](int64_t begin, int64_t end) {
            for (int64_t i = begin; i < end; ++i) {
                const float centred = c[i] - 0.5f;
                const float mi      = m[i % plane];
                ia[i]               = centred * (1.0f - mi) + 0.5f;
                ra[i]               = centred * mi + 0.5f;
            }
        });
    }
    const Tensor<float> inactive_latent = as_video_latent(engine.encode_first_stage(inactive));
    if (inactive_latent.empty()) {
        LOG_ERROR("failed to encode VACE inactive context");
        return false;
    }
    const Tensor<float> reactive_latent = as_video_latent(engine.encode_first_stage(reactive));
    if (reactive_latent.empty()) {
        LOG_ERROR("failed to encode VACE reactive context");
        return false;
    }
    if (inactive_latent.shape() != reactive_latent.shape()) {
        LOG_ERROR("failed to encode VACE reactive context");
        return false;
    }
    const int64_t w = inactive_latent.shape()[0], h = inactive_latent.shape()[1], t = inactive_latent.shape()[2];
    if (!reference.empty()) {
        request.video_frames          = static_cast<int32_t>(4 * t + 1);
        latents.leading_latent_frames = 1;
    }
    Tensor<float> context = vx::ops::concat(inactive_latent, reactive_latent, 3);

    // One mask channel per pixel of a latent cell's f x f block, horizontal
    // offset fastest: [w, h, t, f*f].
    const int64_t f = request.vae_scale_factor;
    if (f <= 0 || w * f > W || h * f > H) {
        LOG_ERROR("invalid VACE latent size %lldx%lld for %lldx%lld pixels", static_cast<long long>(w),
                  static_cast<long long>(h), static_cast<long long>(W), static_cast<long long>(H));
        return false;
    }
    const Tensor<float> frame_mask = Tensor<float>::full({W, H, t, 1, 1}, 1.0f);
    Tensor<float> vace_mask({w, h, t, f * f});
    for (int64_t k = 0; k < f * f; ++k) {
        const int64_t dy = k / f, dx = k % f;
        for (int64_t ti = 0; ti < t; ++ti) {
            for (int64_t y = 0; y < h; ++y) {
                for (int64_t x = 0; x < w; ++x) {
                    vace_mask.values()[((k * t + ti) * h + y) * w + x] =
                        frame_mask.values()[(ti * H + y * f + dy) * W + x * f + dx];
                }
            }
        }
    }
    if (!reference.empty()) {
        if (!same_cells_and_channels(reference, context)) {
            LOG_ERROR("failed to encode VACE reference image");
            return false;
        }
        context   = vx::ops::concat(reference, context, 2);
        vace_mask = vx::ops::concat(Tensor<float>({w, h, 1, f * f}), vace_mask, 2);
    }
    vace_mask.unsqueeze_(4);
    latents.vace_context = vx::ops::concat(context, vace_mask, 3);
    LOG_INFO("encode_first_stage completed, taking %lld ms", elapsed_ms(t0));
    return true;
}

bool prepare_wan_s2v(VeltrixGGML& engine, const vx::VideoConfig& config, const GenerationRequest& request,
                     const Inputs& in, ImageGenerationLatents& latents) {
    const int64_t t0 = ggml_time_ms();
    LOG_INFO("S2V");
    if (!in.end.empty()) {
        LOG_WARN("Wan2.2 S2V ignores end_image");
    }
    if (config.ref_audio_count > 1) {
        LOG_REFUSAL("Wan2.2 S2V supports a single driving audio track");
        return false;
    }
    if (!in.start.empty()) {
        const Tensor<float> latent = as_video_latent(engine.encode_first_stage(as_one_frame(in.start)));
        if (latent.empty()) {
            LOG_ERROR("failed to encode S2V reference image");
            return false;
        }
        const TensorShape& s = latent.shape();
        latents.ref_latents.push_back(latent.reshape({s[0], s[1], s[2], s[3]}));
    }
    if (config.ref_audio_count == 1 && config.ref_audios != nullptr) {
        if (engine.audio_encoder == nullptr) {
            LOG_REFUSAL("S2V audio conditioning requires --audio-encoder (wav2vec2)");
            return false;
        }
        const Tensor<float> embedding = engine.get_audio_embedding(config.ref_audios[0]);
        if (embedding.empty()) {
            LOG_ERROR("failed to compute wav2vec2 embedding for driving audio");
            return false;
        }
        const int64_t window = 4 * static_cast<int64_t>(engine.video_frames_to_latent_frames(request.video_frames));
        latents.audio_embeds = build_s2v_audio_window(embedding, window);
        if (latents.audio_embeds.empty()) {
            LOG_ERROR("failed to build S2V audio window");
            return false;
        }
    }
    LOG_INFO("s2v conditioning prepared, taking %lld ms", elapsed_ms(t0));
    return true;
}

} // namespace

std::optional<ImageGenerationLatents> prepare_video_generation_latents(VeltrixGGML* engine_ptr,
                                                                       const vx::VideoConfig* config_ptr,
                                                                       GenerationRequest* request_ptr,
                                                                       const RefImageParams& ref_params) {
    VeltrixGGML& engine            = *engine_ptr;
    const vx::VideoConfig& config  = *config_ptr;
    GenerationRequest& request     = *request_ptr;
    const int64_t t0               = ggml_time_ms();
    const int channels             = engine.get_image_channels();

    Inputs in;
    if (latents_has_pixels(config.init_image)) {
        in.start = ensure_image_tensor_channels(image_tensor(config.init_image, request.width, request.height), channels);
        if (in.start.empty()) {
            LOG_ERROR("invalid init image");
            return std::nullopt;
        }
    }
    if (latents_has_pixels(config.end_image)) {
        in.end = ensure_image_tensor_channels(image_tensor(config.end_image, request.width, request.height), channels);
        if (in.end.empty()) {
            LOG_ERROR("invalid end image");
            return std::nullopt;
        }
    }

    ImageGenerationLatents latents;
    const ModelTraits& traits                 = version_traits(engine.version);
    const VideoImageConditioning conditioning = traits.video_image_conditioning;
    if (traits.zoduruv_u3_group && !prepare_zoduruv(engine, config, request, ref_params, in, latents)) {
        return std::nullopt;
    }
    if (conditioning == VideoImageConditioning::AudioAndKeyframes &&
        !prepare_ltxav(engine, config, request, in, latents)) {
        return std::nullopt;
    }
    if (conditioning == VideoImageConditioning::ConcatFrames && (!in.start.empty() || !in.end.empty()) &&
        !prepare_hunyuan(engine, request, in, latents)) {
        return std::nullopt;
    }

    const VideoInputs inputs =
        engine.diffusion_model != nullptr ? engine.diffusion_model->video_inputs() : VideoInputs::TextOnly;
    bool ok = true;
    if (inputs == VideoInputs::ImageConcat || inputs == VideoInputs::ClipImageConcat ||
        inputs == VideoInputs::ClipFirstLastFrame) {
        ok = prepare_wan_i2v(engine, inputs, request, in, t0, latents);
    } else if (inputs == VideoInputs::FirstLatentFrame && !in.start.empty()) {
        ok = prepare_wan_start_frames(engine, false, request, in, latents);
    } else if (conditioning == VideoImageConditioning::StartFrameAndReference && !in.start.empty()) {
        ok = prepare_wan_start_frames(engine, true, request, in, latents);
    } else if (inputs == VideoInputs::VaceControl) {
        ok = prepare_wan_vace(engine, config, request, in, latents);
    } else if (inputs == VideoInputs::Speech) {
        ok = prepare_wan_s2v(engine, config, request, in, latents);
    }
    if (!ok) {
        return std::nullopt;
    }

    if (latents.init_latent.empty()) {
        latents.init_latent = engine.generate_init_latent(request.width, request.height, request.video_frames, true);
    }
    // An audio latent generated beside the video goes behind its latent frames.
    if (!latents.audio_latent.empty()) {
        if (!latents.denoise_mask.empty()) {
            latents.denoise_mask =
                pack_ltxav_audio_and_video_denoise_mask(latents.denoise_mask, latents.init_latent, latents.audio_latent);
        }
        latents.init_latent = pack_ltxav_audio_and_video_latents(latents.init_latent, latents.audio_latent);
    }
    return latents;
}

} // namespace vx::pipeline
