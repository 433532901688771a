// Audio-video latents of the video road (see audio_video_latents.h).
#include "pipeline/audio_video_latents.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/log.h"
#include "core/tensor/tensor_ops.h"
#include "ggml.h"
#include "pipeline/diffusion_engine.h"

namespace vx::pipeline {

namespace {

// Values of one audio step, the product of the axes other than n: 16 x 8 here and 2 x 32 below.
// They must agree with the shapes passed to unpack_audio_values(), or the value count and the
// shape no longer match.
constexpr int64_t kLtxavAudioValuesPerStep = 128; // [16, n, 8, 1]
constexpr int64_t kH3AudioValuesPerStep    = 64;  // [n, 2, 32, 1]

// Cells of one channel of a video latent: w x h x frames.
int64_t channel_cells(const vx::Tensor<float>& latent) {
    return latent.shape()[0] * latent.shape()[1] * latent.shape()[2];
}

// Extra channels that hold `values` behind a latent of `cells` cells a channel.
int64_t extra_channels(int64_t values, int64_t cells) { return (values + cells - 1) / cells; }

// The `steps` x `per_step` values that start right after `video_channels`
// channels, shaped `shape`; empty when the packed latent does not hold them.
vx::Tensor<float> unpack_audio_values(const vx::Tensor<float>& packed, int32_t steps, int32_t video_channels,
                                      int64_t per_step, vx::TensorShape shape) {
    // No steps or no latent means there is no audio to fetch, which is an ordinary case and gives
    // an empty tensor without a log line.
    if (steps <= 0 || packed.empty()) {
        return {};
    }
    GGML_ASSERT(packed.dim() == 4 || packed.dim() == 5);
    const int64_t channels = packed.shape()[3];
    if (video_channels < 0 || channels <= video_channels) {
        return {};
    }
    const int64_t cells  = channel_cells(packed);
    // The first axis varies fastest, so each channel is one run of `cells` values and the audio
    // begins right after the last video channel of the first batch entry.
    const int64_t start  = cells * video_channels;
    const int64_t needed = static_cast<int64_t>(steps) * per_step;
    // The first test keeps the read inside the extra channels, the second inside the buffer. The
    // extra channels may hold more than needed, because packing rounds up to whole channels; that
    // tail is ignored.
    if ((channels - video_channels) * cells < needed || start + needed > packed.numel()) {
        return {};
    }
    const float* src = packed.values().data() + start;
    // The values are copied, so the result does not depend on the packed latent's lifetime.
    return vx::Tensor<float>(std::move(shape), std::vector<float>(src, src + needed));
}

} // namespace

// Appends the audio values, in storage order, as additional channels of the video latent, so that
// one tensor carries both. The audio shape is not kept: whoever unpacks must know the step count
// and the number of video channels.
vx::Tensor<float> pack_ltxav_audio_and_video_latents(const vx::Tensor<float>& video_latent,
                                                     const vx::Tensor<float>& audio_latent) {
    if (audio_latent.empty()) {
        return video_latent;
    }
    GGML_ASSERT(video_latent.dim() == 4 || video_latent.dim() == 5);
    GGML_ASSERT(audio_latent.dim() == 3 || audio_latent.dim() == 4);
    if (video_latent.dim() == 5) {
        // With one batch entry the end of the video values is also the end of the video channels.
        // With more, the audio would land behind the last entry instead of behind the channels of
        // the first.
        GGML_ASSERT(video_latent.shape()[4] == 1);
    }
    if (audio_latent.dim() == 4) {
        GGML_ASSERT(audio_latent.shape()[3] == 1);
    }
    const int64_t cells = channel_cells(video_latent);
    // The cell count is the divisor when the extra channels are worked out.
    GGML_ASSERT(cells > 0);
    vx::TensorShape shape = video_latent.shape();
    // Rounds up to whole channels. A 22 x 15 x 13 latent has 4290 cells; 127 audio steps of 128
    // values make 16256, which takes 4 channels (17160 values) and leaves 904 zeros at the end.
    shape[3] += extra_channels(audio_latent.numel(), cells);
    vx::Tensor<float> packed(shape); // zeros behind the audio values
    float* out = packed.values().data();
    std::copy(video_latent.values().begin(), video_latent.values().end(), out);
    std::copy(audio_latent.values().begin(), audio_latent.values().end(), out + video_latent.numel());
    return packed;
}

// Widens the video mask to the channel count that pack_ltxav_audio_and_video_latents() produces,
// so mask and packed latent match. `video_latent` must be the latent before packing, since its
// channel count is taken as the video part.
vx::Tensor<float> pack_ltxav_audio_and_video_denoise_mask(const vx::Tensor<float>& video_mask,
                                                          const vx::Tensor<float>& video_latent,
                                                          const vx::Tensor<float>& audio_latent) {
    // Without audio the packing adds no channels either, so the mask already fits; an empty mask
    // stays empty.
    if (video_mask.empty() || audio_latent.empty()) {
        return video_mask;
    }
    GGML_ASSERT(video_latent.dim() == 4 || video_latent.dim() == 5);
    GGML_ASSERT(audio_latent.dim() == 3 || audio_latent.dim() == 4);
    GGML_ASSERT(video_mask.dim() == video_latent.dim());
    const int64_t width    = video_latent.shape()[0];
    const int64_t height   = video_latent.shape()[1];
    const int64_t frames   = video_latent.shape()[2];
    const int64_t video_ch = video_latent.shape()[3];
    GGML_ASSERT(video_mask.shape()[0] == width);
    GGML_ASSERT(video_mask.shape()[1] == height);
    GGML_ASSERT(video_mask.shape()[2] == frames);
    if (video_latent.dim() == 5) {
        GGML_ASSERT(video_mask.shape()[4] == video_latent.shape()[4]);
    }
    const int64_t cells   = width * height * frames;
    const int64_t extra   = extra_channels(audio_latent.numel(), cells);
    const int64_t mask_ch = video_mask.shape()[3];
    // A mask that already has the packed channel count is returned as it is, so widening it twice
    // does no harm.
    if (mask_ch == video_ch + extra) {
        return video_mask;
    }
    GGML_ASSERT(mask_ch == 1 || mask_ch == video_ch);

    const int64_t batch   = video_mask.dim() == 5 ? video_mask.shape()[4] : 1;
    vx::TensorShape shape = video_mask.shape();
    shape[3]              = video_ch + extra;
    // Everything starts at 1, the value that a condition of strength 0 also writes. The loop fills
    // in only the video channels, so audio and padding keep it.
    vx::Tensor<float> packed = vx::Tensor<float>::full(shape, 1.0f);
    const float* src         = video_mask.values().data();
    float* dst               = packed.values().data();
    for (int64_t b = 0; b < batch; ++b) {
        for (int64_t c = 0; c < video_ch; ++c) {
            // A one-channel mask is repeated for every video channel. Source and target have
            // different batch strides: with 128 video and 4 extra channels, batch entry 1 starts
            // at plane 132 of the target, but at plane 1 of a one-channel source.
            const float* plane = src + (b * mask_ch + (mask_ch == 1 ? 0 : c)) * cells;
            std::copy(plane, plane + cells, dst + (b * shape[3] + c) * cells);
        }
    }
    return packed;
}

// `video_channels` must be the count before packing, because it alone marks where the audio
// starts. The result is empty if the latent cannot hold the requested steps.
vx::Tensor<float> unpack_ltxav_audio_latent(const vx::Tensor<float>& packed_latent, int32_t audio_latent_steps,
                                            int32_t video_channels) {
    return unpack_audio_values(packed_latent, audio_latent_steps, video_channels, kLtxavAudioValuesPerStep,
                               {16, audio_latent_steps, 8, 1});
}

// Here the step axis comes first, unlike the LTXAV layout. The values are not reordered, only
// given this shape.
vx::Tensor<float> unpack_minimax_h3_audio_latent(const vx::Tensor<float>& packed_latent,
                                                 int32_t audio_latent_steps, int32_t video_channels) {
    return unpack_audio_values(packed_latent, audio_latent_steps, video_channels, kH3AudioValuesPerStep,
                               {audio_latent_steps, 2, 32, 1});
}

// Counts 25 audio latents per second of video and rounds up, so the audio is not shorter than the
// picture: 121 frames at 24 fps last 5.04 s, which gives 126.04 and so 127.
int32_t get_ltxav_num_audio_latents(int32_t frames, int32_t fps) {
    GGML_ASSERT(frames > 0);
    GGML_ASSERT(fps > 0);
    return static_cast<int32_t>(std::ceil(static_cast<float>(frames) / static_cast<float>(fps) * 25.0f));
}

// Crops or zero-pads along the step axis. For a positive step count the result has the full [16,
// steps, 8, 1] shape, even when the input is empty and the audio is therefore all zeros.
vx::Tensor<float> resize_ltxav_audio_latent(const vx::Tensor<float>& audio_latent, int32_t audio_latent_steps) {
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
            // Source and target rows are counted separately because their step counts differ.
            // Cutting 127 steps to 100, channel 1 starts at row 127 of the source and at row 100
            // of the target; one straight copy would shift every channel after the first.
            const float* row = src + (c * src_shape[1] + s) * src_shape[0];
            std::copy(row, row + values, dst + (c * audio_latent_steps + s) * 16);
        }
    }
    return out;
}

