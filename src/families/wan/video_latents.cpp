// The Wan latents of the video road (see video_latents.h).
#include "families/wan/video_latents.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <utility>

#include "conditioning/conditioner.h"
#include "core/log.h"
#include "core/media/video_frames.h"
#include "core/parallel.h"
#include "core/tensor/tensor_ops.h"
#include "ggml.h"
#include "model/diffusion/model.h"

namespace WAN {

using vx::Tensor;
using vx::TensorShape;
using vx::frames::as_one_frame;
using vx::frames::as_video_latent;
using vx::frames::elapsed_ms;
using vx::frames::fill_frames;
using vx::frames::image_tensor;
using vx::frames::put_frame;
using vx::frames::same_cells_and_channels;
using vx::frames::write_frames;

namespace {

constexpr int64_t kGrain = 65536;

// Builds what an image-conditioned network reads beside the noise: a vision output for the CLIP
// kinds, and concat_latent, which is four mask channels followed by the latent of a clip holding
// the given images. t0 serves the log alone.
bool prepare_image_to_video(vx::VideoLatentServices& services, VideoInputs inputs,
                            const vx::VideoLatentRequest& request, const vx::VideoFrameImages& in, int64_t t0,
                            vx::ImageGenerationLatents& latents) {
    LOG_INFO("IMG2VID");
    const bool flf2v = inputs == VideoInputs::ClipFirstLastFrame;
    if (inputs == VideoInputs::ClipImageConcat || flf2v) {
        // Called even without a start image; the last argument then tells the service that the
        // image is missing. Only an empty result counts as failure.
        Tensor<float> output = services.clip_vision_output(in.start, false, -2, in.start.empty());
        if (output.empty()) {
            LOG_ERROR("failed to compute clip vision output for init image");
            return false;
        }
        if (flf2v) {
            const Tensor<float> end_output = services.clip_vision_output(in.end, false, -2, in.end.empty());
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
    // Frames without an image stay at 0.5, and the whole clip is encoded in one go.
    Tensor<float> pixels = Tensor<float>::full({request.width, request.height, frames, 3, 1}, 0.5f);
    if (!in.start.empty()) {
        put_frame(pixels, in.start, 0);
    }
    if (!in.end.empty()) {
        put_frame(pixels, in.end, frames - 1);
    }
    const Tensor<float> latent = as_video_latent(services.encode_first_stage(pixels));
    if (latent.empty() || latent.dim() != 5) {
        LOG_ERROR("failed to encode video conditioning frames");
        return false;
    }
    LOG_INFO("encode_first_stage completed, taking %lld ms", elapsed_ms(t1));
    const int64_t t = latent.shape()[2];
    // Cells not written below have to be 0, meaning that no image is given there.
    Tensor<float> mask({latent.shape()[0], latent.shape()[1], t, 4, 1});
    const int64_t plane = latent.shape()[0] * latent.shape()[1];
    if (!in.start.empty()) {
        fill_frames(mask, 0, 1, 1.0f);
    }
    if (!in.end.empty()) {
        // The start image marks all four channels of latent frame 0, the end image just channel 3
        // of the last one, for the final pixel frame of that group of four. With t = 21 the offset
        // is 3 * 21 + 20 = 83 planes, the last of 84.
        float* last = mask.values().data() + (3 * t + t - 1) * plane;
        std::fill(last, last + plane, 1.0f);
    }
    latents.concat_latent = vx::ops::concat(mask, latent, 3);
    return true;
}

// Splits the control video by a mask into an inactive and a reactive part, encodes each, and packs
// both latents with the mask into control_video. A start image becomes a reference frame in front,
// which also changes request.video_frames for the caller.
bool prepare_vace(vx::VideoLatentServices& services, const vx::VideoConfig& config, vx::VideoLatentRequest& request,
                  const vx::VideoFrameImages& in, vx::ImageGenerationLatents& latents) {
    const int64_t t0 = ggml_time_ms();
    LOG_INFO("VACE");
    Tensor<float> reference;
    if (!in.start.empty()) {
        const Tensor<float> latent = as_video_latent(services.encode_first_stage(as_one_frame(in.start)));
        if (latent.empty()) {
            LOG_ERROR("failed to encode VACE reference image");
            return false;
        }
        // The reference takes the inactive half of the channels and zeros take the reactive half,
        // so it has as many channels as context and can be joined to it along time.
        reference = vx::ops::concat(latent, Tensor<float>(latent.shape()), 3);
    }

    const int64_t W = request.width, H = request.height, frames = request.video_frames;
    Tensor<float> control = Tensor<float>::full({W, H, frames, 3, 1}, 0.5f);
    // Surplus control frames are ignored, missing ones stay at 0.5, and a null pointer counts as
    // none.
    const int64_t given   = config.control_frames != nullptr ? std::min<int64_t>(config.control_frame_count, frames) : 0;
    for (int64_t i = 0; i < given; ++i) {
        const Tensor<float> frame =
            services.with_image_channels(image_tensor(config.control_frames[i], request.width, request.height), 3);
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
                // The mask has one channel, so the modulo reuses it for each of the three colour
                // channels. At a mask of 1, a control value of 0.8 gives 0.5 in inactive and 0.8
                // in reactive.
                const float mi      = m[i % plane];
                ia[i]               = centred * (1.0f - mi) + 0.5f;
                ra[i]               = centred * mi + 0.5f;
            }
        });
    }
    const Tensor<float> inactive_latent = as_video_latent(services.encode_first_stage(inactive));
    if (inactive_latent.empty()) {
        LOG_ERROR("failed to encode VACE inactive context");
        return false;
    }
    const Tensor<float> reactive_latent = as_video_latent(services.encode_first_stage(reactive));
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
        // t does not count the reference yet. With t = 21 the request becomes 4 * 21 + 1 = 85
        // frames, which is 22 latent frames: the reference and the 21 of the clip.
        // leading_latent_frames records the extra one.
        request.video_frames          = static_cast<int32_t>(4 * t + 1);
        latents.leading_latent_frames = 1;
    }
    Tensor<float> context = vx::ops::concat(inactive_latent, reactive_latent, 3);

    // One mask channel per pixel of a latent cell's f x f block, horizontal
    // offset fastest: [w, h, t, f*f].
    const int64_t f = request.vae_scale_factor;
    // Keeps the reads below inside frame_mask: the largest column read is w * f - 1 and the
    // largest row h * f - 1. It also stops a zero f before k / f divides by it.
    if (f <= 0 || w * f > W || h * f > H) {
        LOG_ERROR("invalid VACE latent size %lldx%lld for %lldx%lld pixels", static_cast<long long>(w),
                  static_cast<long long>(h), static_cast<long long>(W), static_cast<long long>(H));
        return false;
    }
    const Tensor<float> frame_mask = Tensor<float>::full({W, H, t, 1, 1}, 1.0f);
    Tensor<float> vace_mask({w, h, t, f * f});
    for (int64_t k = 0; k < f * f; ++k) {
        // With f = 8 there are 64 channels; k = 19 is row 2, column 3 of each 8 x 8 block.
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
        // The reference frame gets a mask of 0, against 1 for the clip. Context and mask both grow
        // on the time axis, so their frame counts still agree.
        vace_mask = vx::ops::concat(Tensor<float>({w, h, 1, f * f}), vace_mask, 2);
    }
    // The mask gains the trailing axis that context has. With 16 latent channels and f = 8,
    // control_video ends up with 16 + 16 + 64 = 96 channels.
    vace_mask.unsqueeze_(4);
    latents.control_video = vx::ops::concat(context, vace_mask, 3);
    LOG_INFO("encode_first_stage completed, taking %lld ms", elapsed_ms(t0));
    return true;
}