// Every failure comes back as an empty tensor, which callers must test for. `name` serves only the
// log messages.
vx::Tensor<float> encode_ltxav_condition_image(VeltrixGGML* engine, const vx::Tensor<float>& image,
                                               const char* name) {
    if (engine == nullptr || image.empty()) {
        return {};
    }
    if (image.dim() != 4) {
        LOG_ERROR("failed to encode LTXAV %s image", name);
        return {};
    }
    const vx::TensorShape& s = image.shape();
    // The encoder is given a frame axis, so a still image becomes a one-frame video: [768, 512, 3,
    // 1] turns into [768, 512, 1, 3, 1].
    vx::Tensor<float> latent = engine->encode_first_stage(image.reshape({s[0], s[1], 1, s[2], s[3]}));
    if (latent.empty()) {
        LOG_ERROR("failed to encode LTXAV %s image", name);
    }
    return latent;
}

// Overwrites the latent frames from `start` on with the condition and sets the mask to
// `mask_value` there. All checks come before the first write, so a false result leaves both
// tensors untouched. It belongs before the audio is packed in: the extra channels would make the
// latent's channel count differ from that of a video-only condition.
bool apply_ltxav_condition_by_latent_index(vx::Tensor<float>* latent, vx::Tensor<float>* mask,
                                           const vx::Tensor<float>& condition, int64_t start, const char* name,
                                           float mask_value) {
    if (latent == nullptr || mask == nullptr || latent->empty() || mask->empty()) {
        return false;
    }
    const vx::TensorShape& ls = latent->shape();
    // The frame axis is left out of the comparison because a condition may cover fewer frames than
    // the latent.
    const bool shape_ok = !condition.empty() && latent->dim() >= 4 && condition.dim() >= 4 &&
                          condition.shape()[0] == ls[0] && condition.shape()[1] == ls[1] &&
                          condition.shape()[3] == ls[3];
    if (!shape_ok) {
        LOG_ERROR("invalid LTXAV %s condition latent shape", name);
        return false;
    }
    const int64_t count  = condition.shape()[2];
    const int64_t frames = ls[2];
    // Whatever lies beyond the first four axes counts as batch, so a four-axis latent gives 1.
    const int64_t batch  = latent->numel() / (ls[0] * ls[1] * frames * ls[3]);
    // The condition must cover the same batch, and the mask these frames.
    const bool batch_ok = count > 0 && condition.numel() == ls[0] * ls[1] * count * ls[3] * batch;
    // The mask's channel count is left open, which allows one shared channel as well as one per
    // latent channel.
    const bool mask_ok  = mask->dim() >= 3 && mask->shape()[0] == ls[0] && mask->shape()[1] == ls[1] &&
                         mask->shape()[2] == frames;
    if (!batch_ok || !mask_ok) {
        LOG_ERROR("invalid LTXAV %s condition latent shape", name);
        return false;
    }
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
    for (int64_t r = 0; r < runs; ++r) {
        // Frames lie together within a channel, so each channel of each batch entry needs its own
        // copy. With 13 latent frames, a one-frame condition and start 0, run 2 goes from source
        // plane 2 to target plane 26.
        std::copy(src + r * count * plane, src + (r + 1) * count * plane, dst + (r * frames + start) * plane);
    }
    float* m                = mask->values().data();
    // The runs are counted from the mask itself, not from the latent, since a one-channel mask has
    // only one per batch entry. The value is assigned, so a later condition on the same frames
    // replaces an earlier one.
    const int64_t mask_runs = mask->numel() / (plane * frames);
    for (int64_t r = 0; r < mask_runs; ++r) {
        std::fill(m + (r * frames + start) * plane, m + (r * frames + start + count) * plane, mask_value);
    }
    return true;
}

bool apply_ltxav_condition_image_by_latent_index(VeltrixGGML* engine, const vx::Tensor<float>& image,
                                                 vx::Tensor<float>* latent, vx::Tensor<float>* mask,
                                                 float strength) {
    const vx::Tensor<float> condition = encode_ltxav_condition_image(engine, image, "init");
    if (condition.empty()) {
        return false;
    }
    // Strength and mask run in opposite directions: strength 1 gives mask 0, strength 0 gives 1,
    // and 0.75 gives 0.25. Values outside 0 to 1 are clamped first.
    const float mask_value = 1.0f - std::clamp(strength, 0.0f, 1.0f);
    return apply_ltxav_condition_by_latent_index(latent, mask, condition, 0, "init", mask_value);
}

// Gives each token a start and an end on three axes: time in seconds, then y and x in units scaled
// by `spatial_scale`. Tokens run by column, then row, then frame, with all target frames before
// the keyframe ones; the order of the latent tokens has to match.
vx::Tensor<float> build_ltxv_video_positions(int64_t width, int64_t height, int64_t target_latent_frames,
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
    // `token` is captured by reference and goes on counting across calls, so the order of the
    // calls decides the order of the positions.
    auto write_frame  = [&](float t0, float t1) {
        for (int64_t r = 0; r < height; ++r) {
            for (int64_t q = 0; q < width; ++q) {
                set_ltxv_video_position(&positions, token++, t0, t1, scale * static_cast<float>(r),
                                        scale * static_cast<float>(r + 1), scale * static_cast<float>(q),
                                        scale * static_cast<float>(q + 1));
            }
        }
    };
    for (int64_t j = 0; j < target_latent_frames; ++j) {
        // A latent frame spans 8 pixel frames, except the first, which spans one. The clamp at 0
        // produces this: j = 0 covers 0 to 1, j = 1 covers 1 to 9, j = 2 covers 9 to 17.
        const int64_t first = std::max<int64_t>(8 * j + 1 - 8, 0);
        const int64_t last  = std::max<int64_t>(8 * (j + 1) + 1 - 8, 0);
        write_frame(static_cast<float>(first) / rate, static_cast<float>(last) / rate);
    }
    for (int64_t m = 0; m < keyframe_latent_frames; ++m) {
        // A keyframe latent spans a single pixel frame, though successive ones are 8 apart: from
        // pixel frame 120 at 24 fps, the first covers 120/24 to 121/24 s and the second starts at
        // 128/24 s.
        const int64_t first = keyframe_pixel_frame + 8 * m;
        write_frame(static_cast<float>(first) / rate, static_cast<float>(first + 1) / rate);
    }
    return positions;
}