// Prepares two independent inputs: a reference latent from the start image and an audio window
// from the driving track. Either may be absent and the call still succeeds;
// complete_speech_condition later copies what is there.
bool prepare_speech_to_video(vx::VideoLatentServices& services, const vx::VideoConfig& config,
                             const vx::VideoLatentRequest& request, const vx::VideoFrameImages& in,
                             vx::ImageGenerationLatents& latents) {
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
        const Tensor<float> latent = as_video_latent(services.encode_first_stage(as_one_frame(in.start)));
        if (latent.empty()) {
            LOG_ERROR("failed to encode S2V reference image");
            return false;
        }
        const TensorShape& s = latent.shape();
        latents.ref_latents.push_back(latent.reshape({s[0], s[1], s[2], s[3]}));
    }
    if (config.ref_audio_count == 1 && config.ref_audios != nullptr) {
        if (!services.has_audio_encoder()) {
            LOG_REFUSAL("S2V audio conditioning requires --audio-encoder (wav2vec2)");
            return false;
        }
        const Tensor<float> embedding = services.audio_embedding(config.ref_audios[0]);
        if (embedding.empty()) {
            LOG_ERROR("failed to compute wav2vec2 embedding for driving audio");
            return false;
        }
        // Four audio rows for each latent frame: 21 latent frames ask for 84.
        const int64_t window = 4 * static_cast<int64_t>(services.video_frames_to_latent_frames(request.video_frames));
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

// Writes encoded images straight into the starting latent and marks them in denoise_mask: 0 for a
// frame that is given, 1 for one to be generated. The start image is required here;
// prepare_video_latents checks for it before calling.
bool prepare_start_frames(vx::VideoLatentServices& services, const char* label, bool start_as_reference,
                          const vx::VideoLatentRequest& request, const vx::VideoFrameImages& in,
                          vx::ImageGenerationLatents& latents) {
    const int64_t t0 = ggml_time_ms();
    LOG_INFO("%s", label);
    latents.init_latent  = services.video_init_latent(request.width, request.height, request.video_frames);
    Tensor<float>& init  = latents.init_latent;
    const int64_t frames = init.shape()[2];
    latents.denoise_mask = Tensor<float>::full({init.shape()[0], init.shape()[1], frames, 1, 1}, 1.0f);

    const Tensor<float> start = as_video_latent(services.encode_first_stage(as_one_frame(in.start)));
    if (start.empty() || !same_cells_and_channels(start, init) || start.shape()[2] > frames) {
        LOG_ERROR("failed to encode init video frame");
        return false;
    }
    write_frames(init, start, 0, start.shape()[2]);
    fill_frames(latents.denoise_mask, 0, start.shape()[2], 0.0f);

    // As a reference, the start image is also passed on in ref_images, and the end image is not
    // looked at.
    if (start_as_reference) {
        latents.ref_images.push_back(in.start);
    } else if (!in.end.empty()) {
        const Tensor<float> end = as_video_latent(services.encode_first_stage(as_one_frame(in.end)));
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

// Chooses the preparation from the network's declared input kind. With no diffusion model, a
// text-only network, or a FirstLatentFrame network without a start image, latents is left
// untouched and the result is still true, even if an end image was given.
bool prepare_video_latents(vx::VideoLatentServices& services, const vx::VideoConfig& config,
                           vx::VideoLatentRequest& request, const RefImageParams&, const vx::VideoFrameImages& in,
                           vx::ImageGenerationLatents& latents) {
    const int64_t t0 = ggml_time_ms();
    const VideoInputs inputs =
        services.diffusion_model() != nullptr ? services.diffusion_model()->video_inputs() : VideoInputs::TextOnly;
    if (inputs == VideoInputs::ImageConcat || inputs == VideoInputs::ClipImageConcat ||
        inputs == VideoInputs::ClipFirstLastFrame) {
        return prepare_image_to_video(services, inputs, request, in, t0, latents);
    }
    if (inputs == VideoInputs::FirstLatentFrame && !in.start.empty()) {
        return prepare_start_frames(services, "IMG2VID", false, request, in, latents);
    }
    if (inputs == VideoInputs::ControlVideo) {
        return prepare_vace(services, config, request, in, latents);
    }
    if (inputs == VideoInputs::Speech) {
        return prepare_speech_to_video(services, config, request, in, latents);
    }
    return true;
}

void complete_speech_condition(const vx::ImageGenerationLatents& latents, bool negative, VXCondition* condition) {
    condition->ref_latents = latents.ref_latents;
    if (!latents.audio_embeds.empty()) {
        // The negative pass gets a fresh tensor of the same shape in place of the audio, while
        // both passes share the reference latents. Without audio, extra_contexts is left as it
        // was.
        condition->extra_contexts = {negative ? Tensor<float>(latents.audio_embeds.shape()) : latents.audio_embeds};
    }
}

// Turns an embedding of [width, frames, layers] into exactly window_frames rows, one per video
// frame at 16 per second, going from 50 input rows per second through 30. Unusable input gives an
// empty tensor.
Tensor<float> build_s2v_audio_window(const Tensor<float>& embedding, int64_t window_frames) {
    if (window_frames <= 0 || embedding.dim() != 3) {
        return {};
    }
    const int64_t width  = embedding.shape()[0];
    const int64_t frames = embedding.shape()[1];
    const int64_t layers = embedding.shape()[2];
    if (width <= 0 || frames <= 0 || layers <= 0 || window_frames > INT32_MAX) {
        return {};
    }
    BucketPlan plan;
    const std::vector<float> buckets = build_audio_buckets(
        embedding.values().data(), static_cast<int32_t>(layers), static_cast<int32_t>(frames),
        static_cast<int32_t>(width), static_cast<int32_t>(window_frames), &plan, 50, 30, 16);
    if (buckets.empty() || plan.total_frames < window_frames) {
        return {};
    }
    Tensor<float> window({width, window_frames, layers});
    float* out = window.values().data();
    for (int64_t j = 0; j < window_frames; ++j) {
        for (int64_t l = 0; l < layers; ++l) {
            // Swaps the outer two axes: buckets runs frame by frame with the layers inside, the
            // tensor layer by layer with the frames inside.
            const float* row = buckets.data() + (j * layers + l) * width;
            std::copy(row, row + width, out + (l * window_frames + j) * width);
        }
    }
    return window;
}

// Resamples the features from input_rate to audio_rate, then picks the nearest row for each video
// frame, over whole buckets of bucket_frames. features is laid out as [layer][frame][width], the
// result as [frame][layer][width]. plan may be null and is written only once the input has been
// accepted.
std::vector<float> build_audio_buckets(const float* features, int32_t layers, int32_t frames, int32_t width,
                                       int32_t bucket_frames, BucketPlan* plan, int32_t input_rate,
                                       int32_t audio_rate, int32_t video_rate) {
    if (features == nullptr || layers <= 0 || frames <= 0 || width <= 0 || bucket_frames <= 0 ||
        input_rate <= 0 || audio_rate <= 0 || video_rate <= 0) {
        return {};
    }
    // 100 rows at 50 per second become 60 at 30; a single row truncates to 0 and gives an empty
    // result.
    const int64_t resampled =
        static_cast<int64_t>(std::trunc(static_cast<double>(frames) / input_rate * audio_rate));
    if (resampled <= 0) {
        return {};
    }
    // Each layer resampled to `resampled` rows by linear interpolation.
    const int64_t L = layers, A = frames, D = width, N = resampled;
    std::vector<float> rows(static_cast<size_t>(L * N * D));
    for (int64_t k = 0; k < N; ++k) {
        // The first and last rows map onto each other. With A = 100 and N = 60, k = 30 gives p =
        // 50.34, a blend of rows 50 and 51 with t = 0.34. N == 1 is split off because N - 1 would
        // divide by zero.
        const double p  = N == 1 ? 0.0 : static_cast<double>(k) * static_cast<double>(A - 1) / static_cast<double>(N - 1);
        const int64_t i0 = std::min<int64_t>(A - 1, static_cast<int64_t>(std::floor(p)));
        const int64_t i1 = std::min<int64_t>(A - 1, i0 + 1);
        const float t    = static_cast<float>(p - std::floor(p));
        for (int64_t l = 0; l < L; ++l) {
            const float* a = features + (l * A + i0) * D;
            const float* b = features + (l * A + i1) * D;
            float* dst     = rows.data() + (l * N + k) * D;
            for (int64_t d = 0; d < D; ++d) {
                dst[d] = a[d] * (1.0f - t) + b[d] * t;
            }
        }
    }
    const double per_video_frame = static_cast<double>(audio_rate) / video_rate;
    // One bucket is added beyond the full ones, even on an exact fit. At rates of 30 and 16, a
    // bucket of 84 frames spans 157.5 rows: N = 60 gives 1 bucket, N = 315 gives 3.
    const int64_t bucket_count   = static_cast<int64_t>(std::trunc(N / (per_video_frame * bucket_frames))) + 1;
    const int64_t total          = bucket_frames * bucket_count;
    const int64_t needed = static_cast<int64_t>(std::ceil(static_cast<double>(total) / video_rate * audio_rate));
    if (plan != nullptr) {
        plan->resampled_frames    = static_cast<int32_t>(N);
        plan->bucket_frames       = bucket_frames;
        plan->audio_fps           = audio_rate;
        plan->video_fps           = video_rate;
        plan->bucket_count        = static_cast<int32_t>(bucket_count);
        plan->total_frames        = static_cast<int32_t>(total);
        plan->audio_frames_needed = static_cast<int32_t>(needed);
    }
    std::vector<float> out(static_cast<size_t>(total * L * D), 0.0f);
    // At rates of 30 and 16, frame 4 falls on 7.5 and takes row 8, while frame 12 falls on 22.5
    // and takes row 22.
    for (int64_t j = 0; j < total; ++j) {
        // Halves go to the even row (the default rounding mode).
        const int64_t row = static_cast<int64_t>(std::nearbyint(static_cast<double>(audio_rate) * j / video_rate));
        // Video frames past the end of the audio keep the zeros that out was created with. With N
        // = 60 at the same rates, that starts at frame 32.
        if (row >= N) {
            continue;
        }
        for (int64_t l = 0; l < L; ++l) {
            const float* src = rows.data() + (l * N + row) * D;
            std::copy(src, src + D, out.data() + (j * L + l) * D);
        }
    }
    return out;
}

} // namespace WAN