void set_ltxv_video_position(vx::Tensor<float>* positions, int64_t token, float t0, float t1, float y0, float y1,
                             float x0, float x1) {
    // Six values per token, two bounds on each of three axes. There is no range check, so `token`
    // must be below the tensor's third axis.
    float* p = positions->values().data() + token * 6;
    p[0]     = t0;
    p[1]     = t1;
    p[2]     = y0;
    p[3]     = y1;
    p[4]     = x0;
    p[5]     = x1;
}

// Resamples the embedding to the video rate and keeps the first `window_frames` frames, turned
// from frame-by-layer order into [width, frames, layers]. Shorter audio ends in zero rows.
vx::Tensor<float> build_s2v_audio_window(const vx::Tensor<float>& embedding, int64_t window_frames) {
    if (window_frames <= 0 || embedding.dim() != 3) {
        return {};
    }
    const int64_t width  = embedding.shape()[0];
    const int64_t frames = embedding.shape()[1];
    const int64_t layers = embedding.shape()[2];
    // The limit on the window protects the narrowing to 32 bits in the call below.
    if (width <= 0 || frames <= 0 || layers <= 0 || window_frames > INT32_MAX) {
        return {};
    }
    vx::wan_audio::BucketPlan plan;
    const std::vector<float> buckets = vx::wan_audio::build_audio_buckets(
        embedding.values().data(), static_cast<int32_t>(layers), static_cast<int32_t>(frames),
        static_cast<int32_t>(width), static_cast<int32_t>(window_frames), &plan, 50, 30, 16);
    if (buckets.empty() || plan.total_frames < window_frames) {
        return {};
    }
    vx::Tensor<float> window({width, window_frames, layers});
    float* out = window.values().data();
    for (int64_t j = 0; j < window_frames; ++j) {
        for (int64_t l = 0; l < layers; ++l) {
            // Swaps the frame and layer axes row by row. With 25 layers and 81 frames, frame 2 of
            // layer 3 moves from row 2 x 25 + 3 = 53 to row 3 x 81 + 2 = 245.
            const float* row = buckets.data() + (j * layers + l) * width;
            std::copy(row, row + width, out + (l * window_frames + j) * width);
        }
    }
    return window;
}

} // namespace vx::pipeline

namespace vx::wan_audio {

// Works in two steps: linear interpolation from `input_rate` to `audio_rate`, then the nearest row
// for each video frame. The result is ordered by frame, layer and width. On an empty result `plan`
// is not written, so its fields must not be read then.
std::vector<float> build_audio_buckets(const float* features, int32_t layers, int32_t frames, int32_t width,
                                       int32_t bucket_frames, BucketPlan* plan, int32_t input_rate,
                                       int32_t audio_rate, int32_t video_rate) {
    if (features == nullptr || layers <= 0 || frames <= 0 || width <= 0 || bucket_frames <= 0 ||
        input_rate <= 0 || audio_rate <= 0 || video_rate <= 0) {
        return {};
    }
    // 100 frames at 50 per second become 60 at 30. The fraction is dropped, so a single frame
    // gives 0.6, hence no rows and an empty result.
    const int64_t resampled =
        static_cast<int64_t>(std::trunc(static_cast<double>(frames) / input_rate * audio_rate));
    if (resampled <= 0) {
        return {};
    }
    // Each layer resampled to `resampled` rows by linear interpolation.
    const int64_t L = layers, A = frames, D = width, N = resampled;
    std::vector<float> rows(static_cast<size_t>(L * N * D));
    for (int64_t k = 0; k < N; ++k) {
        // The first and last rows fall exactly on the first and last input frames. From 100 frames
        // to 60, k = 1 gives 99/59 = 1.68, a blend of frames 1 and 2 with weight 0.68 on the
        // latter. A single row would divide by zero, hence the special case.
        const double p  = N == 1 ? 0.0 : static_cast<double>(k) * static_cast<double>(A - 1) / static_cast<double>(N - 1);
        const int64_t i0 = std::min<int64_t>(A - 1, static_cast<int64_t>(std::floor(p)));
        // At the last frame there is no successor, so it is blended with itself.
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
    // The added 1 guarantees at least one bucket, and also adds one when the audio fills its
    // buckets exactly: 60 rows at 30 to 16 with 16-frame buckets give 2 + 1 = 3, the third all
    // zeros.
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
    for (int64_t j = 0; j < total; ++j) {
        // Halves go to the even row (the default rounding mode).
        const int64_t row = static_cast<int64_t>(std::nearbyint(static_cast<double>(audio_rate) * j / video_rate));
        // Frames past the end of the audio keep the zeros that `out` was filled with. With 60 rows
        // at these rates, that begins at frame 32.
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

} // namespace vx::wan_audio
